// Prints the SHA-256 of a file the way the program computes it, for timing against sha256sum.
#include <cstdio>

#include "downloader/transfer/file_digest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sha256-bench FILE\n");
    return 2;
  }
  auto digest = tdm::sha256_file(argv[1]);
  if (!digest) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::printf("%s  %s\n", digest->c_str(), argv[1]);
  return 0;
}
