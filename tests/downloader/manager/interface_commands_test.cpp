/*
 * Checks how network interfaces are written as JSON and how set_download_interfaces changes the
 * list a stopped download is bound to. Each call to it gets a lister function in place of the real
 * machine: one reports fixed names, another fails the test if it is called, which shows what is
 * decided before the machine is asked. The tests list an entry "d1" in the manager, make the
 * change, then look at the bound list, the record, the history, the sent updates and the part
 * files. The consolidation tests cover what happens to bytes already on disk when two interfaces
 * become one.
 */
#include "downloader/manager/interface_commands.h"

#include <gtest/gtest.h>

#include "downloader/records/persisted_download.h"
#include "downloader/transfer/part_files.h"
#include "support/entry_fixture.h"
#include "support/manager_fixture.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using test::read_file;
using test::write_file;
using Names = std::vector<std::string>;

// All share one address and have no MAC, so the name is the one thing that tells them apart.
InterfaceInfo iface(const std::string& name) {
  return {name, {"192.0.2.9"}, std::nullopt};
}

class InterfaceCommandsTest : public test::ManagerTest {
 protected:
  // The id is fixed to "d1", so a test that lists several entries in turn clears
  // manager->downloads between them. Setting app_handle to the fixture's sink lets a test read the
  // updates sent for the entry. An empty url keeps the one make_entry gave.
  std::shared_ptr<DownloadEntry> put(DownloadState state, const std::string& url = "") {
    auto e = test::make_entry(manager->data_dir, manager->default_dir, "d1");
    if (!url.empty()) e->url = url;
    e->app_handle = sink;
    e->state.set(state);
    list_entry(e);
    return e;
  }
  // A machine with eth0 and wlan0 only.
  InterfaceLister machine = [] {
    return std::vector<InterfaceInfo>{iface("eth0"), iface("wlan0")};
  };
  // ADD_FAILURE records the failure and carries on. FAIL would not compile here, because it
  // returns without a value and this lambda must return a vector.
  InterfaceLister never = [] {
    ADD_FAILURE() << "the machine's interfaces were read";
    return std::vector<InterfaceInfo>{};
  };
};

// The text is compared whole, so the key order name, ips, mac counts, and an absent MAC is written
// as null instead of being left out.
TEST(ListInterfaces, ObjectsCarryNameAddressesAndMac) {
  std::vector<InterfaceInfo> list = {{"eth0", {"10.0.0.2", "fe80::1"}, "0A:1B:2C:3D:4E:5F"},
                                     {"wg0", {"10.9.0.1"}, std::nullopt}};
  EXPECT_EQ(dump_compact(interfaces_to_json_value(list)),
            R"([{"name":"eth0","ips":["10.0.0.2","fe80::1"],"mac":"0A:1B:2C:3D:4E:5F"},)"
            R"({"name":"wg0","ips":["10.9.0.1"],"mac":null}])");
  EXPECT_EQ(dump_compact(interfaces_to_json_value({})), "[]");
  // The real interfaces vary from machine to machine, so just their number is compared.
  EXPECT_EQ(interfaces_to_json_value(enumerate_interfaces()).size(), enumerate_interfaces().size());
}

// The result keeps the order of the request, not the machine's: wlan0, eth0 stays that way round.
// In the first case " eth0 " trims to eth0, the second eth0 is a repeat and the empty name is
// dropped, leaving one. Each call replaces the list set by the one before.
TEST_F(InterfaceCommandsTest, NamesAreTrimmedDedupedAndFilteredByTheMachine) {
  struct Case {
    Names requested;
    Names bound;
  };
  const Case cases[] = {
      {{" eth0 ", "eth0", ""}, {"eth0"}},
      {{"eth0", "wlan9"}, {"eth0"}},
      {{"wlan0", "eth0"}, {"wlan0", "eth0"}},
      {{"eth0", "ETH0"}, {"eth0"}},
  };
  auto e = put(DownloadState::paused);
  for (const Case& c : cases) {
    ASSERT_TRUE(set_download_interfaces(*manager, "d1", c.requested, machine));
    EXPECT_EQ(e->bound_ifaces.get(), c.bound);
  }
}

