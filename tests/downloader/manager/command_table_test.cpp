// The page's commands as the window calls them: by name, with a JSON argument object, each
// settled through its reply.
#include "downloader/manager/command_table.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "downloader/records/atomic_file.h"
#include "downloader/records/persisted_download.h"
#include "downloader/transfer/file_digest.h"
#include "downloader/transfer/part_files.h"
#include "downloader/transfer/speed_limiter.h"
#include "support/command_fixture.h"
#include "support/ftp/peer.h"
#include "support/peers/peers.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::CommandTableTest;
using test::read_file;
using test::ReplySlot;
using test::write_file;

// Names are matched byte for byte: the test below shows that a capital letter or a trailing space
// already makes a name unknown.
const char* const kCommandNames[] = {"get_state",
                                     "list_interfaces",
                                     "start_download",
                                     "pause_download",
                                     "resume_download",
                                     "set_download_interfaces",
                                     "cancel_download",
                                     "remove_download",
                                     "clear_finished",
                                     "set_proxy",
                                     "set_settings",
                                     "rehash_download",
                                     "take_auto_resume_notice",
                                     "reveal_in_finder",
                                     "compare_files",
                                     "get_history",
                                     "remove_history",
                                     "redownload"};

TEST_F(CommandTableTest, EighteenNamesAreServedAndNothingElse) {
  // Each settles, with a value or a text.
  for (const char* name : kCommandNames) static_cast<void>(call(name));
  // For an unknown name route_command returns false and leaves the reply unused, so its caller
  // still owns the reply and has to settle it, with the text from command_not_found_text. A reply
  // given here as well would settle the same call twice.
  for (const std::string name : {"Get_State", "get_state ", "", "route_command"}) {
    ReplySlot slot;
    EXPECT_FALSE(table.route_command(name, "{}", slot.reply())) << name;
    EXPECT_EQ(slot.replies(), 0);
  }
  EXPECT_EQ(command_not_found_text("Get_State"), "Command Get_State not found");
}

