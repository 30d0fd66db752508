#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "common/channel.h"
#include "common/polled.h"

namespace qv {

/// Values that arrive over time, taken without blocking: `poll` gives the next value, nothing
/// yet, or the end; `wait` asks for `ready` to be called once `poll` has something to give (at
/// once when it has already), on whichever thread made it so. An event's way from its source to
/// a client is one of these, each step a Map of the one before.
template <typename T>
struct Stream {
  std::function<Polled<T>()> poll;
  std::function<void(std::function<void()> ready)> wait;

  /// The same stream with `convert` applied to each value as it is taken.
  template <typename F>
  auto Map(F convert) && -> Stream<std::invoke_result_t<F&, T&&>> {
    using U = std::invoke_result_t<F&, T&&>;
    return Stream<U>{
        .poll = [poll = std::move(poll), convert = std::move(convert)]() mutable -> Polled<U> {
          Polled<T> value = poll();
          if (value.HasValue()) return Polled<U>::Value(convert(std::move(*value)));
          return value.IsEnded() ? Polled<U>::Ended() : Polled<U>::NotYet();
        },
        .wait = std::move(wait),
    };
  }

  /// Map for a `convert` that answers an optional: a value it answers empty is skipped.
  template <typename F>
  auto FilterMap(F convert) && -> Stream<typename std::invoke_result_t<F&, T&&>::value_type> {
    using U = typename std::invoke_result_t<F&, T&&>::value_type;
    return Stream<U>{
        .poll = [poll = std::move(poll), convert = std::move(convert)]() mutable -> Polled<U> {
          for (;;) {
            Polled<T> value = poll();
            if (!value.HasValue())
              return value.IsEnded() ? Polled<U>::Ended() : Polled<U>::NotYet();
            if (std::optional<U> converted = convert(std::move(*value)))
              return Polled<U>::Value(std::move(*converted));
          }
        },
        .wait = std::move(wait),
    };
  }
};

/// A channel's values until it is closed and drained or `stop` fires. `owner` (what keeps the
/// channel's sender registered, say) lives as long as the stream.
template <typename T>
Stream<T> StreamOf(std::shared_ptr<Channel<T>> source, std::stop_token stop = {},
                   std::shared_ptr<const void> owner = nullptr) {
  return Stream<T>{
      .poll = [source, stop, owner]() -> Polled<T> {
        if (!source || stop.stop_requested()) return Polled<T>::Ended();
        return source->Poll();
      },
      .wait =
          [source, stop](std::function<void()> ready) {
            if (!source || stop.stop_requested()) return ready();
            source->WhenReadable(std::move(ready));
          },
  };
}

}  // namespace qv
