/*
 * Checks how changes to the settings and the proxy reach the manager, the speed limiter, the disk
 * and the state text. Settings take one path: set_settings brings them into range, stores them,
 * sets the limiter's rate and writes settings.json. A proxy takes another: set_proxy refuses a bad
 * one only if it is enabled, stores the rest as given and leaves settings.json alone. Two tests
 * look at the step before, where command arguments are read, and one reads the result back through
 * get_state.
 */
#include "downloader/manager/settings_commands.h"

#include <gtest/gtest.h>

#include "downloader/manager/command_args.h"
#include "downloader/manager/state_snapshot.h"
#include "downloader/records/app_settings.h"
#include "downloader/transfer/speed_limiter.h"
#include "support/manager_fixture.h"

namespace tdm {
namespace {

using test::read_file;

class SettingsCommandsTest : public test::ManagerTest {};

TEST_F(SettingsCommandsTest, ValuesAreBroughtIntoRangeStoredAndWritten) {
  struct Case {
    AppSettings requested;
    AppSettings stored;
  };
  // Connections go from 0 up to 1 and from 17 down to 16; the auto resume count drops from 20 to
  // 16 but may stay 0. A blank interface becomes none. The last case is unchanged by the call, and
  // the file text checked after the loop is the one it leaves.
  const Case cases[] = {
      {{0, 250, std::string(" eth0 "), true, 20}, {1, 250, std::string("eth0"), true, 16}},
      {{17, 0, std::string("   "), false, 0}, {16, 0, std::nullopt, false, 0}},
      {{8, 1, std::nullopt, false, 16}, {8, 1, std::nullopt, false, 16}},
  };
  for (const Case& c : cases) {
    set_settings(*manager, c.requested);
    EXPECT_EQ(manager->settings.get(), c.stored);
    // The limiter counts in units of one where the setting counts in thousands: 250 becomes
    // 250000, and 0 stays 0.
    EXPECT_EQ(manager->limiter->rate_bps.load(), c.stored.max_speed_kbps * 1000);
    EXPECT_EQ(read_file(manager->data_dir / "settings.json"), settings_to_json(c.stored));
  }
  // The file keeps the five keys in their order, interface null when there is none.
  EXPECT_EQ(read_file(manager->data_dir / "settings.json"),
            "{\n  \"max_connections\": 8,\n  \"max_speed_kbps\": 1,\n  \"interface\": null,\n"
            "  \"resume_on_start\": false,\n  \"max_auto_resume\": 16\n}");
}

TEST_F(SettingsCommandsTest, AHugeLimitSaturatesInsteadOfWrapping) {
  // This is the largest 64-bit value. Multiplied by 1000 it would wrap round to
  // 18446744073709550616, so the rate has to stop at the maximum.
  set_settings(*manager, {4, 18446744073709551615ull, std::nullopt, false, 3});
  EXPECT_EQ(manager->limiter->rate_bps.load(), 18446744073709551615ull);
}

TEST_F(SettingsCommandsTest, ArgumentWithoutOptionalKeysTakesTheirDefaults) {
  CommandArgs args("set_settings", R"({"settings":{"max_connections":2,"max_speed_kbps":0}})");
  Result<AppSettings> read = args.required<AppSettings>("settings");
  ASSERT_TRUE(read) << read.error();
  // The three absent keys become no interface, false and 3. The speed has no such default, which
  // is why leaving it out below is an error.
  EXPECT_EQ(*read, (AppSettings{2, 0, std::nullopt, false, 3}));

  CommandArgs missing("set_settings", R"({"settings":{"max_connections":2}})");
  EXPECT_EQ(missing.required<AppSettings>("settings").error(),
            "invalid args `settings` for command `set_settings`: missing field `max_speed_kbps`");
}

TEST_F(SettingsCommandsTest, EnabledProxyIsCheckedAndAFailedCheckKeepsThePreviousOne) {
  // Set first so that each refusal below has an earlier proxy to leave untouched.
  const ProxyConfig good{true, "socks5", "proxy.test", 1080, std::string("u"), std::string("p")};
  ASSERT_TRUE(set_proxy(*manager, good));
  // The scheme has to match exactly: capitals or a leading blank are enough to refuse it. A host
  // of blanks only and port 0 are refused too.
  const ProxyConfig refused[] = {
      {true, "HTTP", "h", 8080, {}, {}},   {true, "https", "h", 8080, {}, {}},
      {true, "socks4", "h", 1080, {}, {}}, {true, " http", "h", 8080, {}, {}},
      {true, "http", "  ", 8080, {}, {}},  {true, "http", "h", 0, {}, {}},
  };
  for (const ProxyConfig& config : refused) {
    Status status = set_proxy(*manager, config);
    ASSERT_FALSE(status) << config.scheme << " " << config.host << " " << config.port;
    EXPECT_EQ(status.error(), "configuración de proxy inválida");
    EXPECT_EQ(manager->proxy.get()->host, "proxy.test");
  }
}

TEST_F(SettingsCommandsTest, DisabledProxyIsStoredUncheckedAndNullClearsIt) {
  // The empty host and port 0 would be refused if this proxy were enabled.
  ASSERT_TRUE(set_proxy(*manager, ProxyConfig{false, "gopher", "", 0, {}, {}}));
  EXPECT_EQ(manager->proxy.get()->scheme, "gopher");
  ASSERT_TRUE(set_proxy(*manager, ProxyConfig{true, "http", " h ", 3128, {}, {}}));
  EXPECT_EQ(manager->proxy.get()->host, " h ");  // stored as given
  ASSERT_TRUE(set_proxy(*manager, std::nullopt));
  EXPECT_FALSE(manager->proxy.get());
  EXPECT_FALSE(std::filesystem::exists(manager->data_dir / "settings.json"));
}

TEST_F(SettingsCommandsTest, PortBeyondSixteenBitsIsAnArgumentError) {
  // The argument holds the port in a wider type, so 65536 can be reported as it is instead of
  // turning into 0 in sixteen bits.
  Result<ProxyConfig> read = proxy_from_arg({true, "http", "h", 65536, {}, {}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "field `port`: invalid value: integer `65536`, expected u16");
  EXPECT_EQ(proxy_from_arg({true, "http", "h", 65535, {}, {}})->port, 65535);
}

TEST_F(SettingsCommandsTest, StateShowsTheProxyWithItsCredentialsAndTheSettings) {
  ASSERT_TRUE(set_proxy(*manager, ProxyConfig{true, "http", "h", 3128, {}, {}}));
  set_settings(*manager, {3, 7, std::string("eth0"), true, 2});
  const std::string json = get_state(*manager);
  // The whole text is compared, so the order of the keys and the nulls for absent credentials are
  // part of what is checked.
  EXPECT_EQ(json,
            "{\"downloads\":[],\"proxy\":{\"enabled\":true,\"scheme\":\"http\",\"host\":\"h\","
            "\"port\":3128,\"username\":null,\"password\":null},\"settings\":{\"max_connections\":"
            "3,\"max_speed_kbps\":7,\"interface\":\"eth0\",\"resume_on_start\":true,"
            "\"max_auto_resume\":2},\"default_dir\":" +
                dump_compact(OrderedJson(manager->default_dir.string())) + "}");
  ASSERT_TRUE(set_proxy(
      *manager, ProxyConfig{false, "socks5", "s", 1, std::string("user"), std::string("secret")}));
  EXPECT_NE(get_state(*manager).find("\"username\":\"user\",\"password\":\"secret\""),
            std::string::npos);
}

}  // namespace
}  // namespace tdm