TEST_F(CommandTableTest, ArgumentErrorsComeBeforeTheCommandRuns) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // Each error names the top-level argument and the command first, then the reason. A fault inside
  // an object also names the field: -1 does not fit an unsigned `max_speed_kbps`, and 65536 is one
  // above the largest u16, 65535. A wrong type and a missing key have different texts, so the
  // whole text is compared.
  const Case cases[] = {
      {"start_download", json::object(),
       "invalid args `meta` for command `start_download`: command start_download missing "
       "required key meta"},
      {"pause_download",
       {{"id", 7}},
       "invalid args `id` for command `pause_download`: invalid type: expected a string"},
      {"set_download_interfaces",
       {{"id", "x"}},
       "invalid args `interfaces` for command `set_download_interfaces`: command "
       "set_download_interfaces missing required key interfaces"},
      {"set_settings",
       {{"settings", {{"max_connections", 4}}}},
       "invalid args `settings` for command `set_settings`: missing field `max_speed_kbps`"},
      {"set_settings",
       {{"settings", {{"max_connections", 4}, {"max_speed_kbps", -1}}}},
       "invalid args `settings` for command `set_settings`: field `max_speed_kbps`: invalid "
       "type: expected u64"},
      {"set_proxy",
       {{"config", {{"enabled", true}, {"scheme", "http"}, {"host", "h"}, {"port", 65536}}}},
       "invalid args `config` for command `set_proxy`: field `port`: invalid value: integer "
       "`65536`, expected u16"},
      {"compare_files",
       {{"a", "/x"}},
       "invalid args `b` for command `compare_files`: command compare_files missing required key "
       "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(c.name, c.args), c.error) << c.name;
  EXPECT_EQ(manager->limiter->rate_bps.load(), 0u) << "a refused setting changes nothing";
  // Both refused settings objects carried a valid `max_connections` of 4. Neither the limiter nor
  // the settings file shows any trace of them, so the object is read completely before any part of
  // it is applied.
  EXPECT_FALSE(fs::exists(manager->data_dir / "settings.json"));
}

TEST_F(CommandTableTest, CommandsAnswerWithTheirOwnTexts) {
  // These arguments are well formed, so the failure comes from the command itself and its text
  // arrives without the "invalid args" prefix.
  EXPECT_EQ(err("pause_download", {{"id", "nope"}}), "descarga no encontrada");
  EXPECT_EQ(err("remove_history", {{"id", "nope"}}), "la entrada no está en el historial");
  // "HTTP" is a string and 1 is a valid u16, so the argument reader lets this config through. It
  // is the command's own check that turns it down, with a text that names no field.
  EXPECT_EQ(err("set_proxy",
                {{"config", {{"enabled", true}, {"scheme", "HTTP"}, {"host", "h"}, {"port", 1}}}}),
            "configuración de proxy inválida");
  // A null config is a valid argument that means no proxy; get_state reports it back as null
  // below.
  EXPECT_EQ(ok("set_proxy", {{"config", nullptr}}), nullptr);
  // Values outside the range are not always errors: 40 connections are accepted and stored as 16,
  // as get_state shows below. The speed of 250 becomes 250 * 1000 = 250000 in the limiter, so the
  // factor is 1000 and not 1024.
  EXPECT_EQ(ok("set_settings", {{"settings", {{"max_connections", 40}, {"max_speed_kbps", 250}}}}),
            nullptr);
  EXPECT_EQ(manager->limiter->rate_bps.load(), 250000u);
  json state = ok("get_state");
  EXPECT_EQ(state["settings"]["max_connections"], 16);
  EXPECT_EQ(state["proxy"], nullptr);
  EXPECT_EQ(ok("clear_finished"), 0);
  EXPECT_EQ(ok("get_history"), json::array());
  EXPECT_EQ(ok("take_auto_resume_notice"), json::array());
  EXPECT_TRUE(ok("list_interfaces").is_array());
}

TEST_F(CommandTableTest, OneHttpDownloadFromStartToRemoval) {
  test::TempDir root;
  const std::string content = test::pattern_bytes(3 * 1024 * 1024, 4);
  write_file(root / "report.pdf", content);
  // The limit stretches the run so that it can be watched. nginx applies limit_rate to each
  // connection, so three even segments of 1 MiB at 2 MiB/s take about half a second.
  test::NginxPeer nginx(root.path(), {.limit_rate = std::string("2m"), .tls = nullptr});
  const std::string digest = *sha256_file(root / "report.pdf");

  json id = ok(
      "start_download",
      {{"meta",
        {{"url", nginx.http_url("/report.pdf")}, {"segments", 3}, {"expected_sha256", digest}}}});
  ASSERT_TRUE(id.is_string());
  expect_state(id, "completed");
  // The state turns to completed before the file has been hashed, so waiting for the state alone
  // is not enough: the digest, the history and the clean-up checked below need the run to be over.
  expect_idle(id);

  const fs::path dest = downloads_dir() / "report.pdf";
  EXPECT_EQ(read_file(dest), content);
  std::vector<json> updates = sink->updates_of(id);
  // Only the first and the last update are fixed; how many come between them depends on timing.
  // The last one must already carry the digest, since the page may get no further update.
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(updates.front()["state"], "running");
  EXPECT_EQ(updates.back()["state"], "completed");
  EXPECT_EQ(updates.back()["sha256"], digest);
  EXPECT_EQ(updates.back()["hash_valid"], true);
  // A finished download leaves its sidecar beside the file as its lasting trace. The record in the
  // data folder, the claim on the path and the three part files belong to an unfinished run and
  // must be gone.
  EXPECT_TRUE(fs::exists(sidecar_path(dest)));
  EXPECT_FALSE(fs::exists(record_file_path(manager->data_dir, id.get<std::string>())));
  EXPECT_FALSE(reserved(dest));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(part_path(dest, i)));
  json history = ok("get_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["state"], "completed");
  EXPECT_EQ(history[0]["sha256"], digest);
  EXPECT_EQ(view_of(id)["received"], content.size());

  json rehash = ok("rehash_download", {{"id", id}});
  // `changed` compares the new digest with the one stored at completion, while `hash_valid`
  // compares it with the `expected_sha256` given at the start. The file was not touched, so the
  // first is false and the second true.
  EXPECT_EQ(rehash, json({{"sha256", digest}, {"hash_valid", true}, {"changed", false}}));
  json compare = ok("compare_files", {{"a", dest.string()}, {"b", (root / "report.pdf").string()}});
  EXPECT_EQ(compare["identical"], true);

  // Removing takes the download off the list and deletes its sidecar, without which a later setup
  // could list it again. The downloaded file and the history row stay.
  EXPECT_EQ(ok("remove_download", {{"id", id}}), nullptr);
  EXPECT_EQ(view_of(id), nullptr);
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(sidecar_path(dest)));
  EXPECT_EQ(ok("get_history").size(), 1u);
}

