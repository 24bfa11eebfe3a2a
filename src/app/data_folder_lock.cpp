#include "app/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace tdm {

DataFolderLock DataFolderLock::acquire(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return {Outcome::failed, UniqueFd(), ec.message()};
  UniqueFd fd = open_file(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return {Outcome::failed, UniqueFd(), errno_text(errno)};
  // The lock belongs to this open descriptor; the kernel drops it when the process ends,
  // however it ends.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return {Outcome::acquired, std::move(fd), {}};
  if (errno == EWOULDBLOCK) return {Outcome::held_elsewhere, UniqueFd(), {}};
  return {Outcome::failed, UniqueFd(), errno_text(errno)};
}

}  // namespace tdm
