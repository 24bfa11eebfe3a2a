// One-shot cancellation signal shared by every copy: firing one copy fires them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tdm {

class CancelToken {
 public:
  using CallbackId = std::uint64_t;

  CancelToken();

  // Fires the token; runs every registered callback once, on this thread. Later calls do nothing.
  void fire() const;
  bool fired() const;

  // Waits up to `timeout`; returns true as soon as the token is fired.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  void wait() const;

  // Runs `callback` when the token fires (at once, on this thread, when it already has).
  // The returned id removes it again; removal waits for a callback that is running right now.
  CallbackId on_fire(std::function<void()> callback) const;
  void remove_callback(CallbackId id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Registers a callback for the lifetime of a scope.
class CancelCallback {
 public:
  CancelCallback(const CancelToken& token, std::function<void()> callback)
      : token_(token), id_(token.on_fire(std::move(callback))) {}
  ~CancelCallback() { token_.remove_callback(id_); }
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  CancelToken token_;
  CancelToken::CallbackId id_;
};

}  // namespace tdm
