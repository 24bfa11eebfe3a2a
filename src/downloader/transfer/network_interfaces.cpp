/*
 * Lists network interfaces with their IP addresses and, where known, their MAC.
 * `enumerate_interfaces` asks the system twice and gives both lists to `interfaces_from`, which
 * walks the first, drops loopback and link-local addresses, groups the rest by interface name and
 * searches the second for each MAC. The results hold copies of the text, so the system's lists can
 * be freed before returning.
 */
#include "downloader/transfer/network_interfaces.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "core/utf8.h"

namespace tdm {
namespace {

std::string ipv4_text(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

bool reads_as_ipv4(const std::string& text) {
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::optional<std::string> mac_of(const ifaddrs* links, const char* name) {
  for (const ifaddrs* entry = links; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if (!entry->ifa_name || std::strcmp(entry->ifa_name, name) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", link->sll_addr[0],
                  link->sll_addr[1], link->sll_addr[2], link->sll_addr[3], link->sll_addr[4],
                  link->sll_addr[5]);
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

std::string ipv6_text(const unsigned char (&bytes)[16]) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // IPv4-mapped addresses end in dotted decimal.
  if (std::all_of(groups, groups + 5, [](unsigned g) { return g == 0; }) && groups[5] == 0xFFFF) {
    char text[32];
    std::snprintf(text, sizeof text, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14],
                  bytes[15]);
    return text;
  }
  // The longest run of two or more zero groups becomes "::"; the leftmost wins a tie.
  int best_start = -1, best_length = 0;
  // Groups 1 0 0 2 0 0 0 3: the run at index 1 has length 2, the run at index 4 has length 3 and
  // replaces it, and the text becomes 1:0:0:2::3.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0; a start of -1 matches no index below.
  if (best_length < 2) best_start = -1;
  std::string text;
  char group[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // The loop's own increment steps over the last group of the run.
      i += best_length - 1;
      continue;
    }
    // No colon at the very start or right after "::", which already separates.
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

std::vector<InterfaceInfo> interfaces_from(const ifaddrs* addresses, const ifaddrs* links) {
  std::map<std::string, std::vector<std::string>> by_name;  // bytes order, as the sort asks
  std::map<std::string, std::string> raw_names;
  for (const ifaddrs* entry = addresses; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_name) continue;
    std::string text;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto& address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
      // The address is in network order; after `ntohl` the top byte is the first number, and 127
      // marks loopback.
      if ((ntohl(address.s_addr) >> 24) == 127) continue;
      text = ipv4_text(address);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      unsigned char bytes[16];
      std::memcpy(bytes, &address, 16);
      if (bytes[0] == 0xFE && bytes[1] == 0x80) continue;
      if (IN6_IS_ADDR_LOOPBACK(&address)) continue;
      text = ipv6_text(bytes);
    } else {
      continue;
    }
    // The map entry is created only once an address has passed the filters, so no interface ends
    // up with an empty list.
    by_name[entry->ifa_name].push_back(std::move(text));
  }

  std::vector<InterfaceInfo> list;
  for (auto& [name, ips] : by_name) {
    // Stable, so each family keeps the order in which the system listed it.
    std::stable_partition(ips.begin(), ips.end(), reads_as_ipv4);
    InterfaceInfo info;
    info.name = utf8_lossy(name);
    info.ips = std::move(ips);
    // Searched by the raw name, since `mac_of` compares bytes and `utf8_lossy` may have altered
    // `info.name`.
    if (links) info.mac = mac_of(links, name.c_str());
    list.push_back(std::move(info));
  }
  return list;
}

std::vector<InterfaceInfo> enumerate_interfaces() {
  ifaddrs* addresses = nullptr;
  if (getifaddrs(&addresses) != 0) return {};
  // A second, separate look-up for the link-layer addresses.
  ifaddrs* links = nullptr;
  // If this one fails the interfaces are still listed, only without a MAC.
  const bool have_links = getifaddrs(&links) == 0;
  std::vector<InterfaceInfo> list = interfaces_from(addresses, have_links ? links : nullptr);
  if (have_links) freeifaddrs(links);
  freeifaddrs(addresses);
  return list;
}

}  // namespace tdm
