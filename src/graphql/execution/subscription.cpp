// Subscriptions as streams that never block: the transport takes each response when it is
// ready and is told when to look again, so a waiting subscription holds no thread.
#include "graphql/execution/executor_impl.h"

namespace qv::graphql {

namespace {

class EventSubscription {
 public:
  EventSubscription(std::shared_ptr<const Schema> schema,
                    std::shared_ptr<const Executor::Impl> impl, Request request)
      : schema_(std::move(schema)),
        impl_(std::move(impl)),
        execution_(NewSubscriptionExecution(*schema_, *impl_, std::move(request))) {
    first_ = execution_->Start(stream_);
    if (!first_ && !stream_.poll) ended_ = true;
  }

  Polled<std::string> Poll() {
    if (first_) {
      ended_ = true;
      return Polled<std::string>::Value(*std::exchange(first_, std::nullopt));
    }
    if (ended_) return Polled<std::string>::Ended();
    try {
      Polled<Value> event = stream_.poll();
      if (event.HasValue()) return Polled<std::string>::Value(execution_->Complete(*event));
      if (!event.IsEnded()) return Polled<std::string>::NotYet();
      End();
      return Polled<std::string>::Ended();
    } catch (...) {
      std::string response = execution_->Aborted();
      End();
      return Polled<std::string>::Value(std::move(response));
    }
  }

  void Wait(std::function<void()> ready) {
    if (first_ || ended_) return ready();
    stream_.wait(std::move(ready));
  }

 private:
  // The resolver's stream may hold resources (a subscription to the source); let go of them as
  // soon as nothing more will be taken.
  void End() {
    ended_ = true;
    stream_ = {};
  }

  std::shared_ptr<const Schema> schema_;
  std::shared_ptr<const Executor::Impl> impl_;
  std::unique_ptr<SubscriptionExecution> execution_;
  EventStream stream_;
  std::optional<std::string> first_;
  bool ended_ = false;
};

}  // namespace

ResponseEvents Executor::StartSubscription(Request request) const {
  auto subscription = std::make_shared<EventSubscription>(schema_, impl_, std::move(request));
  return ResponseEvents{
      .poll = [subscription] { return subscription->Poll(); },
      .wait = [subscription](std::function<void()> ready) { subscription->Wait(std::move(ready)); },
  };
}

}  // namespace qv::graphql
