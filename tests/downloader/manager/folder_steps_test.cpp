// A download's folder under its runs: moved, deleted or made read-only while the download works
// there, its run says what became of the folder, never ends "completed" where its file is not, and
// the download is listed again after a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "downloader/manager/download_controls.h"
#include "downloader/manager/restore.h"
#include "downloader/manager/startup.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/persisted_download.h"
#include "support/command_fixture.h"
#include "support/file_rights.h"
#include "support/http/fault_server.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kSize = 8 * 1024 * kKiB;
constexpr std::size_t kPausedAt = 512 * kKiB;

class FolderStepsTest : public test::CommandTableTest {
 protected:
  FolderStepsTest() : content(test::pattern_bytes(kSize, 5)) {
    server.put("/f.bin", content, "\"v1\"");
  }

  std::string start(const fs::path& folder, std::uint64_t segments,
                    std::optional<std::string> expected_sha256 = std::nullopt) {
    json meta = {
        {"url", server.url("/f.bin")}, {"dest_dir", folder.string()}, {"segments", segments}};
    if (expected_sha256) meta["expected_sha256"] = *expected_sha256;
    return ok("start_download", {{"meta", meta}}).get<std::string>();
  }

  // Every answer stops after its first bytes until `go_on`.
  void pause_every_answer() {
    server.set_faults([](const test::HttpRequestInfo&) {
      test::HttpFault fault;
      fault.pause_after = kPausedAt;
      return fault;
    });
  }
  // Lets the run go on until it stops running: an answer that chose its pause just before the
  // faults changed may reach it after a release, so the release is repeated.
  void go_on(const std::string& id) {
    server.set_faults([](const test::HttpRequestInfo&) { return test::HttpFault(); });
    test::wait_for(
        [&] {
          server.release_stalls();
          return state_of(id) != "running";
        },
        20s);
  }

  void wait_for_bytes(const std::string& id) {
    auto e = entry(id);
    ASSERT_TRUE(e);
    ASSERT_TRUE(test::wait_for([&] { return e->progress->received.load() >= kPausedAt; }, 20s))
        << "no bytes came";
  }

  // Whether a manager started again on the same home lists the download.
  bool listed_after_restart(const std::string& id) {
    std::shared_ptr<DownloadManager> again = start_manager(home.path());
    restore_and_auto_resume(sink, again);
    restore_sidecars(sink, again);
    return again->downloads.lock()->count(id) == 1;
  }

  test::HttpFaultServer server;
  std::string content;
};