TEST_F(CommandTableTest, OneFtpDownloadFromVsftpd) {
  std::string error;
  bool missing = false;
  std::unique_ptr<test::FtpPeer> peer = test::FtpPeer::start(&error, &missing);
  // A missing server program skips the test, while a server that is there but does not start fails
  // it on the next line.
  if (!peer && missing) GTEST_SKIP() << error;
  ASSERT_TRUE(peer) << error;
  const std::string content = test::pattern_bytes(600 * 1024, 8);
  write_file(peer->root() / "image.iso", content);
  // The server may read the file as a user other than the one who wrote it, so the read bit for
  // others is added whatever the umask left.
  fs::permissions(peer->root() / "image.iso", fs::perms::others_read, fs::perm_options::add);

  json id = ok("start_download", {{"meta", {{"url", peer->url("ftp", "/image.iso")}}}});
  ASSERT_TRUE(id.is_string());
  expect_state(id, "completed");
  expect_idle(id);
  const fs::path dest = downloads_dir() / "image.iso";
  EXPECT_EQ(read_file(dest), content);
  json view = view_of(id);
  // The request named no segment count, and the FTP download is shown with one. The digest is
  // there too, although no expected one was given.
  EXPECT_EQ(view["segments"], 1);
  EXPECT_EQ(view["sha256"], *sha256_file(dest));
  // An empty list is a valid argument, so this refusal is about the state: the download is
  // completed, and interfaces can be changed only while it is paused or failed.
  EXPECT_EQ(err("set_download_interfaces", {{"id", id}, {"interfaces", json::array()}}),
            "solo se pueden cambiar las interfaces con la descarga pausada o en error");
  EXPECT_EQ(ok("get_history")[0]["state"], "completed");
}

