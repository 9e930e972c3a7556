#pragma once
// Counts callback calls and remembers the threads they ran on, for hotkey
// tests to wait on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace qm_test {

class PressCounter {
 public:
  void hit() {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // True once at least `n` calls have happened; waits generously for them.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return threads_.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread::id> threads_;
};

}  // namespace qm_test
