// A descriptor that becomes readable when a CancelToken fires, so that a poll on a socket can
// wait for data and for the token together.
#pragma once

#include <memory>

#include "core/cancel_token.h"
#include "core/file_util.h"

namespace tdm {

class CancelFd {
 public:
  explicit CancelFd(const CancelToken& token);
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;

  // -1 when no descriptor could be made; waits then notice the token only between reads.
  int fd() const { return event_.get(); }

 private:
  UniqueFd event_;
  // Declared last so that it is removed (and any running callback finished) before the
  // descriptor closes.
  std::unique_ptr<CancelCallback> callback_;
};

}  // namespace tdm
