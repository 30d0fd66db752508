#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/stream.h"
#include "session/app_session.h"
#include "session/repository.h"

namespace qv::session {

/// The kinds of change an event announces, each with the element it concerns. kType is the
/// name logs and the event's Type() give it.
struct ElementUpdated {
  static constexpr std::string_view kType = "UpdatedElement";
  AppSessionElement element;
};
struct ActionTriggered {
  static constexpr std::string_view kType = "TriggeredActionElement";
  AppSessionElement element;
};
struct ElementAdded {
  static constexpr std::string_view kType = "AddedElement";
  AppSessionElement element;
};
struct ElementRemoved {
  static constexpr std::string_view kType = "RemovedElement";
  AppSessionElement element;
};
using AppSessionChange =
    std::variant<ElementUpdated, ActionTriggered, ElementAdded, ElementRemoved>;

/// One change of the session, announced to every subscriber but the client that caused it.
struct AppSessionEvent {
  std::string app_session_id;  // decimal text
  std::string source_client_id;
  AppSessionChange change;

  /// "UpdatedElement", "TriggeredActionElement", "AddedElement" or "RemovedElement".
  std::string_view Type() const;
  /// The element the change concerns, whichever the change.
  const AppSessionElement& Element() const;
};

/// Events are never changed once sent, so all recipients share one record.
using AppSessionEventPtr = std::shared_ptr<const AppSessionEvent>;
using AppSessionEventQueue = Channel<AppSessionEventPtr>;

/// Room in each subscriber's queue; a sender waits while a live subscriber's queue is full.
inline constexpr std::size_t kSubscriptionQueueCapacity = 100;

/// A requested new value; only the field that matches the element's type is used.
struct AppSessionElementUpdate {
  std::string element_id;
  std::optional<std::string> string_value;
  std::optional<double> number_value;
  std::optional<std::string> html_value;
  std::optional<double> slider_value;
};

/// An announcement on its way to its recipients: done once every recipient's queue took the
/// event, or the recipient went away. Waiting for it holds no thread unless asked to.
class Delivery {
 public:
  bool Done() const;
  /// Calls `done` once everything is delivered: at once when it is already, otherwise on the
  /// thread that makes room for the last recipient.
  void WhenDone(std::function<void()> done);
  /// Blocks the calling thread until done; for tasks with a thread of their own (the app
  /// runner), never for the server's.
  void Wait();

  /// One more recipient to wait for; each is matched by one Arrived. A new delivery counts its
  /// sender, who calls Arrived once every recipient was tried.
  void Expect();
  void Arrived();

 private:
  std::atomic<std::size_t> outstanding_{1};
  mutable std::mutex mutex_;  // guards done_ and waiters_
  std::condition_variable changed_;
  bool done_ = false;
  std::vector<std::function<void()>> waiters_;
};

/// What value changes and triggers return: the session as read at the start of the operation
/// (for looking up the element's ancestors), the element after the change, and the
/// announcement of the change.
struct AppSessionElementResult {
  AppSession session;
  AppSessionElement element;
  std::shared_ptr<Delivery> announcement;
};

namespace detail {
struct SubscriptionTable;
}

/// The subscriber's end of a subscription: its event queue as a stream.
///
/// The subscription lasts until its end signal fires or this handle is destroyed, whichever
/// comes first. When it ends it leaves the service's table and its queue is closed, which also
/// releases a sender that was waiting for room in it. Move-only.
class AppSessionSubscription {
 public:
  AppSessionSubscription(AppSessionSubscription&&) noexcept = default;
  AppSessionSubscription& operator=(AppSessionSubscription&&) noexcept;
  AppSessionSubscription(const AppSessionSubscription&) = delete;
  AppSessionSubscription& operator=(const AppSessionSubscription&) = delete;
  ~AppSessionSubscription();

