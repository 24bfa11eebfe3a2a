/*
 * Builds the source lists, file edits, comparison and deadline guard that the HTTP engine tests
 * share. A client that cannot be created becomes an exception at once, so a test never starts with
 * an unusable source. The file edits differ in kind: replace_served_file puts a new file under the
 * old name, while the file_cuts changes shorten the existing file in place.
 */
#include "support/http/test_helpers.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <ctime>

#include <future>
#include <thread>

#include "downloader/transfer/http/client_factory.h"

namespace tdm::test {

HttpSources direct_sources() {
  auto client = build_client(std::nullopt, std::nullopt);
  if (!client) throw std::runtime_error(client.error());
  return {HttpSource{std::nullopt, *client}};
}

HttpSources impatient_sources(std::chrono::milliseconds idle_limit) {
  HttpClientOptions options;
  options.idle_limit = idle_limit;
  auto client = HttpClient::create(std::move(options));
  if (!client) throw std::runtime_error(client.error());
  return {HttpSource{std::nullopt, *client}};
}

std::string describe(const TransferOutcome& outcome) {
  switch (outcome.kind) {
    case TransferOutcome::Kind::Done:
      return "Done";
    case TransferOutcome::Kind::Interrupted:
      return "Interrupted";
    case TransferOutcome::Kind::Failed:
      return "Failed: " + outcome.message;
  }
  return "?";
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // When one string is a prefix of the other, the offset is the shorter length: "abc" against
  // "abcd" reports 3.
  return ::testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size()
         << " were expected; the first difference is at offset " << at;
}

void set_file_date(const std::filesystem::path& path, std::time_t when) {
  struct utimbuf times = {when, when};
  ::utime(path.c_str(), &times);
}

void replace_served_file(const std::filesystem::path& path, const std::string& bytes) {
  const std::filesystem::path fresh = path.string() + ".new";
  write_file(fresh, bytes);
  // The date is set before the rename, so whoever opens the path finds either the old file or the
  // complete new one with its final date. The 100 seconds ahead keep it apart from a file written
  // within the same second.
  set_file_date(fresh, ::time(nullptr) + 100);
  std::filesystem::rename(fresh, path);
}

std::vector<FileChange> file_cuts() {
  auto cut_to = [](const std::filesystem::path& path, std::uintmax_t size) {
    std::filesystem::resize_file(path, size);
  };
  // Both cuts need a file that is not empty; 5 bytes become 4 with the first and 2 with the
  // second.
  return {
      {"cut by one byte",
       [cut_to](const auto& path) { cut_to(path, std::filesystem::file_size(path) - 1); }},
      {"cut to half",
       [cut_to](const auto& path) { cut_to(path, std::filesystem::file_size(path) / 2); }},
  };
}

void within(std::chrono::milliseconds deadline, const std::string& what,
            std::function<void()> body) {
  // The thread's lambda shares ownership of the task, so the task stays alive however long the
  // detached thread runs.
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(body));
  std::future<void> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "still running after " << deadline.count() << " ms: " << what;
    // Leaves without unwinding, because the stuck body may still use objects on the caller's
    // stack.
    std::_Exit(1);
  }
  // Rethrows on the test's thread whatever the body threw.
  done.get();
}

}  // namespace tdm::test
