/*
 * Checks that a data folder has one holder at a time, that acquiring creates the folder without
 * leaving files in it, and that failure is told apart from a lock held elsewhere. The lock lives
 * as long as its `DataFolderLock` object, so scopes decide when it is released.
 */
#include "app/data_folder_lock.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tdm {
namespace {

using test::TempDir;
using test::write_file;

using Outcome = DataFolderLock::Outcome;

TEST(DataFolderLock, OneHolderPerFolderUntilItLetsGo) {
  TempDir home;
  const std::filesystem::path folder = home.path() / ".tovrin-downloads";
  {
    DataFolderLock first = DataFolderLock::acquire(folder);
    ASSERT_EQ(first.outcome(), Outcome::acquired) << first.error();
    // A second open of the folder is what a second process would hold.
    EXPECT_EQ(DataFolderLock::acquire(folder).outcome(), Outcome::held_elsewhere);
    // Another folder is free while the first is held, so the lock is per folder.
    EXPECT_EQ(DataFolderLock::acquire(home.path() / "other").outcome(), Outcome::acquired);
  }
  // `first` was destroyed with the block above, which let the folder go.
  EXPECT_EQ(DataFolderLock::acquire(folder).outcome(), Outcome::acquired);
}

TEST(DataFolderLock, CreatesTheFolderAndNothingInIt) {
  TempDir home;
  const std::filesystem::path folder = home.path() / ".tovrin-downloads";
  DataFolderLock lock = DataFolderLock::acquire(folder);
  ASSERT_EQ(lock.outcome(), Outcome::acquired);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(DataFolderLock, AFolderThatCannotBeMadeIsAFailureWithItsReason) {
  TempDir home;
  // A regular file used as the parent makes creating the folder impossible, even for root.
  write_file(home.path() / "file", "x");
  DataFolderLock lock = DataFolderLock::acquire(home.path() / "file" / ".tovrin-downloads");
  EXPECT_EQ(lock.outcome(), Outcome::failed);
  EXPECT_FALSE(lock.error().empty());
}

}  // namespace
}  // namespace tdm
