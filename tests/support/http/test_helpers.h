// Shorthands shared by the HTTP engine tests.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cancel_token.h"
#include "downloader/model/transfer_outcome.h"
#include "downloader/model/transfer_progress.h"
#include "downloader/transfer/http/source.h"
#include "downloader/transfer/speed_limiter.h"
#include "support/http/fault_server.h"
#include "support/temp_dir.h"

namespace tdm::test {

// One source without an interface, through a client built the program's way.
HttpSources direct_sources();
// The same with a connection idle limit short enough for a test to reach.
HttpSources impatient_sources(std::chrono::milliseconds idle_limit);

// "Done", "Interrupted" or "Failed: <message>", for readable assertions.
std::string describe(const TransferOutcome& outcome);

// Whether a file's bytes are the expected ones; on a mismatch, the sizes and the first offset
// that differs (not megabytes of both).
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

// Gives `path` the modification time `when`: the date a server names its version by.
void set_file_date(const std::filesystem::path& path, std::time_t when);

// Replaces a served file the way an upload tool does (a new file renamed over the old one),
// with a later modification time so that its validators change even at the same size.
void replace_served_file(const std::filesystem::path& path, const std::string& bytes);

// Another program's change to a file that a download is writing.
struct FileChange {
  const char* name;
  std::function<void(const std::filesystem::path&)> apply;
};
// The file cut by one byte, and cut to half its size.
std::vector<FileChange> file_cuts();

// Runs `body` on a thread and fails the test when it has not returned within `deadline`
// (the thread is then left running; the process ends with the test binary).
void within(std::chrono::milliseconds deadline, const std::string& what,
            std::function<void()> body);

// What every engine test needs: our fault server, a destination in a fresh folder, one direct
// source, the run's token and counters, and no speed limit.
class HttpTransferTest : public ::testing::Test {
 protected:
  HttpFaultServer server;
  TempDir dir;
  std::filesystem::path dest = dir / "file.bin";
  HttpSources sources = direct_sources();
  CancelToken cancel;
  TransferProgress progress;
  std::shared_ptr<SpeedLimiter> limiter = SpeedLimiter::create(0);
};

}  // namespace tdm::test
