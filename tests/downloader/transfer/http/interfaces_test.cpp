// Network interfaces: the listing rules on hand-made entries, and a real two-interface setup in
// network namespaces where a pinned download spreads over both and survives losing one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <netinet/in.h>

#include <deque>
#include <regex>

#include "downloader/transfer/http/client_factory.h"
#include "downloader/transfer/http/engine.h"
#include "downloader/transfer/network_interfaces.h"
#include "support/http/fault_server.h"
#include "support/http/test_helpers.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace tdm {
namespace {

// A list of ifaddrs entries built by hand.
class FakeAddresses {
 public:
  FakeAddresses& v4(const char* name, const char* text) {
    // The new element starts zeroed, so fields not set here, such as the port, are 0. A
    // sockaddr_storage is large and aligned enough for every address family used in this class.
    auto& a = storage_.emplace_back();
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    return add(name, reinterpret_cast<sockaddr*>(&a));
  }
  FakeAddresses& v6(const char* name, const char* text) {
    auto& a = storage_.emplace_back();
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    in->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in->sin6_addr);
    return add(name, reinterpret_cast<sockaddr*>(&a));
  }
  FakeAddresses& link(const char* name, std::initializer_list<unsigned char> mac) {
    auto& a = storage_.emplace_back();
    auto* ll = reinterpret_cast<sockaddr_ll*>(&a);
    ll->sll_family = AF_PACKET;
    // The length tells the reader how many bytes of sll_addr count. That array holds eight bytes,
    // so a longer address must not be passed.
    ll->sll_halen = static_cast<unsigned char>(mac.size());
    std::copy(mac.begin(), mac.end(), ll->sll_addr);
    return add(name, reinterpret_cast<sockaddr*>(&a));
  }
  // getifaddrs may report an interface without any address, so the listing has to cope with a null
  // ifa_addr.
  FakeAddresses& bare(const char* name) { return add(name, nullptr); }
  // The entries are chained only here, so call this again after adding more. The last one keeps
  // the null ifa_next it was created with, and the list stays valid only while this object lives.
  const ifaddrs* head() {
    for (std::size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  FakeAddresses& add(const char* name, sockaddr* address) {
    ifaddrs& e = entries_.emplace_back();
    e = ifaddrs{};
    // The name is kept as a pointer, not copied, so it must outlive the list; string literals do.
    // The cast is needed because ifa_name is not const.
    e.ifa_name = const_cast<char*>(name);
    e.ifa_addr = address;
    return *this;
  }
  // Entries point into this container, and a deque leaves its elements in place when it grows at
  // the end. A vector could move them and leave those pointers dangling.
  std::deque<sockaddr_storage> storage_;
  std::deque<ifaddrs> entries_;
};

TEST(Interfaces, ListsUsableAddressesByNameWithIpv4First) {
  FakeAddresses entries;
  // Entries of one interface are scattered, and eth10 reports IPv6 first, so the result cannot
  // come out right by merely keeping the input order.
  entries.link("eth0", {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F})
      .link("lo", {0, 0, 0, 0, 0, 0})
      .v4("eth0", "192.168.1.45")
      .v6("eth0", "2001:db8::5")
      .v6("eth0", "fe80::1c2d:3e4f:5a6b:789c")
      .v4("wlan0", "10.0.0.8")
      .v4("lo", "127.0.0.1")
      .v6("lo", "::1")
      .v6("eth10", "2001:db8::a")  // IPv6 reported before IPv4
      .v4("eth10", "10.9.9.9")
      .v4("eth10", "10.9.9.1")
      .v4("eth2", "10.2.2.2")
      .v6("eth2", "::ffff:10.1.2.3")
      .v6("eth2", "fe90::1")  // link-local range, but not the fe80 prefix
      .v6("only-ll", "fe80::2")
      .bare("tun0")
      .v4("tun0", "10.8.0.1");
  const ifaddrs* head = entries.head();
  // The same list serves twice, as the source of the addresses and as the look-up for the
  // link-layer ones.
  std::vector<InterfaceInfo> list = interfaces_from(head, head);
  std::vector<InterfaceInfo> expected = {
      {"eth0", {"192.168.1.45", "2001:db8::5"}, "0A:1B:2C:3D:4E:5F"},
      {"eth10", {"10.9.9.9", "10.9.9.1", "2001:db8::a"}, std::nullopt},
      {"eth2", {"10.2.2.2", "::ffff:10.1.2.3", "fe90::1"}, std::nullopt},
      {"tun0", {"10.8.0.1"}, std::nullopt},
      {"wlan0", {"10.0.0.8"}, std::nullopt},
  };
  EXPECT_EQ(list, expected);
  // Without a link-layer look-up every `mac` is null.
  EXPECT_EQ(interfaces_from(head, nullptr)[0].mac, std::nullopt);
  EXPECT_TRUE(interfaces_from(nullptr, nullptr).empty());
}

TEST(Interfaces, WritesIpv6AddressesInTheirCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // leftmost of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::", "::"},
      {"fe80::", "fe80::"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"::10.1.2.3", "::a01:203"},
      {"2001:DB8::ABCD", "2001:db8::abcd"},
  };
  for (auto [input, text] : cases) {
    unsigned char bytes[16];
    ASSERT_EQ(inet_pton(AF_INET6, input, bytes), 1) << input;
    EXPECT_EQ(ipv6_text(bytes), text) << input;
  }
}

// Two namespaces joined by two veth links: the client "c" with c1 (10.201.1.2) and c2
// (10.201.2.2), the server "s" with the server address 10.201.9.1 behind both. Policy routing
// sends each source address out of its own link.
class TwoInterfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves the pointers null, and TearDown still runs; resetting a null pointer does
    // nothing.
    if (!test::can_make_namespaces()) GTEST_SKIP() << "needs root and ip(8) for namespaces";
    client = std::make_unique<test::NetNamespace>("c");
    serverns = std::make_unique<test::NetNamespace>("s");
    for (int i : {1, 2}) {
      const std::string n = std::to_string(i);
      test::shell("ip link add c" + n + " netns " + client->name() + " type veth peer name s" + n +
                  " netns " + serverns->name());
      client->ip("addr add 10.201." + n + ".2/24 dev c" + n);
      // The link must be up and addressed before the route below, whose gateway is reached through
      // it.
      client->ip("link set c" + n + " up");
      serverns->ip("addr add 10.201." + n + ".1/24 dev s" + n);
      serverns->ip("link set s" + n + " up");
      client->ip("rule add from 10.201." + n + ".2 table 10" + n);
      client->ip("route add 10.201.9.1 via 10.201." + n + ".1 dev c" + n + " table 10" + n);
    }
    // With nodad the address is usable at once instead of waiting for duplicate address detection.
    // It gives c1 a second address to list after its IPv4 one.
    client->ip("-6 addr add 2001:db8:1::2/64 dev c1 nodad");
    // This goes to the main table, for traffic whose source matches neither rule.
    client->ip("route add 10.201.9.1 via 10.201.1.1 dev c1");
    // Placed on lo, the address belongs to neither link and can be reached through both.
    serverns->ip("addr add 10.201.9.1/32 dev lo");
    // A socket keeps the network namespace it was created in, so the server has to be built inside
    // this call.
    serverns->run([&] { server = std::make_unique<test::HttpFaultServer>("10.201.9.1"); });
    body = test::pattern_bytes(8 << 20, 31);
    server->put("/f", body);
  }
  void TearDown() override {
    // The server goes first, while the namespace that its socket belongs to is still held.
    server.reset();
    serverns.reset();
    client.reset();
  }

  // The sources of a download pinned to both links, built the way the runner builds them.
  HttpSources pinned_sources(const std::vector<InterfaceInfo>& interfaces) {
    // The outer loop fixes the order as c1, c2 whatever the listing says. A client that cannot be
    // built is left out silently, which is why the tests check for two sources before downloading.
    HttpSources sources;
    for (const char* name : {"c1", "c2"}) {
      for (const InterfaceInfo& info : interfaces) {
        if (info.name != name) continue;
        // The front address is the IPv4 one, the only family the server listens on. This local
        // client hides the namespace member of the same name.
        auto client = build_client(std::nullopt, info.ips.front());
        if (client) sources.push_back(HttpSource{info.name, *client});
      }
    }
    return sources;
  }

  std::unique_ptr<test::NetNamespace> client;
  std::unique_ptr<test::NetNamespace> serverns;
  std::unique_ptr<test::HttpFaultServer> server;
  std::string body;
  test::TempDir dir;
};

