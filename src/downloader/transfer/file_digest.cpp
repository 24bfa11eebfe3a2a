/*
 * Computes the SHA-256 of a file as hexadecimal text, reading it in blocks so that memory use does
 * not grow with its size. The functions that take a path differ in how they open it and in how
 * they report failure; the hashing itself is all in `sha256_of_fd`, which leaves the descriptor
 * open for its owner.
 */
#include "downloader/transfer/file_digest.h"

#include "core/file_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace tdm {
namespace {

constexpr std::size_t kBlockSize = 262144;
const char* const kUnreadable = "no se pudo leer el archivo en disco (¿fue movido o eliminado?)";
const char* const kNotAFile = "lo que hay en disco no es un archivo";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> sha256_of_file(const std::filesystem::path& path) {
  // Opened without waiting, so that a FIFO or a device at the path is refused at once rather than
  // waited on; on a regular file the flag changes nothing.
  UniqueFd file = open_file(path, O_RDONLY | O_NONBLOCK);
  if (!file) return make_error(kUnreadable);
  return sha256_of_fd(file.get());
}

Result<std::string> sha256_of_own_file(const std::filesystem::path& path) {
  UniqueFd file = open_own_file(path, O_RDONLY);
  if (!file) {
    // `errno` must still be the one left by the open, so no other call may come between the two.
    return make_error(errno == EINVAL || errno == EISDIR ? kNotAFile : kUnreadable);
  }
  return sha256_of_fd(file.get());
}

Result<std::string> sha256_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(kUnreadable);
  // The type is checked on the open descriptor, not on the path, so what was checked is what gets
  // hashed even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return make_error(kNotAFile);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return make_error(kUnreadable);
  }

  std::vector<unsigned char> buffer(kBlockSize);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before it took any bytes, so the same read is simply
      // repeated.
      if (errno == EINTR) continue;
      return make_error(kUnreadable);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return make_error(kUnreadable);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // SHA-256 gives 32 bytes, hence 64 characters.
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 gives 10 and 7, written "a7".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

std::optional<std::string> sha256_file(const std::filesystem::path& path) {
  Result<std::string> digest = sha256_of_file(path);
  if (!digest) return std::nullopt;
  return std::move(digest).value();
}

}  // namespace tdm
