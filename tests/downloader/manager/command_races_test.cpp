// Commands that meet a run at an awkward moment, through the command table against nginx. Each
// race is made repeatable by holding one side where the race opens: the runner in an update it
// sends (the sink's hook), in a record write (a FIFO where the record is written first), or a
// rehash on one of the entry's locks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "downloader/manager/runner.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/persisted_download.h"
#include "downloader/transfer/network_interfaces.h"
#include "downloader/transfer/part_files.h"
#include "support/command_fixture.h"
#include "support/entry_fixture.h"
#include "support/peers/peers.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;
using test::write_file;

// Holds the first thread that sends an update matching `held` until released (or destroyed).
class UpdateGate {
 public:
  UpdateGate(test::RecordingSink& sink, std::function<bool(const json&)> held)
      : sink_(sink), held_(std::move(held)) {
    sink_.set_before_emit([this](const std::string& payload) { on_update(payload); });
  }
  ~UpdateGate() {
    release();
    sink_.set_before_emit(nullptr);
  }

  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return reached_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void on_update(const std::string& payload) {
    std::unique_lock lock(mutex_);
    if (reached_ || !held_(json::parse(payload))) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  test::RecordingSink& sink_;
  std::function<bool(const json&)> held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// A FIFO in place of a record's temporary file: the runner's next write of that record blocks in
// open() until `release` gives the FIFO a reader (which also keeps every later open from
// blocking).
class RecordWriteHold {
 public:
  explicit RecordWriteHold(const fs::path& record) : fifo_(json_tmp_path(record)) {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << fifo_;
  }
  ~RecordWriteHold() {
    release();
    if (reader_ >= 0) ::close(reader_);
  }
  void release() {
    if (reader_ < 0) reader_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
  }

 private:
  fs::path fifo_;
  int reader_ = -1;
};

class CommandRacesTest : public test::CommandTableTest {
 protected:
  CommandRacesTest() {
    content = test::pattern_bytes(2 * 1024 * 1024, 9);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) write_file(root / "small" / name, content);
    write_file(root / "slow" / "long.bin", test::pattern_bytes(16 * 1024 * 1024, 10));
  }

  // Gives a command that does not wait (as it did before it was taught to) the time to answer
  // while the other side is held. The outcome checked afterwards never depends on this pause:
  // a command that waits answers only after the release.
  static void let_answer(test::ReplySlot& slot) {
    static_cast<void>(test::wait_for([&] { return slot.replies() > 0; }, 300ms));
  }

  std::string start(const std::string& path, std::uint64_t segments = 1) {
    json id =
        ok("start_download", {{"meta", {{"url", nginx.http_url(path)}, {"segments", segments}}}});
    return id.is_string() ? id.get<std::string>() : "";
  }

  std::string completed(const std::string& path) {
    const std::string id = start(path);
    expect_state(id, "completed");
    expect_idle(id);
    return id;
  }

  test::TempDir root;
  std::string content;
  test::NginxPeer nginx{root.path(), {.limit_rate = std::nullopt, .tls = nullptr}};
};

// Serves /slow/ at 256 KB/s per connection, so a run lasts long enough to pause it.
class SlowRacesTest : public CommandRacesTest {
 protected:
  test::NginxPeer slow{root.path(), {.limit_rate = std::string("256k"), .tls = nullptr}};

  std::string start_slow(std::uint64_t segments) {
    json id = ok("start_download",
                 {{"meta", {{"url", slow.http_url("/slow/long.bin")}, {"segments", segments}}}});
    return id.is_string() ? id.get<std::string>() : "";
  }
};

// A segmented download of a few mebibytes at the slow pace, paused and resumed by the tests, with
// what each pause leaves checked against the source.
class PausedRunRacesTest : public SlowRacesTest {
 protected:
  static constexpr std::uint64_t kSegments = 4;

  PausedRunRacesTest() { write_file(root / "slow" / "four.bin", source); }

  std::string start_four() {
    json id = ok("start_download",
                 {{"meta", {{"url", slow.http_url("/slow/four.bin")}, {"segments", kSegments}}}});
    return id.is_string() ? id.get<std::string>() : "";
  }

