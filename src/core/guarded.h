// A value that is only reached through its own lock: the compiler keeps every access honest.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tdm {

template <typename T, typename Lock>
class LockedRef {
 public:
  LockedRef(T& value, Lock lock) : value_(&value), lock_(std::move(lock)) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_;
  Lock lock_;
};

// Behind a mutex (the asynchronous mutex of the design; a blocking acquisition everywhere).
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  LockedRef<T, std::unique_lock<std::mutex>> lock() {
    return {value_, std::unique_lock<std::mutex>(mutex_)};
  }
  // A copy taken under the lock.
  T get() const {
    std::lock_guard guard(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Behind a read-write lock.
template <typename T>
class SharedGuarded {
 public:
  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}

  LockedRef<const T, std::shared_lock<std::shared_mutex>> read() {
    return {value_, std::shared_lock<std::shared_mutex>(mutex_)};
  }
  LockedRef<T, std::unique_lock<std::shared_mutex>> write() {
    return {value_, std::unique_lock<std::shared_mutex>(mutex_)};
  }
  T get() {
    std::shared_lock guard(mutex_);
    return value_;
  }

 private:
  std::shared_mutex mutex_;
  T value_{};
};

}  // namespace tdm