TEST_F(CommandTableTest, PauseResumeAndCancelThroughTheTable) {
  test::TempDir root;
  const std::string content = test::pattern_bytes(3 * 1024 * 1024, 6);
  write_file(root / "slow.bin", content);
  write_file(root / "other.bin", content);
  // With nginx limiting each connection to 256 KiB/s, two segments need about 3072 / 512 = 6
  // seconds for the file. Both downloads are therefore still running when the pause and the cancel
  // reach them.
  test::NginxPeer nginx(root.path(), {.limit_rate = std::string("256k"), .tls = nullptr});

  json id =
      ok("start_download", {{"meta", {{"url", nginx.http_url("/slow.bin")}, {"segments", 2}}}});
  json other =
      ok("start_download", {{"meta", {{"url", nginx.http_url("/other.bin")}, {"segments", 2}}}});
  // Bytes must have arrived before the pause, or the resume would have nothing to continue from.
  ASSERT_TRUE(test::wait_for([&] { return view_of(id)["received"].get<std::uint64_t>() > 0; }, 20s))
      << "no bytes arrived: " << view_of(id).dump();

  EXPECT_EQ(ok("pause_download", {{"id", id}}), nullptr);
  expect_state(id, "paused");
  expect_idle(id);
  // The record is what a paused download is restored from after a restart, so it has to survive
  // the end of the run. Cancelling the other download deletes its record, as checked below.
  EXPECT_TRUE(fs::exists(record_file_path(manager->data_dir, id.get<std::string>())));
  // A paused download still counts as active here; it has to be cancelled or finished before it
  // can be removed.
  EXPECT_EQ(err("remove_download", {{"id", id}}), "no se puede eliminar una descarga activa");

  // Two quick resumes: one run goes on and finishes the file.
  EXPECT_EQ(ok("resume_download", {{"id", id}}), nullptr);
  EXPECT_EQ(ok("resume_download", {{"id", id}}), nullptr);
  EXPECT_EQ(ok("cancel_download", {{"id", other}}), nullptr);
  expect_state(other, "cancelled");
  expect_idle(other);
  const fs::path other_dest = downloads_dir() / "other.bin";
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(fs::exists(part_path(other_dest, i)));
  EXPECT_FALSE(fs::exists(record_file_path(manager->data_dir, other.get<std::string>())));

  expect_state(id, "completed", 60s);
  expect_idle(id);
  // Equal bytes after a pause and a double resume show that no range was lost, repeated or written
  // by two runs at once.
  EXPECT_EQ(read_file(downloads_dir() / "slow.bin"), content);
  EXPECT_EQ(err("cancel_download", {{"id", id}}), "la descarga ya está completada");
  // The answer is the number of entries taken off the list: the completed slow.bin and the
  // cancelled other.bin make 2.
  EXPECT_EQ(ok("clear_finished"), 2);
  EXPECT_EQ(ok("get_state")["downloads"], json::array());
}

TEST_F(CommandTableTest, SetupRestoresRecordsAndSidecarsAndExitSavesRunningDownloads) {
  test::TempDir root;
  const std::string content = test::pattern_bytes(2 * 1024 * 1024, 2);
  write_file(root / "long.bin", content);
  test::NginxPeer nginx(root.path(), {.limit_rate = std::string("128k"), .tls = nullptr});

  fs::create_directories(downloads_dir());
  // Setup reads two places: records in the data folder, for unfinished downloads, and sidecars
  // beside the files, for finished ones. One download is planted in each.
  write_record(test::paused_record("11111111-1111-4111-8111-111111111111",
                                   nginx.http_url("/long.bin"), downloads_dir() / "paused.bin"));
  PersistedDownload done =
      test::paused_record("22222222-2222-4222-8222-222222222222", "https://example.test/done.bin",
                          downloads_dir() / "done.bin");
  done.state = "completed";
  write_file(downloads_dir() / "done.bin", "done");
  write_file(sidecar_path(downloads_dir() / "done.bin"), persisted_download_to_json(done));

  table.on_setup();
  // The list is polled, so the test does not rely on the restore being finished when on_setup
  // returns.
  ASSERT_TRUE(test::wait_for([&] { return ok("get_state")["downloads"].size() == 2; }, 20s))
      << ok("get_state").dump();
  EXPECT_EQ(view_of(done.id)["state"], "completed");
  EXPECT_EQ(view_of("11111111-1111-4111-8111-111111111111")["state"], "paused");

  // One connection at 128 KiB/s would need 16 seconds for 2 MiB, which leaves the download running
  // when the exit event comes.
  json id = ok("start_download", {{"meta", {{"url", nginx.http_url("/long.bin")}}}});
  expect_state(id, "running");
  table.on_exit_event();
  // The exit event may arrive more than once. The second must not spoil what the first one saved,
  // so the record is read only after both.
  table.on_exit_event();
  auto record = persisted_download_from_json(
      read_file(record_file_path(manager->data_dir, id.get<std::string>())));
  ASSERT_TRUE(record) << record.error();
  // A running download is saved as paused, a state that the next setup can restore, because no run
  // survives the program.
  EXPECT_EQ(record->state, "paused");
  EXPECT_EQ(record->url, nginx.http_url("/long.bin"));
}

}  // namespace
}  // namespace tdm
