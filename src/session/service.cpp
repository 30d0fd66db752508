/*
 * Reads and changes session elements through the repository and fans each change out as an event
 * to the queues of the other clients' subscriptions. A change to an element is stored first and
 * announced only after the store succeeded; a triggered action is announced without being stored.
 * The subscription table is held through shared pointers by the service, the subscription handles
 * and the callbacks, so any of them may go first. Each send yields a Delivery that counts
 * recipients, and callers either wait for it, hand it on or leave it to the pending counter. The
 * table's mutex is released before a queue is sent to or closed.
 */
#include "session/service.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.h"

namespace qv::session {

// kType is a static constant of each alternative, so the returned view stays valid after the event
// is gone.
std::string_view AppSessionEvent::Type() const {
  return std::visit([](const auto& c) { return c.kType; }, change);
}

// The spelled-out return type matters: without it the lambda would return a copy, and the
// reference handed out would dangle. The reference is good for as long as the event lives.
const AppSessionElement& AppSessionEvent::Element() const {
  return std::visit([](const auto& c) -> const AppSessionElement& { return c.element; }, change);
}

namespace detail {

// Shared by the service, its subscription handles and the announcements still on their way,
// so that none of them depends on the others' lifetime.
struct SubscriptionTable {
  // Copied out of the table by senders, so a queue outlives the removal of its entry while a send
  // is using it.
  struct Entry {
    std::shared_ptr<AppSessionEventQueue> channel;
    std::string client_id;
  };

  std::mutex mutex;  // guards entries and next_subscription_id
  std::unordered_map<std::uint64_t, Entry> entries;
  // Counts upwards and is not wound back when an entry leaves, so a late removal cannot hit a
  // newer subscription.
  std::uint64_t next_subscription_id = 0;

  std::mutex pending_mutex;  // guards pending
  std::condition_variable pending_changed;
  std::size_t pending = 0;  // announcements nobody waits for, not delivered yet
};

}  // namespace detail

namespace {

using detail::SubscriptionTable;

// Reached both from the end signal and from the handle's release, possibly at the same time.
// Whoever erases the entry closes the queue; the other finds no entry and returns.
void RemoveSubscription(SubscriptionTable& table, std::uint64_t id) {
  std::optional<SubscriptionTable::Entry> removed;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(id);
    if (it == table.entries.end()) return;
    // Taken out of the table so that the queue can be closed after the lock is released, and so
    // that the client ID is still there for the log.
    removed = std::move(it->second);
    table.entries.erase(it);
  }
  log::Info("removing subscription", {{"clientID", removed->client_id}, {"subscriptionID", id}});
  // Nothing is put into the queue any more; closing it also frees a sender waiting for room.
  removed->channel->Close();
}

// The fan-out. Recipients are picked under the lock and served after it is released, so that
// a full queue never holds up subscribing or unsubscribing. An event that does not fit waits
// beside its recipient's queue, in order, until the recipient makes room or goes away.
std::shared_ptr<Delivery> SendEvent(SubscriptionTable& table, const std::string& source_client_id,
                                    const AppSessionEventPtr& event) {
  std::vector<SubscriptionTable::Entry> recipients;
  {
    std::lock_guard lock(table.mutex);
    recipients.reserve(table.entries.size());
    for (const auto& [id, entry] : table.entries) {
      // Compares client IDs, not subscription IDs: a client with two subscriptions gets its own
      // change on neither.
      if (entry.client_id != source_client_id) recipients.push_back(entry);
    }
  }
  // Starts with a count of 1 for this function, which keeps it from finishing while recipients are
  // still being tried. With one event sent and one parked the count goes 1, 2, 1, 2, then 1 after
  // the final Arrived, and reaches 0 when the parked event's callback runs.
  auto delivery = std::make_shared<Delivery>();
  const bool logging = log::Enabled(log::Level::kInfo);
  std::size_t delivered = 0;
  for (const SubscriptionTable::Entry& r : recipients) {
    if (logging) {
      log::Info("sending event", {{"type", event->Type()},
                                  {"sourceClientID", source_client_id},
                                  {"subscriberClientID", r.client_id}});
    }
    // Counted before the send, because a parked event's callback may run on another thread before
    // SendOrPark returns. Each Expect is paired with one Arrived: from the switch for kSent and
    // kClosed, from the callback for kParked. The callback ignores its argument, so either outcome
    // ends the wait.
    delivery->Expect();
    switch (r.channel->SendOrPark(event, [delivery](bool) { delivery->Arrived(); })) {
      case SendResult::kSent:
        ++delivered;
        delivery->Arrived();
        break;
      case SendResult::kParked: ++delivered; break;
      case SendResult::kClosed:  // the subscription ended meanwhile
        delivery->Arrived();
        break;
    }
  }
  // Parked events count as delivered here, closed queues do not; the message therefore also
  // appears when all the picked recipients ended in the meantime.
  if (delivered == 0) {
    log::Info("no subscribers found for event",
              {{"type", event->Type()}, {"sourceClientID", source_client_id}});
  }
  // Gives up the sender's own count. With no recipients it goes from 1 to 0 here, and the caller
  // receives a delivery that is already done.
  delivery->Arrived();  // every recipient was tried
  return delivery;
}

AppSessionEventPtr MakeEvent(std::string session_id, const std::string& client_id,
                             AppSessionChange change) {
  return std::make_shared<const AppSessionEvent>(
      AppSessionEvent{std::move(session_id), client_id, std::move(change)});
}

}  // namespace