// A name with a space inside is not split, so "eth0 x" does not count as eth0. A lister that
// returns nothing gives the same error as unknown names, and a refusal leaves the bound list as it
// was.
TEST_F(InterfaceCommandsTest, NoExistingNameIsRefusedAndKeepsTheOldList) {
  auto e = put(DownloadState::failed);
  e->bound_ifaces.set(Names{"wlan0"});
  for (const Names& requested : {Names{"wlan9"}, Names{"lo"}, Names{"eth0 x"}}) {
    Status status = set_download_interfaces(*manager, "d1", requested, machine);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "ninguna de las interfaces solicitadas existe en el sistema");
    EXPECT_EQ(e->bound_ifaces.get(), Names{"wlan0"});
  }
  Status unreadable = set_download_interfaces(*manager, "d1", {"eth0"},
                                              [] { return std::vector<InterfaceInfo>{}; });
  EXPECT_EQ(unreadable.error(), "ninguna de las interfaces solicitadas existe en el sistema");
}

// Names that are blank after trimming count as no request. The interface from the settings is then
// used, trimmed too, and is not checked against the machine.
TEST_F(InterfaceCommandsTest, EmptyRequestTakesTheSettingsInterfaceWithoutAskingTheMachine) {
  auto e = put(DownloadState::paused);
  // Set so that falling back to the entry's own list, instead of the settings, would give two
  // names and fail the check.
  e->interfaces = {"eth0", "wlan0"};
  write_file(part_path(e->dest_path, 0), "untouched");
  manager->settings.write()->interface = " eth0 ";
  ASSERT_TRUE(set_download_interfaces(*manager, "d1", {" ", ""}, never));
  EXPECT_EQ(e->bound_ifaces.get(), Names{"eth0"});
  EXPECT_EQ(read_file(part_path(e->dest_path, 0)), "untouched") << "no merge for an empty request";
  EXPECT_FALSE(fs::exists(e->dest_path));

  manager->settings.write()->interface.reset();
  ASSERT_TRUE(set_download_interfaces(*manager, "d1", {}, never));
  EXPECT_EQ(e->bound_ifaces.get(), Names{}) << "an empty bound list, not the requested one";
}

// Passing `never` proves that the state, the scheme and the id are checked before the machine is
// read. The scheme is matched without regard to case, and FTPS counts as FTP.
TEST_F(InterfaceCommandsTest, OnlyPausedOrFailedHttpDownloadsCanBeRepinned) {
  for (DownloadState state : {DownloadState::queued, DownloadState::running,
                              DownloadState::completed, DownloadState::cancelled}) {
    manager->downloads.lock()->clear();
    put(state);
    Status status = set_download_interfaces(*manager, "d1", {"eth0"}, never);
    ASSERT_FALSE(status) << state_word(state);
    EXPECT_EQ(status.error(),
              "solo se pueden cambiar las interfaces con la descarga pausada o en error");
  }
  manager->downloads.lock()->clear();
  put(DownloadState::paused, "FTPS://host/file");
  EXPECT_EQ(set_download_interfaces(*manager, "d1", {"eth0"}, never).error(),
            "las interfaces no se aplican a descargas FTP");
  EXPECT_EQ(set_download_interfaces(*manager, "other", {"eth0"}, never).error(),
            "descarga no encontrada");
}

// One change reaches four places: the entry, its record file, the history and a single update to
// the interface. The download stays paused; changing the list does not resume it.
TEST_F(InterfaceCommandsTest, ANewListIsSavedRecordedAndSent) {
  auto e = put(DownloadState::paused);
  ASSERT_TRUE(set_download_interfaces(*manager, "d1", {"wlan0"}, machine));
  auto record = persisted_download_from_json(read_file(e->record_path));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->interfaces, Names{"wlan0"});
  EXPECT_EQ(record->state, "paused");
  ASSERT_EQ(manager->history.lock()->size(), 1u);
  EXPECT_EQ(manager->history.lock()->front().interfaces, Names{"wlan0"});
  std::vector<nlohmann::json> updates = sink->updates_of("d1");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["bound_ifaces"], nlohmann::json::array({"wlan0"}));
  EXPECT_EQ(e->state.get(), DownloadState::paused);
}

