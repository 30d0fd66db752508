#include "http/answer_budget.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/free_memory.h"

namespace qv::http {

bool AnswerBudget::Reservation::Hold(std::size_t answer, std::size_t extra) {
  answer = std::max(answer, answer_);
  const std::size_t bytes = answer + extra;
  if (bytes <= held_) return true;
  if (!refusal_.empty()) return false;
  AnswerBudget& budget = *budget_;
  if (bytes > kMaxAnswerBytes) {
    refusal_ = fmt::format("the answer is larger than {} MiB", kMaxAnswerBytes >> 20);
    return false;
  }
  const std::size_t more = bytes - held_;
  std::size_t current = budget.in_flight_.load();
  do {
    // An answer larger than the whole budget still goes when it is the only one in flight.
    const bool alone = current == held_;
    if (current + more > budget.capacity_ && !alone) {
      refusal_ = kAnswersBusy;
      return false;
    }
  } while (!budget.in_flight_.compare_exchange_weak(current, current + more));
  if (held_ < kTrimAfterAnswerBytes && bytes >= kTrimAfterAnswerBytes) ++budget.large_;
  held_ = bytes;
  answer_ = answer;
  extra_ = extra;
  return true;
}

AnswerBudget::Reservation::~Reservation() {
  if (held_ == 0) return;
  budget_->in_flight_ -= held_;
  // The last large answer is gone: what it and its building took is free, in areas the
  // allocator would otherwise keep (one arena per thread that built one).
  if (held_ >= kTrimAfterAnswerBytes && --budget_->large_ == 0) ReleaseFreeMemory();
}

}  // namespace qv::http
