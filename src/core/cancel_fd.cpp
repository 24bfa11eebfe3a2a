#include "core/cancel_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tdm {

CancelFd::CancelFd(const CancelToken& token) : event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_.valid()) return;
  const int fd = event_.get();
  callback_ = std::make_unique<CancelCallback>(token, [fd] {
    const std::uint64_t one = 1;
    // Never read back: once fired, the descriptor stays readable.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
}

}  // namespace tdm
