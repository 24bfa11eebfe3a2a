// Child processes for real test peers: started on free ports, stopped when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tdm::test {

// The full path of a program on PATH (also /usr/sbin and /sbin); fails the test with a clear
// message when it is missing.
std::string require_program(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// Waits until something accepts connections on host:port.
bool wait_for_port(const std::string& host, std::uint16_t port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs a command to its end; returns its exit status (-1 when it could not run). Output goes to
// `log` when given.
int run_command(const std::vector<std::string>& argv, const std::filesystem::path& log = {});

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts `argv` with stdout and stderr appended to `log`.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  // Sends `signal` and waits for the end (SIGKILL after two seconds). Returns the wait status.
  int stop(int signal = 15);
  // Waits for the end; returns the wait status.
  int wait();

 private:
  pid_t pid_ = -1;
};

}  // namespace tdm::test