// Going from two interfaces to one: the leading complete parts become the start of the file.
class ConsolidationTest : public InterfaceCommandsTest {
 protected:
  static constexpr std::uint64_t kTotal = 10485760;  // 4 parts of 2621440
  // This initializer runs during construction, before SetUp, so it relies on the base class having
  // built the manager by then.
  std::shared_ptr<DownloadEntry> e = put(DownloadState::paused);
  void SetUp() override {
    // Two bound interfaces are the starting point that makes a change to one trigger the join. The
    // total is needed to tell a complete part from a partial one.
    e->bound_ifaces.set(Names{"eth0", "wlan0"});
    e->progress->total.set(kTotal);
  }
  fs::path part(int i) { return part_path(e->dest_path, i); }
};

// Part 0 has its full 2621440 bytes and part 1 stops at 1048576, so the file gets 3670016 bytes in
// a row. Part 2 would start at offset 5242880, beyond that gap, so its 500000 bytes cannot be used
// and it is deleted. The two joined parts stay on disk.
TEST_F(ConsolidationTest, CompletePartsAndTheFirstPartialOneAreJoined) {
  const std::string p0 = test::pattern_bytes(2621440, 1), p1 = test::pattern_bytes(1048576, 2);
  write_file(part(0), p0);
  write_file(part(1), p1);
  write_file(part(2), std::string(500000, 'x'));
  ASSERT_TRUE(set_download_interfaces(*manager, "d1", {"eth0"}, machine));
  EXPECT_EQ(read_file(e->dest_path), p0 + p1);
  EXPECT_TRUE(fs::exists(part(0)));
  EXPECT_TRUE(fs::exists(part(1)));
  EXPECT_FALSE(fs::exists(part(2)));
  EXPECT_FALSE(fs::exists(part(3)));
  EXPECT_EQ(e->bound_ifaces.get(), Names{"eth0"});
}

// Without part 0 there is no run of bytes from the start of the file, so the later parts are
// dropped even though they hold data, and the old content of the destination is cleared.
TEST_F(ConsolidationTest, AMissingFirstPartLeavesAnEmptyFileAndNoParts) {
  write_file(e->dest_path, "stale");
  for (int i = 1; i < 4; ++i) write_file(part(i), "data");
  ASSERT_TRUE(set_download_interfaces(*manager, "d1", {"wlan0"}, machine));
  EXPECT_EQ(read_file(e->dest_path), "");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(part(i))) << i;
}

// With no total there is no expected part length, so no part can be judged complete. The parts go,
// but unlike the case above the destination keeps its content.
TEST_F(ConsolidationTest, UnknownSizeDeletesThePartsAndLeavesTheFile) {
  e->progress->total.set(std::nullopt);
  write_file(e->dest_path, "kept");
  write_file(part(0), "data");
  write_file(part(2), "data");
  ASSERT_TRUE(set_download_interfaces(*manager, "d1", {"eth0"}, machine));
  EXPECT_EQ(read_file(e->dest_path), "kept");
  EXPECT_FALSE(fs::exists(part(0)));
  EXPECT_FALSE(fs::exists(part(2)));
}

// Two to two, one to one, and several to an empty request all skip the join. The part is written
// once, before the loop, so a case that removed it would also fail the cases after it.
TEST_F(ConsolidationTest, OtherChangesLeaveThePartsAlone) {
  struct Case {
    Names before, after;
  };
  const Case cases[] = {
      {{"eth0", "wlan0"}, {"wlan0", "eth0"}},
      {{"eth0"}, {"wlan0"}},
      {{"eth0", "wlan0", "eth0"}, {}},
  };
  write_file(part(0), "data");
  for (const Case& c : cases) {
    e->bound_ifaces.set(c.before);
    ASSERT_TRUE(set_download_interfaces(*manager, "d1", c.after, machine));
    EXPECT_EQ(read_file(part(0)), "data");
    EXPECT_FALSE(fs::exists(e->dest_path));
  }
}

}  // namespace
}  // namespace tdm
