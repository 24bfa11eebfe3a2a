// The machine's network interfaces that have a usable IP address.
#pragma once

#include <ifaddrs.h>

#include <optional>
#include <string>
#include <vector>

namespace tdm {

struct InterfaceInfo {
  std::string name;
  std::vector<std::string> ips;    // IPv4 first, then IPv6; never empty
  std::optional<std::string> mac;  // "0A:1B:2C:3D:4E:5F"

  bool operator==(const InterfaceInfo&) const = default;
};

// Read fresh from the system at every call; empty when the system cannot be asked.
std::vector<InterfaceInfo> enumerate_interfaces();

// The list built from one walk of address entries (`addresses`) and the entries searched for
// link-layer addresses (`links`, null when that look-up failed). Split out so that the rules can
// be checked against hand-made entries.
std::vector<InterfaceInfo> interfaces_from(const ifaddrs* addresses, const ifaddrs* links);

// An IPv6 address in the canonical text form of RFC 5952.
std::string ipv6_text(const unsigned char (&bytes)[16]);

}  // namespace tdm