  // Lets the run write well past where it began, pauses it, and checks what it left: every part
  // holds the source's bytes of its segment, and together exactly the bytes counted.
  void run_on_then_pause(const std::string& id, int round) {
    auto e = entry(id);
    ASSERT_TRUE(e);
    const bool progressed = test::wait_for(
        [&] {
          return (state_of(id) == "running" && e->progress->received.load() >= 256 * 1024) ||
                 !e->task.get().has_value();
        },
        20s);
    ASSERT_TRUE(progressed) << "round " << round << ": the download is " << state_of(id);
    ASSERT_EQ(state_of(id), "running") << "round " << round << ": " << e->error.get().value_or("");
    ASSERT_TRUE(call("pause_download", {{"id", id}})) << round;
    expect_state(id, "paused");
    expect_idle(id);
    const std::uint64_t chunk = source.size() / kSegments;
    std::uint64_t on_disk = 0;
    for (std::uint64_t i = 0; i < kSegments; ++i) {
      const fs::path part = part_path(e->dest_path, i);
      const std::string bytes = fs::exists(part) ? read_file(part) : std::string();
      on_disk += bytes.size();
      ASSERT_LE(bytes.size(), chunk) << "round " << round << " part " << i;
      EXPECT_TRUE(bytes == source.substr(i * chunk, bytes.size()))
          << "round " << round << ": part " << i << " is not the source's bytes";
    }
    EXPECT_EQ(e->progress->received.load(), on_disk)
        << "round " << round << ": the bytes counted are not the bytes on disk";
  }

  void expect_completes_whole(const std::string& id) {
    ASSERT_TRUE(call("resume_download", {{"id", id}}));
    expect_state(id, "completed", 60s);
    expect_idle(id);
    auto e = entry(id);
    EXPECT_EQ(e->progress->received.load(), source.size());
    EXPECT_TRUE(read_file(e->dest_path) == source) << "the completed file is not the source";
  }

  const std::string source = test::pattern_bytes(4 * 1024 * 1024, 12);
};

TEST_F(CommandRacesTest, TheFirstGetStateListsEveryRestoredDownload) {
  fs::create_directories(downloads_dir());
  constexpr int kRecords = 300;
  constexpr int kSidecars = 40;
  for (int i = 0; i < kRecords; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "10000000-0000-4000-8000-%012d", i);
    write_record(test::paused_record(id, nginx.http_url("/small/a.bin"),
                                     downloads_dir() / ("p" + std::to_string(i) + ".bin")));
  }
  for (int i = 0; i < kSidecars; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "20000000-0000-4000-8000-%012d", i);
    const fs::path file = downloads_dir() / ("done" + std::to_string(i) + ".bin");
    PersistedDownload done = test::paused_record(id, nginx.http_url("/small/b.bin"), file);
    done.state = "completed";
    write_file(file, "done");
    write_file(sidecar_path(file), persisted_download_to_json(done));
  }

  table.on_setup();
  const json state = ok("get_state");
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["downloads"].size(), static_cast<std::size_t>(kRecords + kSidecars));
}

// A pause that the runner has already settled, then a cancel, with the runner held before it
// writes the paused record: the cancel's clean-up comes after that write, so nothing stays.
TEST_F(SlowRacesTest, PauseThenCancelLeavesNoRecordSidecarOrPart) {
  for (std::uint64_t segments : {1, 3}) {
    const std::string id = start_slow(segments);
    expect_state(id, "running");
    auto e = entry(id);
    ASSERT_TRUE(test::wait_for([&] { return e->progress->received.load() > 0; }, 20s));
    {
      RecordWriteHold hold(e->record_path);
      ASSERT_TRUE(call("pause_download", {{"id", id}})) << segments;
      expect_state(id, "paused");
      auto cancel = route("cancel_download", {{"id", id}});
      let_answer(*cancel);
      hold.release();
      Result<std::string> reply = cancel->wait("cancel_download");
      ASSERT_TRUE(reply) << reply.error();
      // The cancel answers after the runner's closing steps, so none is left to write anything.
      EXPECT_FALSE(e->task.get().has_value()) << segments;
    }
    EXPECT_EQ(state_of(id), "cancelled") << segments;
    EXPECT_FALSE(fs::exists(e->record_path)) << segments;
    EXPECT_FALSE(fs::exists(sidecar_path(e->dest_path))) << segments;
    for (std::uint64_t i = 0; i < segments; ++i) {
      EXPECT_FALSE(fs::exists(part_path(e->dest_path, i))) << segments << " part " << i;
    }
  }
}

