// Network namespaces made by a test (root only): created with unique names, removed with the
// object, also when the test fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tdm::test {

class NetNamespace {
 public:
  // `tag` becomes part of the unique name.
  explicit NetNamespace(const std::string& tag);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // Runs `ip -n NAME ARGS...`; throws with the command's output when it fails.
  void ip(const std::string& args) const;
  // Runs `body` on a thread inside the namespace (threads it starts stay there) and waits.
  void run(const std::function<void()>& body) const;

 private:
  std::string name_;
};

// True when namespaces can be made here (root and a working `ip netns`).
bool can_make_namespaces();

// Runs a shell command line; throws with its output when it fails.
void shell(const std::string& command);

}  // namespace tdm::test