TEST_F(TwoInterfaces, ListsTheNamespacesInterfacesAndSpreadsADownloadOverBoth) {
  std::vector<InterfaceInfo> interfaces;
  // Interfaces are listed for the namespace of the caller, so the call has to run inside the
  // client's.
  client->run([&] { interfaces = enumerate_interfaces(); });
  ASSERT_EQ(interfaces.size(), 2u);  // lo has only loopback addresses; c1's fe80:: is dropped
  EXPECT_EQ(interfaces[0].name, "c1");
  EXPECT_EQ(interfaces[0].ips, (std::vector<std::string>{"10.201.1.2", "2001:db8:1::2"}));
  EXPECT_EQ(interfaces[1].name, "c2");
  EXPECT_EQ(interfaces[1].ips, (std::vector<std::string>{"10.201.2.2"}));
  for (const InterfaceInfo& info : interfaces) {
    ASSERT_TRUE(info.mac.has_value());
    EXPECT_TRUE(std::regex_match(*info.mac, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}")));
  }

  TransferProgress progress;
  client->run([&] {
    HttpSources sources = pinned_sources(interfaces);
    // A failed ASSERT in a lambda leaves only the lambda; the checks after it still run.
    ASSERT_EQ(sources.size(), 2u);
    CancelToken cancel;
    auto limiter = SpeedLimiter::create(0);
    EXPECT_EQ(test::describe(download_http(sources, server->url("/f"), dir / "f", 4, 4, cancel,
                                           progress, *limiter, false)),
              "Done");
  });
  EXPECT_EQ(test::read_file(dir / "f"), body);
  std::vector<std::string> ips = progress.src_ips.get();
  // Which link connects first is a matter of timing, so the addresses are sorted before comparing.
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"10.201.1.2", "10.201.2.2"}));
  auto bytes = progress.iface_bytes.get();
  EXPECT_EQ(bytes["c1"] + bytes["c2"], body.size());
  // The split between the links varies from run to run; only the sum is exact, and each share
  // merely has to be above zero.
  EXPECT_GT(bytes["c1"], 0u);
  EXPECT_GT(bytes["c2"], 0u);
  std::set<std::string> peers;
  // The server's own record shows that packets really left from both addresses, independently of
  // what the progress counters claim.
  for (const auto& r : server->requests()) peers.insert(r.peer_ip);
  EXPECT_EQ(peers, (std::set<std::string>{"10.201.1.2", "10.201.2.2"}));
}

