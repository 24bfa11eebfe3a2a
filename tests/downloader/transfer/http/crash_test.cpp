// Crash safety: a child downloading in segments is killed with SIGKILL at random moments and
// started again on the same destination; the final file must always be the source, byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <random>
#include <thread>

#include "downloader/transfer/file_digest.h"
#include "support/http/fault_server.h"
#include "support/peers/process.h"
#include "support/temp_dir.h"

namespace tdm {
namespace {

TEST(CrashSafety, KilledSegmentedDownloadsEndWithTheSourcesDigest) {
  const std::string source = test::pattern_bytes(24 << 20, 41);
  test::TempDir root;
  test::write_file(root / "src.bin", source);
  const auto expected = sha256_file(root / "src.bin");
  ASSERT_TRUE(expected.has_value());
  // Each answer is held to 1.5 MB/s, so a whole run lasts about four seconds and kills land in
  // every phase: before the probe, in the middle of segments, during the merge.
  test::HttpFaultServer server;
  server.put("/src.bin", source, "\"v1\"");
  server.set_faults([](const test::HttpRequestInfo&) {
    test::HttpFault fault;
    fault.rate_bps = 1'500'000;
    return fault;
  });
  const std::string url = server.url("/src.bin");

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(30, 1200);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir dir;
    const auto dest = dir / "src.bin";
    const std::vector<std::string> argv = {TDM_HTTP_CRASH_CHILD, url, dest.string(), "8", "4"};
    int kills = 0;
    for (int attempt = 0; attempt < 40; ++attempt) {
      test::ChildProcess child(argv, dir / "child.log");
      if (kills < 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        int status = child.stop(SIGKILL);
        if (WIFSIGNALED(status)) {
          ++kills;
          continue;
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << test::read_file(dir / "child.log");
        break;  // it finished before the kill
      }
      int status = child.wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << test::read_file(dir / "child.log");
      break;
    }
    EXPECT_EQ(sha256_file(dest), expected) << "after " << kills << " kills";
    EXPECT_GE(kills, 2) << "the runs ended before they could be killed";
  }
}

}  // namespace
}  // namespace tdm
