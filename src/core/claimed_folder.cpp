#include "core/claimed_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/utf8.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

fs::path descriptor_path(int fd) {
  return fs::path("/proc/self/fd") / std::to_string(fd);
}

// The folder a descriptor names, as the kernel tells it; a deleted one ends in " (deleted)",
// and so is never taken for the path it had.
std::string named_folder(int fd) {
  std::error_code ec;
  fs::path target = fs::read_symlink(descriptor_path(fd), ec);
  return ec ? std::string() : target.native();
}

// One descriptor per folder, for as long as any step holds it: the runs under way in one folder
// share one. The lock is held only for the lookups; nothing else is taken under it.
class Registry {
 public:
  std::shared_ptr<ClaimedFolder> find(const std::string& real) {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(real);
    return it == folders_.end() ? nullptr : it->second.lock();
  }
  void keep(const std::string& real, const std::shared_ptr<ClaimedFolder>& folder) {
    std::lock_guard lock(mutex_);
    folders_.insert_or_assign(real, folder);
    if (folders_.size() < prune_at_) return;
    std::erase_if(folders_, [](const auto& item) { return item.second.expired(); });
    prune_at_ = std::max<std::size_t>(64, folders_.size() * 2);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<ClaimedFolder>> folders_;
  std::size_t prune_at_ = 64;
};

Registry& registry() {
  static Registry* shared = new Registry();  // outlives every holder, also at exit
  return *shared;
}

}  // namespace

ClaimedFolder::ClaimedFolder(UniqueFd fd, fs::path real, dev_t device, ino_t inode)
    : fd_(std::move(fd)), real_(std::move(real)), device_(device), inode_(inode) {}

Result<std::shared_ptr<ClaimedFolder>> ClaimedFolder::open(const fs::path& real) {
  const fs::path normal = real.lexically_normal();
  if (std::shared_ptr<ClaimedFolder> held = registry().find(normal.native())) {
    if (held->still_at_real()) return held;
  }
  auto refused = [&](int error) {
    return make_error("no se pudo abrir la carpeta de destino " + path_text(normal) + ": " +
                      errno_text(error));
  };
  // O_NOFOLLOW: a link at the folder's own name is refused, not followed.
  int raw;
  do {
    raw = ::open(normal.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) return refused(errno);
  // A link on the way to it (one of its parents re-pointed since the claim) leads to another
  // folder than the one claimed.
  if (named_folder(fd.get()) != normal.native()) return refused(ELOOP);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(errno);
  std::shared_ptr<ClaimedFolder> folder(
      new ClaimedFolder(std::move(fd), normal, st.st_dev, st.st_ino));
  registry().keep(normal.native(), folder);
  return folder;
}

fs::path ClaimedFolder::file(const fs::path& name) const {
  return descriptor_path(fd_.get()) / name;
}

bool ClaimedFolder::is_at(const fs::path& folder) const {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

bool ClaimedFolder::still_at_real() const {
  return named_folder(fd_.get()) == real_.native();
}

ClaimedFolder::Place ClaimedFolder::place_now() const {
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string named = named_folder(fd_.get());
  if (named == real_.native()) return {};
  if (named.empty() || named.ends_with(kDeleted)) return {Place::Kind::deleted, {}};
  // Only a path that leads to this very folder is where it moved to.
  if (!is_at(named)) return {Place::Kind::unreachable, {}};
  return {Place::Kind::moved, fs::path(named)};
}

std::optional<std::string> ClaimedFolder::write_refusal() const {
  // Through the descriptor, so the answer is about this very folder; the rights the writes run
  // with (the effective ones) and a read-only file system both count.
  if (::faccessat(AT_FDCWD, descriptor_path(fd_.get()).c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
    return std::nullopt;
  }
  return errno_text(errno);
}

}  // namespace tdm