// ---- Deliveries -----------------------------------------------------------------------------

bool Delivery::Done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void Delivery::WhenDone(std::function<void()> done) {
  {
    // Checking done_ and adding the waiter under one lock leaves no gap: either Arrived finds the
    // callback in waiters_, or done_ is already seen as true and the callback runs here, outside
    // the lock.
    std::lock_guard lock(mutex_);
    if (!done_) {
      waiters_.push_back(std::move(done));
      return;
    }
  }
  done();
}

void Delivery::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_; });
}

// Relaxed order is enough because the caller still holds a count of its own, so the total cannot
// reach zero during the call.
void Delivery::Expect() { outstanding_.fetch_add(1, std::memory_order_relaxed); }

void Delivery::Arrived() {
  // fetch_sub returns the value before the subtraction, so 1 means that this call took the last
  // count. Just one call gets past this line, provided that no Expect follows it.
  if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    // Moved out so that the callbacks run once and without the lock; one that calls Done or
    // WhenDone on this delivery would otherwise deadlock.
    waiters.swap(waiters_);
  }
  changed_.notify_all();
  for (auto& w : waiters) w();
}

// ---- Subscriptions --------------------------------------------------------------------------

AppSessionSubscription::AppSessionSubscription(std::shared_ptr<detail::SubscriptionTable> table,
                                               std::uint64_t id, std::string client_id,
                                               std::shared_ptr<AppSessionEventQueue> channel,
                                               std::stop_token end)
    : table_(std::move(table)),
      id_(id),
      client_id_(std::move(client_id)),
      channel_(std::move(channel)),
      end_(std::move(end)) {}

AppSessionSubscription& AppSessionSubscription::operator=(AppSessionSubscription&& other) noexcept {
  if (this != &other) {
    // Ends the subscription held so far before its members are overwritten. Moving from the other
    // table_ leaves it null, so the other handle's destructor does not end the subscription that
    // was taken over.
    Release();
    table_ = std::move(other.table_);
    id_ = other.id_;
    client_id_ = std::move(other.client_id_);
    channel_ = std::move(other.channel_);
    end_ = std::move(other.end_);
    on_end_ = std::move(other.on_end_);
  }
  return *this;
}

AppSessionSubscription::~AppSessionSubscription() { Release(); }

void AppSessionSubscription::Release() {
  // Unregistering first waits for an end callback running on another thread.
  on_end_.reset();
  // A null table marks a handle that was moved from or already released, which makes repeated
  // calls harmless.
  if (table_) RemoveSubscription(*table_, id_);
  table_.reset();
}

std::optional<AppSessionEventPtr> AppSessionSubscription::Next(std::stop_token stop) {
  // A moved-from handle has no channel. Once the end signal has fired, events still in the queue
  // are not handed out here; `stop` ends just this wait and leaves the subscription in place.
  if (!channel_ || end_.stop_requested()) return std::nullopt;
  return channel_->Receive(std::move(stop));
}

Stream<AppSessionEventPtr> AppSessionSubscription::Events() && {
  // Moves the handle to the heap and passes it along with the stream, because destroying the
  // handle would end the subscription. The handle left behind has a null table and releases
  // nothing.
  auto held = std::make_shared<AppSessionSubscription>(std::move(*this));
  return StreamOf(held->channel_, held->end_, held);
}

// ---- Service --------------------------------------------------------------------------------

AppSessionService::AppSessionService(AppSessionRepository& app_sessions)
    : app_sessions_(app_sessions), subscriptions_(std::make_shared<detail::SubscriptionTable>()) {}

AppSessionService::~AppSessionService() {
  std::unordered_map<std::uint64_t, SubscriptionTable::Entry> entries;
  {
    std::lock_guard lock(subscriptions_->mutex);
    // Emptying the table first means that handles released later find no entry. They may outlive
    // the service, since they share the table.
    entries.swap(subscriptions_->entries);
  }
  for (auto& [id, entry] : entries) entry.channel->Close();
  // Has to follow the closing: an event parked beside a full queue that nobody reads would
  // otherwise keep this waiting.
  WaitForPendingEvents();
}