// Resume and pause routed back to back: the pause acts on the run the resume started.
TEST_F(SlowRacesTest, APauseRoutedRightAfterAResumeIsNeverLost) {
  const std::string id = start_slow(2);
  expect_state(id, "running");
  ASSERT_TRUE(call("pause_download", {{"id", id}}));
  expect_idle(id);
  for (int round = 0; round < 20; ++round) {
    auto resumed = route("resume_download", {{"id", id}});
    auto paused = route("pause_download", {{"id", id}});
    ASSERT_TRUE(resumed->wait("resume_download")) << round;
    ASSERT_TRUE(paused->wait("pause_download")) << round;
    bool settled = test::wait_for(
        [&] { return !entry(id)->task.get().has_value() && state_of(id) == "paused"; }, 20s);
    ASSERT_TRUE(settled) << "round " << round << ": the download is " << state_of(id);
  }
}

// Cancel and resume of a paused segmented download routed back to back, while another download
// looks for a free name in a crowded folder and holds every destination meanwhile: the cancel's
// clean-up has ended before the resumed run begins, so no run has its part files deleted under
// it. Each round is paused again and checked; at the end the download completes whole.
TEST_F(PausedRunRacesTest, CancelAndResumeOfAPausedDownloadActInOrderAndWhole) {
  const fs::path crowd = home / "crowd";
  write_file(crowd / "crowd.bin", "");
  for (int n = 1; n <= 3000; ++n) write_file(crowd / ("crowd (" + std::to_string(n) + ").bin"), "");
  write_file(crowd / "crowd (nuevo)", "");
  const std::string id = start_four();
  run_on_then_pause(id, -1);
  for (int round = 0; round < 12 && !HasFailure(); ++round) {
    auto added = route("start_download", {{"meta",
                                           {{"url", nginx.http_url("/missing/crowd.bin")},
                                            {"dest_dir", crowd.string()},
                                            {"filename", "crowd.bin"}}}});
    auto cancelled = route("cancel_download", {{"id", id}});
    auto resumed = route("resume_download", {{"id", id}});
    Result<std::string> cancel_reply = cancelled->wait("cancel_download");
    ASSERT_TRUE(cancel_reply) << round << ": " << cancel_reply.error();
    Result<std::string> resume_reply = resumed->wait("resume_download");
    ASSERT_TRUE(resume_reply) << round << ": " << resume_reply.error();
    ASSERT_TRUE(added->wait("start_download")) << round;
    run_on_then_pause(id, round);
  }
  expect_completes_whole(id);
}

// A run started, as the automatic resume starts one, while a cancel's clean-up waits for the
// destinations (as a search for a free name holds them): the run waits for the clean-up and
// starts afresh, rather than having its files deleted once the clean-up gets through.
TEST_F(PausedRunRacesTest, ARunStartedBesideACancelsCleanUpKeepsItsFiles) {
  const std::string id = start_four();
  run_on_then_pause(id, -1);
  auto e = entry(id);
  const std::uint64_t paused_at = e->progress->received.load();
  std::shared_ptr<test::ReplySlot> cancelled;
  std::future<Status> resumed;
  {
    auto held = manager->reserved_paths.lock();
    cancelled = route("cancel_download", {{"id", id}});
    // The clean-up has begun: it waits for the destinations to delete the files.
    ASSERT_TRUE(test::wait_for([&] { return state_of(id) == "cancelled"; }, 20s));
    resumed = std::async(std::launch::async, [&] { return start_task(sink, manager, id); });
    // Gives a run that does not wait for the clean-up the time to write; one that waits never
    // does, however long this lasts.
    static_cast<void>(test::wait_for([&] { return e->progress->received.load() > paused_at; }, 1s));
  }
  Result<std::string> cancel_reply = cancelled->wait("cancel_download");
  ASSERT_TRUE(cancel_reply) << cancel_reply.error();
  Status resume_reply = resumed.get();
  ASSERT_TRUE(resume_reply) << resume_reply.error();
  run_on_then_pause(id, 0);
  expect_completes_whole(id);
}

