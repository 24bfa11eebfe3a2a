/*
 * Creates, enters and removes network namespaces by running the ip tool through a shell. Each
 * command's exit status is checked, and a failure becomes an exception carrying the output.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

namespace tdm::test {

void shell(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // The exit status is known only after the output has been read to its end and the pipe closed.
  if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed: " + output);
}

bool can_make_namespaces() {
  if (::geteuid() != 0) return false;
  return ::access("/usr/sbin/ip", X_OK) == 0 || ::access("/sbin/ip", X_OK) == 0 ||
         ::access("/usr/bin/ip", X_OK) == 0;
}

NetNamespace::NetNamespace(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart and the counter keeps objects within one
  // process apart, as in tdm-a-42-0 and tdm-a-42-1.
  name_ = "tdm-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  shell("ip netns add " + name_);
  ip("link set lo up");
}

NetNamespace::~NetNamespace() {
  try {
    // An exception must not leave a destructor, so a failed removal is ignored.
    shell("ip netns del " + name_);
  } catch (...) {
  }
}

void NetNamespace::ip(const std::string& args) const {
  shell("ip -n " + name_ + " " + args);
}

void NetNamespace::run(const std::function<void()>& body) const {
  std::exception_ptr error;
  // setns moves only the calling thread, so a separate one enters the namespace and the caller
  // stays where it was.
  std::thread worker([&] {
    try {
      const std::string path = "/var/run/netns/" + name_;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        throw std::runtime_error("cannot enter namespace " + name_);
      }
      ::close(fd);
      body();
    } catch (...) {
      // An exception leaving a thread would terminate the process; it is carried over and rethrown
      // after the join.
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace tdm::test