void AppSessionService::WaitForPendingEvents() {
  std::unique_lock lock(subscriptions_->pending_mutex);
  subscriptions_->pending_changed.wait(lock, [&] { return subscriptions_->pending == 0; });
}

std::shared_ptr<Delivery> AppSessionService::Announce(const std::string& source_client_id,
                                                      AppSessionEventPtr event) {
  auto table = subscriptions_;
  auto delivery = SendEvent(*table, source_client_id, event);
  // Delivered already, so it does not enter the pending count.
  if (delivery->Done()) return delivery;
  {
    std::lock_guard lock(table->pending_mutex);
    // Raised before WhenDone, which may run its callback at once; the other order could take the
    // unsigned count below zero.
    ++table->pending;
  }
  // Captures the table rather than the service, so the mutex and condition variable still exist
  // for the notification after the count has dropped, even if a destructor waiting on it has moved
  // on.
  delivery->WhenDone([table] {
    {
      std::lock_guard lock(table->pending_mutex);
      --table->pending;
    }
    table->pending_changed.notify_all();
  });
  return delivery;
}

AppSessionSubscription AppSessionService::Subscribe(std::stop_token end, std::string_view,
                                                    const std::string& client_id) {
  auto channel = std::make_shared<AppSessionEventQueue>(kSubscriptionQueueCapacity);
  std::uint64_t id;
  {
    // The entry is in the table before the end callback is registered below, so a signal that has
    // already fired finds something to remove. In that case the returned handle has ended from the
    // start.
    std::lock_guard lock(subscriptions_->mutex);
    id = subscriptions_->next_subscription_id++;
    subscriptions_->entries.emplace(id, SubscriptionTable::Entry{channel, client_id});
  }
  log::Info("adding subscription", {{"clientID", client_id}, {"subscriptionID", id}});
  AppSessionSubscription subscription(subscriptions_, id, client_id, channel, end);
  // Runs at once when the signal has already fired.
  subscription.on_end_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(end), [table = subscriptions_, id] { RemoveSubscription(*table, id); });
  return subscription;
}

// ---- Changes --------------------------------------------------------------------------------

Result<AppSessionElement> AppSessionService::ApplyUpdate(const std::string& session_id,
                                                         const std::string& client_id,
                                                         AppSessionElement element,
                                                         const AppSessionElementUpdate& update,
                                                         std::shared_ptr<Delivery>& announcement) {
  auto missing = [&] {
    return Fail(
        Errorf("{} element {} update missing value", ElementKindName(element.kind), element.id));
  };
  // The stored element's kind decides which field is read, not the fields the update carries: a
  // slider given just number_value is refused as missing its value. Presence is what is tested, so
  // 0 or an empty text is a valid new value.
  switch (element.kind) {
    case ElementKind::kHtml:
      if (!update.html_value) return missing();
      element.html_value = update.html_value;
      break;
    case ElementKind::kNumber:
      if (!update.number_value) return missing();
      element.number_value = update.number_value;
      break;
    case ElementKind::kSlider:
      if (!update.slider_value) return missing();
      element.slider_value = update.slider_value;
      break;
    case ElementKind::kString:
      if (!update.string_value) return missing();
      element.string_value = update.string_value;
      break;
    case ElementKind::kAction:
    case ElementKind::kContainer:
      return Fail(Errorf("updating {} element {} is unsupported", ElementKindName(element.kind),
                         element.id));
  }
  // The store replaces the whole record, which works because `element` is a full copy with one
  // value changed. On failure nothing is announced and `announcement` stays null.
  if (auto stored = app_sessions_.UpdateElement(element); !stored) return Fail(stored.error());
  announcement = Announce(client_id, MakeEvent(session_id, client_id, ElementUpdated{element}));
  return element;
}

Result<AppSessionElementResult> AppSessionService::UpdateElement(
    std::uint64_t session_id, const std::string& client_id, const AppSessionElementUpdate& update) {
  // This copy is read before the change and returned as it is: when a number goes from 3 to 4, the
  // result's session still holds 3 while its element holds 4.
  auto session = app_sessions_.Read(session_id);
  if (!session) return Fail(session.error());
  auto element = session->GetElementByID(update.element_id);
  if (!element) {
    log::Debug("update element not found", {{"id", update.element_id}});
    return Fail(element.error());
  }
  std::shared_ptr<Delivery> announcement;
  auto updated = ApplyUpdate(IDText(session_id), client_id, *element, update, announcement);
  if (!updated) {
    log::Debug("update updating error",
               {{"id", element->id}, {"name", element->name}, {"error", updated.error()}});
    return Fail(updated.error());
  }
  log::Debug("update element complete", {{"id", element->id}, {"name", element->name}});
  return AppSessionElementResult{std::move(*session), std::move(*updated), std::move(announcement)};
}

