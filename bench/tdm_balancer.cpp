// tdm-balancer PORT BACKEND_PORT... : hands each connection accepted on 127.0.0.1:PORT to the
// next backend in turn until it is killed. mirrors_bench.sh puts it in front of mirrors.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/net/round_robin_forwarder.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: tdm-balancer PUERTO PUERTO_DESTINO...\n");
    return 2;
  }
  auto port = [](const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > 65535) {
      std::fprintf(stderr, "puerto no válido: %s\n", text);
      std::exit(2);
    }
    return static_cast<std::uint16_t>(value);
  };
  std::vector<std::uint16_t> backends;
  for (int i = 2; i < argc; ++i) backends.push_back(port(argv[i]));
  tdm::test::RoundRobinForwarder forwarder(backends, {}, port(argv[1]));
  std::printf("%u\n", forwarder.port());
  std::fflush(stdout);
  for (;;) ::pause();
}
