#pragma once

#include <boost/container/devector.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/polled.h"

namespace qv {

/// How SendOrPark dealt with a value.
enum class SendResult { kSent, kParked, kClosed };

/// A bounded queue between tasks, usable by threads that block and by code that must not.
///
/// Blocking side: Send waits while the queue is full, Receive while it is empty. Non-blocking
/// side: SendOrPark leaves a value that does not fit with the queue, to be taken in as soon as
/// there is room (the sender is told then); Poll takes without waiting; WhenReadable asks to be
/// called when Poll has something to give. Values enter in the order they were sent, parked
/// ones before later senders. Close releases everyone: later and parked sends fail, receivers
/// drain what is queued. Callbacks run outside the lock, on whichever thread made them due.
///
/// With capacity 0 nothing is buffered: Send returns only once a receiver has taken the value,
/// and a value whose sender gave up (stop, Close) is withdrawn, never received later.
template <typename T>
class Channel {
 public:
  using Wakeup = std::function<void()>;
  using Delivered = std::function<void(bool delivered)>;

  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Waits for room (capacity 0: for a receiver to take the value). False when the channel is
  /// closed or `stop` is requested first.
  bool Send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return closed_ || HasRoomLocked(); })) return false;
    if (closed_) return false;
    if (capacity_ > 0) return PushLocked(std::move(value), lock);
    const std::uint64_t ticket = ++offered_;
    PushLocked(std::move(value), lock);
    lock.lock();
    changed_.wait(lock, stop, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Still the only queued value: nothing else gets in while an offer stands.
    items_.pop_back();
    AdmitParkedLocked(lock);
    return false;
  }

  /// Sends only if there is room right now (capacity 0: a receiver is waiting and nothing else
  /// is offered).
  bool TrySend(T value) {
    std::unique_lock lock(mutex_);
    if (closed_ || !HasRoomLocked() || (capacity_ == 0 && receivers_ == 0)) return false;
    if (capacity_ == 0) ++offered_;
    return PushLocked(std::move(value), lock);
  }

  /// Sends at once when there is room; otherwise parks the value and calls `done(true)` once
  /// it is queued, or `done(false)` if the channel closes first. `done` is only made into a
  /// callback when the value has to wait.
  template <typename Done>
  SendResult SendOrPark(T value, Done&& done) {
    std::unique_lock lock(mutex_);
    if (closed_) return SendResult::kClosed;
    if (HasRoomLocked()) {
      PushLocked(std::move(value), lock);
      return SendResult::kSent;
    }
    parked_.push_back(Parked{std::move(value), Delivered(std::forward<Done>(done))});
    return SendResult::kParked;
  }

  /// Waits for a value. Empty when the channel is closed and drained, or `stop` is requested.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    ++receivers_;
    bool ready = changed_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    --receivers_;
    if (!ready) return std::nullopt;
    return PopLocked(lock);
  }

  std::optional<T> TryReceive() {
    std::unique_lock lock(mutex_);
    return PopLocked(lock);
  }

  /// Takes a value without waiting; Ended once the channel is closed and drained.
  Polled<T> Poll() {
    std::unique_lock lock(mutex_);
    if (auto value = PopLocked(lock)) return Polled<T>::Value(std::move(*value));
    return closed_ ? Polled<T>::Ended() : Polled<T>::NotYet();
  }

  /// Calls `ready` once when a value is queued or the channel closes: at once when that is so
  /// already. One receiver waits at a time; a later call replaces an earlier one.
  void WhenReadable(Wakeup ready) {
    std::unique_lock lock(mutex_);
    if (closed_ || !items_.empty()) {
      lock.unlock();
      ready();
      return;
    }
    readable_ = std::move(ready);
  }

  void Close() {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    Queue<Parked> parked = std::move(parked_);
    Wakeup ready = std::exchange(readable_, nullptr);
    changed_.notify_all();
    lock.unlock();
    for (auto& p : parked) p.done(false);
    if (ready) ready();
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  /// Values queued, not counting parked ones.
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  struct Parked {
    T value;
    Delivered done;
  };

  // An unbuffered channel holds one offer at a time.
  bool HasRoomLocked() const {
    return items_.size() < (capacity_ == 0 ? 1 : capacity_) && parked_.empty();
  }

  // Queues the value and wakes whoever waits to read; unlocks.
  bool PushLocked(T value, std::unique_lock<std::mutex>& lock) {
    items_.push_back(std::move(value));
    changed_.notify_all();
    Wakeup ready = std::exchange(readable_, nullptr);
    lock.unlock();
    if (ready) ready();
    return true;
  }

  // Takes the oldest value; the first parked value moves into the room it leaves. Unlocks.
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    AdmitParkedLocked(lock);
    return value;
  }

  // Moves the first parked value into the room just made, and tells everyone. Unlocks.
  void AdmitParkedLocked(std::unique_lock<std::mutex>& lock) {
    Delivered done;
    if (!parked_.empty() && !closed_) {
      items_.push_back(std::move(parked_.front().value));
      done = std::move(parked_.front().done);
      parked_.pop_front();
    }
    changed_.notify_all();
    lock.unlock();
    if (done) done(true);
  }

  // Allocates nothing until the first value: a subscriber waits with an empty queue, and there
  // can be many thousands of them.
  template <typename V>
  using Queue = boost::container::devector<V>;

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable_any changed_;
  Queue<T> items_;
  Queue<Parked> parked_;
  Wakeup readable_;
  bool closed_ = false;
  // Capacity 0: values offered and taken so far (a sender waits until its own was taken), and
  // receivers waiting now.
  std::uint64_t offered_ = 0;
  std::uint64_t taken_ = 0;
  std::size_t receivers_ = 0;
};

}  // namespace qv