Result<AppSessionElementResult> AppSessionService::TriggerAction(std::uint64_t session_id,
                                                                 const std::string& client_id,
                                                                 const std::string& element_id) {
  auto session = app_sessions_.Read(session_id);
  if (!session) return Fail(session.error());
  auto element = session->GetElementByID(element_id);
  if (!element) return Fail(element.error());
  if (element->kind != ElementKind::kAction) {
    return Fail(Errorf("cannot trigger action for element \"{}\" of type \"{}\"", element_id,
                       ElementKindName(element->kind)));
  }
  log::Debug("triggering action", {{"triggered action element", element_id}});
  // Sent directly and not through Announce, so WaitForPendingEvents does not cover it; the caller
  // gets the delivery to wait on.
  auto announcement =
      SendEvent(*subscriptions_, client_id,
                MakeEvent(IDText(session_id), client_id, ActionTriggered{*element}));
  return AppSessionElementResult{std::move(*session), std::move(*element), std::move(announcement)};
}

Result<AppSession> AppSessionService::StoreAndReread(std::string_view failure,
                                                     const AppSessionElement& element,
                                                     const std::function<Status()>& store) {
  Status stored = store();
  // Read only after a successful store, so the returned session is one read after the change. If
  // the store succeeds and the read fails, the caller gets an error and no event is sent, although
  // the change was written.
  Result<AppSession> session = stored ? app_sessions_.Read(element.app_session_id)
                                      : Result<AppSession>(Fail(stored.error()));
  if (!session) log::Info(failure, {{"element", element}, {"error", session.error()}});
  return session;
}

Result<AppSession> AppSessionService::AddElement(const std::string& client_id,
                                                 const AppSessionElement& element) {
  log::Debug("client adding element", {{"clientID", client_id}, {"element", element}});
  // The store callback can return just a status, so the stored element with its fresh identifiers
  // comes out through this variable. It is set whenever StoreAndReread succeeds.
  std::optional<AppSessionElement> added;
  auto session = StoreAndReread("error adding element", element, [&]() -> Status {
    auto stored = app_sessions_.AddElement(element);
    if (!stored) return Fail(stored.error());
    added = std::move(*stored);
    return {};
  });
  if (!session) return Fail(session.error());
  const std::string session_id = IDText(element.app_session_id);
  // Collected before the element is moved into its own event below. The element is announced first
  // and its descendants after it: a container with two children gives three events.
  std::vector<AppSessionElement> descendants = added->GetAllChildren();
  // Sent one after another without waiting in between: each queue keeps them in this order.
  std::vector<std::shared_ptr<Delivery>> announcements;
  announcements.push_back(
      SendEvent(*subscriptions_, client_id,
                MakeEvent(session_id, client_id, ElementAdded{std::move(*added)})));
  for (AppSessionElement& d : descendants) {
    announcements.push_back(SendEvent(
        *subscriptions_, client_id, MakeEvent(session_id, client_id, ElementAdded{std::move(d)})));
  }
  for (const auto& a : announcements) a->Wait();
  return std::move(*session);
}

Result<AppSession> AppSessionService::RemoveElement(const std::string& client_id,
                                                    const AppSessionElement& element) {
  log::Debug("client removing element", {{"clientID", client_id}, {"element", element}});
  auto session = StoreAndReread("error removing element", element,
                                [&] { return app_sessions_.RemoveElement(element); });
  if (!session) return Fail(session.error());
  // The returned delivery is dropped on purpose: the pending count keeps track of it. The event
  // carries the element as the caller passed it.
  Announce(client_id,
           MakeEvent(IDText(element.app_session_id), client_id, ElementRemoved{element}));
  return std::move(*session);
}

Result<AppSession> AppSessionService::UpdateElementLabel(const std::string& client_id,
                                                         const AppSessionElement& element) {
  log::Debug("client updating element label", {{"clientID", client_id}, {"element", element}});
  // Unlike ApplyUpdate this does not look at the element's kind, so actions and containers can be
  // written too.
  auto session = StoreAndReread("error updating element label", element,
                                [&] { return app_sessions_.UpdateElement(element); });
  if (!session) return Fail(session.error());
  // Subscribers get the same ElementUpdated as for a new value. The temporary pointer keeps the
  // delivery alive until Wait returns.
  SendEvent(*subscriptions_, client_id,
            MakeEvent(IDText(element.app_session_id), client_id, ElementUpdated{element}))
      ->Wait();
  return std::move(*session);
}

}  // namespace qv::session