// The same for the parts joined when a download bound to several interfaces is bound to one: a
// run started while the change waits for the destinations (as auto-resume starts one) begins only
// once the parts are joined, and never has them joined and deleted under it.
TEST_F(PausedRunRacesTest, ARunStartedBesideAnInterfaceChangeKeepsItsFiles) {
  const std::vector<InterfaceInfo> machine = enumerate_interfaces();
  if (machine.empty()) GTEST_SKIP() << "no interface with an address";
  const std::string one = machine.front().name;
  const std::string id = start_four();
  run_on_then_pause(id, -1);
  auto e = entry(id);
  e->bound_ifaces.set(std::vector<std::string>{one, one + "-gone"});
  const std::uint64_t paused_at = e->progress->received.load();
  std::shared_ptr<test::ReplySlot> rebound;
  std::future<Status> resumed;
  {
    auto held = manager->reserved_paths.lock();
    rebound = route("set_download_interfaces", {{"id", id}, {"interfaces", {one}}});
    // Gives the change the time to reach the destinations, where it waits.
    static_cast<void>(test::wait_for([] { return false; }, 300ms));
    resumed = std::async(std::launch::async, [&] { return start_task(sink, manager, id); });
    // Gives a run that does not wait for the change the time to write; one that waits never
    // does, however long this lasts.
    static_cast<void>(test::wait_for([&] { return e->progress->received.load() > paused_at; }, 1s));
  }
  Result<std::string> rebind_reply = rebound->wait("set_download_interfaces");
  ASSERT_TRUE(rebind_reply) << rebind_reply.error();
  Status resume_reply = resumed.get();
  ASSERT_TRUE(resume_reply) << resume_reply.error();
  expect_state(id, "completed", 60s);
  expect_idle(id);
  EXPECT_EQ(e->progress->received.load(), source.size());
  EXPECT_TRUE(read_file(e->dest_path) == source) << "the completed file is not the source";
}

// A pause or a cancel and then a resume, routed back to back on a running download: the resume
// acts once the stop has taken effect and starts a new run, so the download is never left
// stopped. Once the resume has answered, its run is in the slot; a download that is stopped with
// no runner left has lost it.
TEST_F(SlowRacesTest, AResumeRoutedRightAfterAStopIsNeverLost) {
  struct Case {
    const char* stop;
    std::uint64_t segments;
  };
  for (const Case& c : {Case{"pause_download", 1}, Case{"pause_download", 3},
                        Case{"cancel_download", 1}, Case{"cancel_download", 3}}) {
    const std::string id = start_slow(c.segments);
    auto e = entry(id);
    ASSERT_TRUE(e);
    for (int round = 0; round < 20; ++round) {
      auto stopped = route(c.stop, {{"id", id}});
      auto resumed = route("resume_download", {{"id", id}});
      ASSERT_TRUE(stopped->wait(c.stop)) << c.stop << " " << c.segments << " round " << round;
      ASSERT_TRUE(resumed->wait("resume_download"))
          << c.stop << " " << c.segments << " round " << round;
      const bool settled = test::wait_for(
          [&] {
            const DownloadState state = e->state.get();
            if (state == DownloadState::running) return !e->cancel.get().fired();
            return state == DownloadState::completed || !e->task.get().has_value();
          },
          20s);
      ASSERT_TRUE(settled) << c.stop << " " << c.segments << " round " << round << ": "
                           << state_of(id);
      ASSERT_TRUE(state_of(id) == "running" || state_of(id) == "completed")
          << c.stop << " " << c.segments << " round " << round << ": the download stayed "
          << state_of(id);
    }
    ASSERT_TRUE(call("cancel_download", {{"id", id}}));
    expect_idle(id);
  }
}

// A rehash that has hashed the file while the download is removed: once removed, nothing is
// written or sent for it.
TEST_F(CommandRacesTest, ARehashRacingARemovalWritesAndSendsNothingAfterIt) {
  struct Case {
    const char* command;
    const char* file;
  };
  for (const Case& c :
       {Case{"remove_download", "/small/a.bin"}, Case{"clear_finished", "/small/b.bin"}}) {
    const std::string id = completed(c.file);
    auto e = entry(id);
    const long baseline = e.use_count();
    std::shared_ptr<test::ReplySlot> removal;
    std::shared_ptr<test::ReplySlot> rehash;
    std::atomic<int> late_updates{0};
    {
      auto held = e->sha256.lock();
      rehash = route("rehash_download", {{"id", id}});
      // The rehash has found the entry; it now hashes and then waits for the digest's lock.
      ASSERT_TRUE(test::wait_for([&] { return e.use_count() > baseline; }, 20s));
      const json args =
          std::string(c.command) == "remove_download" ? json{{"id", id}} : json::object();
      removal = route(c.command, args);
      sink->set_before_emit([&](const std::string& payload) {
        if (json::parse(payload)["id"] == id && removal->replies() > 0) ++late_updates;
      });
      let_answer(*removal);
    }
    Result<std::string> removed = removal->wait(c.command);
    ASSERT_TRUE(removed) << c.command << ": " << removed.error();
    static_cast<void>(rehash->wait("rehash_download"));
    sink->set_before_emit(nullptr);

    EXPECT_FALSE(entry(id)) << c.command;
    EXPECT_EQ(late_updates.load(), 0) << c.command;
    EXPECT_FALSE(fs::exists(sidecar_path(e->dest_path))) << c.command;
    EXPECT_FALSE(fs::exists(e->record_path)) << c.command;
    EXPECT_EQ(read_file(e->dest_path), content) << c.command;
  }
}