TEST_F(TwoInterfaces, SegmentsMoveToTheOtherInterfaceWhenOneCannotReachTheServer) {
  // Replacing the route, not deleting it, matters: an unreachable route ends the look-up with an
  // error, while a missing one would let it go on to the main table and out through c1. The link
  // stays up, so c2 is still listed and pinned.
  client->ip("route replace unreachable 10.201.9.1 table 102");
  std::vector<InterfaceInfo> interfaces;
  client->run([&] { interfaces = enumerate_interfaces(); });
  TransferProgress progress;
  client->run([&] {
    HttpSources sources = pinned_sources(interfaces);
    ASSERT_EQ(sources.size(), 2u);
    CancelToken cancel;
    // The limiter is the only argument that carries this clock into the download, and the retry
    // pauses are read back from it below.
    auto clock = std::make_shared<ManualClock>();
    auto limiter = SpeedLimiter::create(0, clock);
    EXPECT_EQ(test::describe(download_http(sources, server->url("/f"), dir / "f", 4, 4, cancel,
                                           progress, *limiter, false)),
              "Done");
    // Three failed sends on c2 (pauses of 400 and 800 ms) before it is given up.
    EXPECT_GE(clock->total_slept(), std::chrono::milliseconds(1200));
  });
  EXPECT_EQ(test::read_file(dir / "f"), body);
  auto bytes = progress.iface_bytes.get();
  EXPECT_EQ(bytes["c1"], body.size());
  // Indexing the map yields 0 for a missing name, so this holds whether c2 was recorded with
  // nothing or not at all.
  EXPECT_EQ(bytes["c2"], 0u);
  for (const auto& r : server->requests()) EXPECT_EQ(r.peer_ip, "10.201.1.2");
}

}  // namespace
}  // namespace tdm
