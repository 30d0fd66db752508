#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "common/error.h"

namespace qv::auth {

/// The bounds of one HTTP exchange with the platform or the identity provider. There is no
/// overall time-out (an upload over a slow line may take long); what is bounded is reaching
/// the server and a transfer that no longer moves.
struct TransferTimeouts {
  static constexpr std::chrono::milliseconds kConnect{30'000};
  static constexpr std::chrono::milliseconds kStall{60'000};
  /// Slower than this, both ways together, counts as not moving: a server that trickles a
  /// byte now and then holds the client as surely as one that sends nothing.
  static constexpr std::int64_t kStallBytesPerSecond = 100;

  /// Connecting, TLS handshake included.
  std::chrono::milliseconds connect = kConnect;
  /// Once connected, every stretch of time this long must move `stall_bytes_per_second`
  /// times its length in seconds, counting both directions.
  std::chrono::milliseconds stall = kStall;
  std::int64_t stall_bytes_per_second = kStallBytesPerSecond;
};

/// Tells a stalled transfer from one that moves, fed by the transport as bytes move.
class StallWatch {
 public:
  explicit StallWatch(const TransferTimeouts& timeouts) : timeouts_(timeouts) {}

  /// Samples kept per stall period: what the transfer moved is known to within 1/kSamples of
  /// the period (plus the transport's own cadence: about a second for libcurl).
  static constexpr int kSamples = 16;

  /// `moved` is every byte sent and received so far; true once the transfer has stalled.
  /// Called only once the connection is ready: the connect bound covers the time before.
  bool Check(std::int64_t moved);
  bool Stalled() const { return stalled_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Sample {
    Clock::time_point at;
    std::int64_t moved;
  };
  TransferTimeouts timeouts_;
  std::deque<Sample> samples_;  // since the connection was ready, spanning one period at most
  bool stalled_ = false;
};

/// The errors that name the bound that ended a transfer, the same texts on every system.
Error StallError(const TransferTimeouts& timeouts);
Error ConnectTimeoutError(const TransferTimeouts& timeouts);

}  // namespace qv::auth