// A cancel of a failed download that is about to send its update while the download is removed:
// the update goes out before the removal's answer or not at all, and no file is written after it.
TEST_F(CommandRacesTest, ACancelRacingARemovalSendsNothingAfterIt) {
  for (const char* command : {"remove_download", "clear_finished"}) {
    const std::string id = start("/missing/x.bin");
    expect_state(id, "failed");
    expect_idle(id);
    auto e = entry(id);
    std::shared_ptr<test::ReplySlot> removal;
    std::shared_ptr<test::ReplySlot> cancel;
    std::atomic<int> late_updates{0};
    sink->set_before_emit([&](const std::string& payload) {
      if (json::parse(payload)["id"] == id && removal && removal->replies() > 0) ++late_updates;
    });
    {
      // A view is read from the total first: holding it stops the cancel after its clean-up,
      // inside its update.
      auto held = e->progress->total.lock();
      cancel = route("cancel_download", {{"id", id}});
      ASSERT_TRUE(test::wait_for([&] { return e->state.get() == DownloadState::cancelled; }, 20s));
      const json args =
          std::string(command) == "remove_download" ? json{{"id", id}} : json::object();
      removal = route(command, args);
      let_answer(*removal);
    }
    ASSERT_TRUE(removal->wait(command)) << command;
    static_cast<void>(cancel->wait("cancel_download"));
    sink->set_before_emit(nullptr);

    EXPECT_FALSE(entry(id)) << command;
    EXPECT_EQ(late_updates.load(), 0) << command;
    EXPECT_FALSE(fs::exists(sidecar_path(e->dest_path))) << command;
    EXPECT_FALSE(fs::exists(e->record_path)) << command;
  }
}

// Clears and removals sent together over a long list of ended downloads: each walks the list only
// under its lock, so none meets an entry that another has taken out meanwhile.
TEST_F(CommandRacesTest, ClearsAndRemovalsSentTogetherWalkTheListWhole) {
  constexpr int kEnded = 2000;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < kEnded; ++i) {
      const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      auto e = test::make_entry(manager->data_dir, downloads_dir() / id, id);
      e->state.set(i % 2 ? DownloadState::completed : DownloadState::failed);
      list_entry(e);
      ids.push_back(id);
    }
    std::vector<std::shared_ptr<test::ReplySlot>> replies;
    for (int i = 0; i < 4; ++i) {
      replies.push_back(route("clear_finished"));
      replies.push_back(route("remove_download", {{"id", ids[kEnded - 1 - i * 7]}}));
    }
    for (const auto& reply : replies) static_cast<void>(reply->wait("clear or remove"));
    ASSERT_TRUE(manager->downloads.lock()->empty()) << "round " << round;
  }
}

// Remove and clear sent while the runner of a just-completed download is still in its closing
// steps: they wait for it instead of refusing.
TEST_F(CommandRacesTest, RemovingRightAfterTheCompletedUpdateWaitsForTheRunner) {
  struct Case {
    const char* command;
    const char* file;
  };
  for (const Case& c :
       {Case{"remove_download", "/small/a.bin"}, Case{"clear_finished", "/small/c.bin"}}) {
    UpdateGate gate(*sink, [](const json& view) { return view["state"] == "completed"; });
    const std::string id = start(c.file, 2);
    ASSERT_TRUE(gate.wait_reached()) << c.command;
    auto e = entry(id);
    const json args =
        std::string(c.command) == "remove_download" ? json{{"id", id}} : json::object();
    auto removal = route(c.command, args);
    let_answer(*removal);
    gate.release();
    Result<std::string> removed = removal->wait(c.command);
    ASSERT_TRUE(removed) << c.command << ": " << removed.error();
    if (std::string(c.command) == "clear_finished") {
      EXPECT_EQ(json::parse(*removed), 1);
    }

    EXPECT_FALSE(entry(id)) << c.command;
    EXPECT_FALSE(e->task.get().has_value()) << c.command;
    EXPECT_EQ(read_file(e->dest_path), content) << c.command;
    EXPECT_FALSE(fs::exists(sidecar_path(e->dest_path))) << c.command;
    EXPECT_FALSE(fs::exists(e->record_path)) << c.command;
  }
}

}  // namespace
}  // namespace tdm
