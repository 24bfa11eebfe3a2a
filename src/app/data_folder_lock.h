// One process per data folder: an exclusive advisory lock on the folder itself, held for as long
// as the lock object lives (the program keeps it for its whole life). Locking the folder, not a
// file in it, leaves the folder's contents as they were.
#pragma once

#include <filesystem>
#include <string>

#include "core/file_util.h"

namespace tdm {

class DataFolderLock {
 public:
  enum class Outcome { acquired, held_elsewhere, failed };

  // Creates the folder when it is missing, then tries the lock without waiting.
  static DataFolderLock acquire(const std::filesystem::path& folder);

  Outcome outcome() const { return outcome_; }
  // Why the lock could not be tried (outcome `failed`).
  const std::string& error() const { return error_; }

 private:
  DataFolderLock(Outcome outcome, UniqueFd fd, std::string error)
      : outcome_(outcome), fd_(std::move(fd)), error_(std::move(error)) {}

  Outcome outcome_;
  UniqueFd fd_;
  std::string error_;
};

}  // namespace tdm
