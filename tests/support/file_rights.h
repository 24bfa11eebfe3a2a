// Folder permissions that hold for a test running as root: root passes over them by its
// capabilities, so a test that needs a folder it cannot write to gives those up for a while.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tdm::test {

// While it lives, the calling thread, and every thread it starts meanwhile (a download's runner,
// its workers), is held to file permissions as any user is: the capabilities that pass over them
// leave the effective set (they stay permitted, and come back at the end for this thread).
class HeldToFilePermissions {
 public:
  HeldToFilePermissions() {
    if (!get(data_)) return;
    __user_cap_data_struct held[2] = {data_[0], data_[1]};
    held[0].effective &= ~(bit(CAP_DAC_OVERRIDE) | bit(CAP_DAC_READ_SEARCH) | bit(CAP_FOWNER));
    changed_ = set(held);
  }
  ~HeldToFilePermissions() {
    if (changed_) set(data_);
  }
  HeldToFilePermissions(const HeldToFilePermissions&) = delete;
  HeldToFilePermissions& operator=(const HeldToFilePermissions&) = delete;

 private:
  static unsigned bit(int capability) { return 1u << capability; }
  static bool get(__user_cap_data_struct* data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
  }
  static bool set(__user_cap_data_struct* data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
  }

  __user_cap_data_struct data_[2] = {};
  bool changed_ = false;
};

}  // namespace tdm::test