  std::uint64_t ID() const { return id_; }
  const std::string& ClientID() const { return client_id_; }
  const std::shared_ptr<AppSessionEventQueue>& Channel() const { return channel_; }

  /// Waits for the next event. Empty once the subscription has ended, or when `stop` fires.
  std::optional<AppSessionEventPtr> Next(std::stop_token stop = {});
  /// The subscription as a stream of its events, taken without waiting; the stream holds it
  /// and ends with it.
  Stream<AppSessionEventPtr> Events() &&;
  bool Ended() const { return !channel_ || end_.stop_requested() || channel_->Closed(); }

 private:
  friend class AppSessionService;
  AppSessionSubscription(std::shared_ptr<detail::SubscriptionTable> table, std::uint64_t id,
                         std::string client_id, std::shared_ptr<AppSessionEventQueue> channel,
                         std::stop_token end);
  void Release();

  std::shared_ptr<detail::SubscriptionTable> table_;
  std::uint64_t id_ = 0;
  std::string client_id_;
  std::shared_ptr<AppSessionEventQueue> channel_;
  std::stop_token end_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_end_;
};

/// The one place where the live session changes, and the one place that announces it.
///
/// Changes are written to the repository and then sent to every subscription whose client ID
/// differs from the caller's. An event that finds a live subscriber's queue full waits for room
/// beside the queue, never on a thread, and keeps its place: every subscriber sees the events in
/// the order they were sent. Nobody waits for value updates and removals. A trigger's caller
/// learns from the result's Announcement when every recipient took the event (the API answers
/// only then); additions and label updates, which only the app runner makes, return only then.
/// The repository must outlive the service.
class AppSessionService {
 public:
  explicit AppSessionService(AppSessionRepository& app_sessions);
  /// Ends every subscription (releasing waiting senders) and waits for sends in flight.
  ~AppSessionService();
  AppSessionService(const AppSessionService&) = delete;
  AppSessionService& operator=(const AppSessionService&) = delete;

  Result<AppSessionElementResult> UpdateElement(std::uint64_t session_id,
                                                const std::string& client_id,
                                                const AppSessionElementUpdate& update);
  Result<AppSessionElementResult> TriggerAction(std::uint64_t session_id,
                                                const std::string& client_id,
                                                const std::string& element_id);
  /// The element's ParentID and AppSessionID are the caller's; the store numbers it.
  Result<AppSession> AddElement(const std::string& client_id, const AppSessionElement& element);
  /// Announces only this element; the caller removes descendants one by one.
  Result<AppSession> RemoveElement(const std::string& client_id, const AppSessionElement& element);
  /// Stores the whole record, not only its label.
  Result<AppSession> UpdateElementLabel(const std::string& client_id,
                                        const AppSessionElement& element);

  /// A new subscription that receives every later event not caused by `client_id`, until `end`
  /// fires. The session ID is not used: there is one session.
  AppSessionSubscription Subscribe(std::stop_token end, std::string_view session_id,
                                   const std::string& client_id);

  /// Waits until every announcement nobody waits for has been queued (or its recipient has
  /// gone). Events sent later are not waited for.
  void WaitForPendingEvents();

 private:
  Result<AppSessionElement> ApplyUpdate(const std::string& session_id, const std::string& client_id,
                                        AppSessionElement element,
                                        const AppSessionElementUpdate& update,
                                        std::shared_ptr<Delivery>& announcement);
  /// Writes a change of `element` with `store` and reads its session back; a failure of either
  /// is logged as `failure` and returned.
  Result<AppSession> StoreAndReread(std::string_view failure, const AppSessionElement& element,
                                    const std::function<Status()>& store);
  /// Sends without anyone waiting; WaitForPendingEvents counts it until it is delivered.
  std::shared_ptr<Delivery> Announce(const std::string& source_client_id, AppSessionEventPtr event);

  AppSessionRepository& app_sessions_;
  std::shared_ptr<detail::SubscriptionTable> subscriptions_;
};

}  // namespace qv::session
