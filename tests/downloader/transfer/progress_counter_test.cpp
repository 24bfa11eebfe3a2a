/*
 * Drives a ProgressCounter against a bare TransferProgress and checks the three places its bytes
 * land: the total in `received`, one slot of `seg_progress` and the tally of its interface. The
 * steps of the first test build on one another's totals, so their order matters.
 */
#include "downloader/transfer/progress_counter.h"

#include <gtest/gtest.h>

namespace tdm {
namespace {

TEST(ProgressCounter, CreditsRewindsAndResetsOneStreamsCounters) {
  TransferProgress progress;
  progress.seg_progress.set({10, 20, 30});
  ProgressCounter second(progress, 1, "eth0");
  second.credit(5);
  EXPECT_EQ(progress.received.load(), 5u);
  EXPECT_EQ(progress.seg_progress.get(), (std::vector<std::uint64_t>{10, 25, 30}));
  EXPECT_EQ(progress.iface_bytes.get().at("eth0"), 5u);

  // Nothing goes below 0, and a rewind takes nothing from the interface.
  second.rewind(100);
  // The rewind of 100 is more than the 5 bytes received and the 25 in slot 1; each count stops at
  // 0 separately, where unsigned subtraction would wrap.
  EXPECT_EQ(progress.received.load(), 0u);
  EXPECT_EQ(progress.seg_progress.get(), (std::vector<std::uint64_t>{10, 0, 30}));
  EXPECT_EQ(progress.iface_bytes.get().at("eth0"), 5u);

  second.reset(7);
  EXPECT_EQ(progress.received.load(), 7u);
  EXPECT_EQ(progress.seg_progress.get(), (std::vector<std::uint64_t>{10, 7, 30}));

  // A stream whose segment has no counter still counts in `received`.
  ProgressCounter(progress, 9).credit(3);
  EXPECT_EQ(progress.received.load(), 10u);
  EXPECT_EQ(progress.seg_progress.get(), (std::vector<std::uint64_t>{10, 7, 30}));
}

TEST(ProgressCounter, AResumeRefetchesTheLastMebibyte) {
  EXPECT_EQ(rewound_start(5 * kResumeRewind), 4 * kResumeRewind);
  EXPECT_EQ(rewound_start(kResumeRewind), 0u);
  // 700 KiB is less than one rewind, so the part starts over from 0.
  EXPECT_EQ(rewound_start(700 * 1024), 0u);
  EXPECT_EQ(rewound_start(0), 0u);
}

}  // namespace
}  // namespace tdm
