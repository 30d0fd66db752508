#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace qv::http {

/// Websocket output queued for the clients and not sent yet, across every connection. A
/// connection that brings the total over the bound makes the one holding the most give way:
/// an open one is closed as too slow (its queue dropped, the message being written finished
/// if its reader takes it), one that is closing already is cut. Thread-safe.
class UnsentOutput {
 public:
  /// One connection's output. Its counters are changed by the connection only, each change
  /// reported with Queued/Sent so that the total follows.
  class Holder {
   public:
    virtual ~Holder() = default;
    /// Called under the registry's lock (post, do not block): close as too slow, or, with
    /// `cut`, end the connection at once.
    virtual void GiveWay(bool cut) = 0;

    std::atomic<std::size_t> queued{0};     // waiting for the writer; dropped on closing
    std::atomic<std::size_t> in_flight{0};  // being written

   private:
    friend class UnsentOutput;
    enum class Verdict { kNone, kClosing, kCut };
    Verdict verdict_ = Verdict::kNone;  // guarded by the registry's mutex
  };

  explicit UnsentOutput(std::size_t capacity) : capacity_(capacity) {}

  void Join(Holder& holder);
  /// Call before the holder goes; its bytes must have been reported as sent.
  void Leave(Holder& holder);
  /// `bytes` more are queued on `holder` (its `queued` counter already raised).
  void Queued(std::size_t bytes);
  /// `bytes` were sent or dropped (the holder's counters already lowered).
  void Sent(std::size_t bytes) { total_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  void Rebalance();

  const std::size_t capacity_;
  std::atomic<std::size_t> total_{0};
  std::mutex mutex_;  // guards holders_ and their verdicts
  std::vector<Holder*> holders_;
};

}  // namespace qv::http
