#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace qv::http {

/// Bytes of GraphQL answers that may be in flight across the server: being written by the
/// engine or waiting to be sent. An answer that would pass it is refused (503) rather than
/// held, unless it is the only one in flight: an answer larger than the budget runs alone.
inline constexpr std::size_t kMaxAnswerBytesInFlight = 64 << 20;
/// No answer grows beyond this, alone or not.
inline constexpr std::size_t kMaxAnswerBytes = 256 << 20;
/// Once no answer at least this large is in flight any more, the allocator is asked to give
/// its free memory back to the system: big answers leave large free areas behind.
inline constexpr std::size_t kTrimAfterAnswerBytes = 1 << 20;

inline constexpr const char* kAnswersBusy =
    "the server is busy with other large answers, try again later";

/// The budget shared by every answer; thread-safe.
class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  explicit AnswerBudget(std::size_t capacity = kMaxAnswerBytesInFlight) : capacity_(capacity) {}

  /// One answer's share, given back when it is dropped (once the answer has been sent).
  class Reservation {
   public:
    explicit Reservation(std::shared_ptr<AnswerBudget> budget) : budget_(std::move(budget)) {}
    ~Reservation();
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    /// Raises the answer's share to `bytes` in all; false, with the reason kept, when there is
    /// no room.
    bool Grow(std::size_t bytes) { return Hold(bytes, extra_); }
    /// Adds `bytes` for what is built beside the answer (kept until the answer is sent).
    bool Charge(std::size_t bytes) { return Hold(answer_, extra_ + bytes); }
    /// Why a Grow was refused; empty when none was.
    const std::string& Refusal() const { return refusal_; }

   private:
    bool Hold(std::size_t answer, std::size_t extra);

    std::shared_ptr<AnswerBudget> budget_;
    std::size_t answer_ = 0, extra_ = 0;
    std::size_t held_ = 0;  // the larger answer asked for, and the extra
    std::string refusal_;
  };

  std::shared_ptr<Reservation> Reserve() {
    return std::make_shared<Reservation>(shared_from_this());
  }
  std::size_t InFlight() const { return in_flight_.load(); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> large_{0};  // answers in flight of at least kTrimAfterAnswerBytes
};

}  // namespace qv::http