// The folder is renamed or deleted while the body comes: the run goes on in the folder it holds,
// then fails saying where the folder went (its files are there) or that it is gone, keeps its
// record file, and is listed after a restart. One stream and segmented alike.
TEST_F(FolderStepsTest, AFolderMovedOrDeletedDuringARunNeverEndsCompleted) {
  struct Case {
    const char* what;
    std::uint64_t segments;
    bool deleted;
  };
  const Case cases[] = {{"one stream, renamed", 1, false},
                        {"segmented, renamed", 4, false},
                        {"one stream, deleted", 1, true},
                        {"segmented, deleted", 4, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pause_every_answer();
    const fs::path folder = home / ("D" + std::to_string(n));
    const fs::path renamed = home / ("D" + std::to_string(n++) + "-renamed");
    const std::string id = start(folder, c.segments);
    wait_for_bytes(id);
    if (c.deleted) {
      fs::remove_all(folder);
    } else {
      fs::rename(folder, renamed);
    }
    go_on(id);
    expect_state(id, "failed");
    expect_idle(id);
    auto e = entry(id);
    ASSERT_TRUE(e);
    const std::string error = e->error.get().value_or("");
    const std::string said =
        c.deleted ? "la carpeta de destino " + folder.string() + " se eliminó durante la descarga"
                  : "la carpeta de destino " + folder.string() + " se movió a " + renamed.string() +
                        " durante la descarga";
    EXPECT_EQ(error.rfind(said, 0), 0u) << error;
    EXPECT_EQ(error.find("/proc/"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(e->dest_path));
    if (!c.deleted) {
      // The bytes are where the folder went, under their own names.
      EXPECT_TRUE(fs::exists(renamed / "f.bin") || fs::exists(renamed / "f.bin.part0"));
    }
    EXPECT_TRUE(fs::exists(e->record_path));
    EXPECT_TRUE(listed_after_restart(id));
  }
}

// A paused one-stream download whose folder was made read-only, resumed: its file takes the rest
// (it is written in place), but no sidecar can be written beside it. It ends complete with an error
// that names the folder, why and what to do (after the words of a digest that did not match, when
// one did not), and keeps a record file that says it is finished: after a restart it is listed as
// such with its digest (never paused), a cancel leaves its file, and once the folder takes writes
// again the next start writes its sidecar and the record goes.
TEST_F(FolderStepsTest, ADownloadFinishingInAReadOnlyFolderStaysFinishedThroughRestarts) {
  struct Case {
    const char* what;
    std::optional<std::string> expected_sha256;
  };
  const Case cases[] = {{"no expected digest", std::nullopt},
                        {"a digest that does not match", std::string(64, '0')}};
  test::HeldToFilePermissions as_a_user;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pause_every_answer();
    const fs::path folder = home / (std::string("D ") + c.what);
    const std::string id = start(folder, 1, c.expected_sha256);
    wait_for_bytes(id);
    ok("pause_download", {{"id", id}});
    go_on(id);
    expect_state(id, "paused");
    expect_idle(id);
    fs::permissions(folder,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

    ok("resume_download", {{"id", id}});
    const DownloadState finished =
        c.expected_sha256 ? DownloadState::failed : DownloadState::completed;
    expect_state(id, c.expected_sha256 ? "failed" : "completed");
    expect_idle(id);
    auto e = entry(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(read_file(e->dest_path), content);
    const std::optional<std::string> digest = e->sha256.get();
    ASSERT_TRUE(digest);
    const std::string kept =
        " registro no se pudo guardar en la carpeta " + folder.string() +
        " (Permission denied); permite escribir en ella o libera espacio, y se guardará al volver "
        "a abrir el programa o al recalcular el hash. La descarga sigue en la lista como terminada";
    const std::string kept_text =
        c.expected_sha256
            ? "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo " +
                  *digest + ", se esperaba " + *c.expected_sha256 + ". Además, su" + kept
            : "el archivo está completo, pero su" + kept;
    EXPECT_EQ(e->error.get().value_or(""), kept_text);
    EXPECT_TRUE(fs::exists(e->record_path));

    for (int restart = 1; restart <= 2; ++restart) {
      SCOPED_TRACE("restart " + std::to_string(restart));
      std::shared_ptr<DownloadManager> again = start_manager(home.path());
      restore_and_auto_resume(sink, again, {.poll = std::chrono::milliseconds(20), .log = nullptr});
      restore_sidecars(sink, again, nullptr);
      ASSERT_EQ(again->downloads.lock()->count(id), 1u);
      std::shared_ptr<DownloadEntry> back = again->downloads.lock()->at(id);
      EXPECT_EQ(back->state.get(), finished);
      EXPECT_EQ(back->sha256.get(), digest);
      EXPECT_TRUE(back->completed_at.get());
      EXPECT_EQ(back->progress->received.load(), content.size());
      EXPECT_EQ(back->error.get().value_or(""), kept_text);
      if (!c.expected_sha256) EXPECT_FALSE(cancel_download(*again, id));
      EXPECT_EQ(read_file(e->dest_path), content);
      EXPECT_TRUE(fs::exists(e->record_path));
    }

    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
    std::shared_ptr<DownloadManager> writable = start_manager(home.path());
    restore_and_auto_resume(sink, writable,
                            {.poll = std::chrono::milliseconds(20), .log = nullptr});
    ASSERT_EQ(writable->downloads.lock()->count(id), 1u);
    std::shared_ptr<DownloadEntry> settled = writable->downloads.lock()->at(id);
    EXPECT_EQ(settled->state.get(), finished);
    EXPECT_FALSE(fs::exists(e->record_path));
    Result<PersistedDownload> sidecar =
        persisted_download_from_json(read_file(sidecar_path(e->dest_path)));
    ASSERT_TRUE(sidecar) << sidecar.error();
    EXPECT_EQ(sidecar->state, c.expected_sha256 ? "failed" : "completed");
    EXPECT_EQ(sidecar->sha256, digest);
  }
}

// A run in a folder it cannot write to fails naming that folder and why, not a file of its own.
TEST_F(FolderStepsTest, AReadOnlyFolderIsNamedInTheFailure) {
  test::HeldToFilePermissions as_a_user;
  for (const std::uint64_t segments : {1, 4}) {
    SCOPED_TRACE(segments);
    const fs::path folder = home / ("R" + std::to_string(segments));
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string id = start(folder, segments);
    expect_state(id, "failed");
    expect_idle(id);
    EXPECT_EQ(entry(id)->error.get().value_or(""),
              "no se puede escribir en la carpeta de destino " + folder.string() +
                  " (Permission denied); permite escribir en ella y reanuda la descarga");
    fs::permissions(folder, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace tdm
