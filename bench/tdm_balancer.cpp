// tdm-balancer [--rate BYTES_PER_SECOND] PORT BACKEND_PORT... : hands each connection accepted
// on 127.0.0.1:PORT to the next backend in turn until it is killed, each connection carrying at
// most the given rate toward the client. mirrors_bench.sh puts it in front of mirrors.
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/net/round_robin_forwarder.h"

int main(int argc, char** argv) {
  auto usage = [] {
    std::fprintf(stderr, "uso: tdm-balancer [--rate BYTES_POR_SEGUNDO] PUERTO PUERTO_DESTINO...\n");
    std::exit(2);
  };
  auto number = [](const char* text, unsigned long long max, const char* what) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || value > max) {
      std::fprintf(stderr, "%s no válido: %s\n", what, text);
      std::exit(2);
    }
    return value;
  };
  tdm::test::ForwarderOptions options;
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--rate") {
    options.rate_bps = number(argv[2], 1ULL << 40, "ritmo");
    first = 3;
  }
  if (argc - first < 2) usage();
  std::vector<std::uint16_t> backends;
  for (int i = first + 1; i < argc; ++i) {
    backends.push_back(static_cast<std::uint16_t>(number(argv[i], 65535, "puerto")));
  }
  tdm::test::RoundRobinForwarder forwarder(
      backends, options, static_cast<std::uint16_t>(number(argv[first], 65535, "puerto")));
  std::printf("%u\n", forwarder.port());
  std::fflush(stdout);
  for (;;) ::pause();
}
