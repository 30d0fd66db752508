#include "http/unsent_output.h"

#include <algorithm>

namespace qv::http {

void UnsentOutput::Join(Holder& holder) {
  std::lock_guard lock(mutex_);
  holders_.push_back(&holder);
}

void UnsentOutput::Leave(Holder& holder) {
  std::lock_guard lock(mutex_);
  std::erase(holders_, &holder);
}

void UnsentOutput::Queued(std::size_t bytes) {
  if (total_.fetch_add(bytes, std::memory_order_relaxed) + bytes > capacity_) Rebalance();
}

// What each holder will still hold once the verdicts given so far are carried out: a closing
// one keeps only the message being written, a cut one nothing. While that is over the bound,
// the largest gives way. Only the overloaded server pays for the walk.
void UnsentOutput::Rebalance() {
  std::lock_guard lock(mutex_);
  auto remaining = [](const Holder& h) -> std::size_t {
    switch (h.verdict_) {
      case Holder::Verdict::kNone: return h.queued.load() + h.in_flight.load();
      case Holder::Verdict::kClosing: return h.in_flight.load();
      case Holder::Verdict::kCut: return 0;
    }
    return 0;
  };
  std::size_t total = 0;
  for (const Holder* h : holders_) total += remaining(*h);
  while (total > capacity_) {
    auto largest = std::ranges::max_element(
        holders_, [&](const Holder* a, const Holder* b) { return remaining(*a) < remaining(*b); });
    if (largest == holders_.end() || remaining(**largest) == 0) return;
    Holder& h = **largest;
    const std::size_t before = remaining(h);
    const bool cut = h.verdict_ == Holder::Verdict::kClosing;
    h.verdict_ = cut ? Holder::Verdict::kCut : Holder::Verdict::kClosing;
    total -= before - remaining(h);
    h.GiveWay(cut);
  }
}

}  // namespace qv::http
