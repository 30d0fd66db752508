#include "session/service.h"

#include <condition_variable>
#include <mutex>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.h"

namespace qv::session {

std::string_view AppSessionEvent::Type() const {
  return std::visit([](const auto& c) { return c.kType; }, change);
}

const AppSessionElement& AppSessionEvent::Element() const {
  return std::visit([](const auto& c) -> const AppSessionElement& { return c.element; }, change);
}

namespace detail {

// Shared by the service, its subscription handles and the announcements still on their way,
// so that none of them depends on the others' lifetime.
struct SubscriptionTable {
  struct Entry {
    std::shared_ptr<AppSessionEventQueue> channel;
    std::string clientID;
  };

  std::mutex mutex;  // guards entries and nextSubscriptionID
  std::unordered_map<std::uint64_t, Entry> entries;
  std::uint64_t nextSubscriptionID = 0;

  std::mutex pendingMutex;  // guards pending
  std::condition_variable pendingChanged;
  std::size_t pending = 0;  // announcements nobody waits for, not delivered yet
};

}  // namespace detail

namespace {

using detail::SubscriptionTable;

void removeSubscription(SubscriptionTable& table, std::uint64_t id) {
  std::optional<SubscriptionTable::Entry> removed;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(id);
    if (it == table.entries.end()) return;
    removed = std::move(it->second);
    table.entries.erase(it);
  }
  log::Info("removing subscription", {{"clientID", removed->clientID}, {"subscriptionID", id}});
  // Nothing is put into the queue any more; closing it also frees a sender waiting for room.
  removed->channel->Close();
}

// The fan-out. Recipients are picked under the lock and served after it is released, so that
// a full queue never holds up subscribing or unsubscribing. An event that does not fit waits
// beside its recipient's queue, in order, until the recipient makes room or goes away.
std::shared_ptr<Delivery> sendEvent(SubscriptionTable& table, const std::string& sourceClientID,
                                    const AppSessionEventPtr& event) {
  std::vector<SubscriptionTable::Entry> recipients;
  {
    std::lock_guard lock(table.mutex);
    recipients.reserve(table.entries.size());
    for (const auto& [id, entry] : table.entries) {
      if (entry.clientID != sourceClientID) recipients.push_back(entry);
    }
  }
  auto delivery = std::make_shared<Delivery>();
  const bool logging = log::Enabled(log::Level::kInfo);
  std::size_t delivered = 0;
  for (const SubscriptionTable::Entry& r : recipients) {
    if (logging) {
      log::Info("sending event", {{"type", event->Type()},
                                  {"sourceClientID", sourceClientID},
                                  {"subscriberClientID", r.clientID}});
    }
    delivery->Expect();
    switch (r.channel->SendOrPark(event, [delivery](bool) { delivery->Arrived(); })) {
      case SendResult::kSent:
        ++delivered;
        delivery->Arrived();
        break;
      case SendResult::kParked:
        ++delivered;
        break;
      case SendResult::kClosed:  // the subscription ended meanwhile
        delivery->Arrived();
        break;
    }
  }
  if (delivered == 0) {
    log::Info("no subscribers found for event",
              {{"type", event->Type()}, {"sourceClientID", sourceClientID}});
  }
  delivery->Arrived();  // every recipient was tried
  return delivery;
}

AppSessionEventPtr makeEvent(std::string sessionID, const std::string& clientID,
                             AppSessionChange change) {
  return std::make_shared<const AppSessionEvent>(
      AppSessionEvent{std::move(sessionID), clientID, std::move(change)});
}

}  // namespace

// ---- Deliveries -----------------------------------------------------------------------------

bool Delivery::Done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void Delivery::WhenDone(std::function<void()> done) {
  {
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

void Delivery::Expect() { outstanding_.fetch_add(1, std::memory_order_relaxed); }

void Delivery::Arrived() {
  if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    waiters.swap(waiters_);
  }
  changed_.notify_all();
  for (auto& w : waiters) w();
}

// ---- Subscriptions --------------------------------------------------------------------------

AppSessionSubscription::AppSessionSubscription(std::shared_ptr<detail::SubscriptionTable> table,
                                               std::uint64_t id, std::string clientID,
                                               std::shared_ptr<AppSessionEventQueue> channel,
                                               std::stop_token end)
    : table_(std::move(table)),
      id_(id),
      clientID_(std::move(clientID)),
      channel_(std::move(channel)),
      end_(std::move(end)) {}

AppSessionSubscription& AppSessionSubscription::operator=(AppSessionSubscription&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    id_ = other.id_;
    clientID_ = std::move(other.clientID_);
    channel_ = std::move(other.channel_);
    end_ = std::move(other.end_);
    onEnd_ = std::move(other.onEnd_);
  }
  return *this;
}

AppSessionSubscription::~AppSessionSubscription() { release(); }

void AppSessionSubscription::release() {
  // Unregistering first waits for an end callback running on another thread.
  onEnd_.reset();
  if (table_) removeSubscription(*table_, id_);
  table_.reset();
}

std::optional<AppSessionEventPtr> AppSessionSubscription::Next(std::stop_token stop) {
  if (!channel_ || end_.stop_requested()) return std::nullopt;
  return channel_->Receive(std::move(stop));
}

Polled<AppSessionEventPtr> AppSessionSubscription::Poll() {
  if (!channel_ || end_.stop_requested()) return Polled<AppSessionEventPtr>::Ended();
  return channel_->Poll();
}

void AppSessionSubscription::WhenReadable(std::function<void()> ready) {
  if (!channel_ || end_.stop_requested()) return ready();
  channel_->WhenReadable(std::move(ready));
}

// ---- Service --------------------------------------------------------------------------------

AppSessionService::AppSessionService(AppSessionRepository& appSessions)
    : appSessions_(appSessions), subscriptions_(std::make_shared<detail::SubscriptionTable>()) {}

AppSessionService::~AppSessionService() {
  std::unordered_map<std::uint64_t, SubscriptionTable::Entry> entries;
  {
    std::lock_guard lock(subscriptions_->mutex);
    entries.swap(subscriptions_->entries);
  }
  for (auto& [id, entry] : entries) entry.channel->Close();
  WaitForPendingEvents();
}

void AppSessionService::WaitForPendingEvents() {
  std::unique_lock lock(subscriptions_->pendingMutex);
  subscriptions_->pendingChanged.wait(lock, [&] { return subscriptions_->pending == 0; });
}

std::shared_ptr<Delivery> AppSessionService::announce(const std::string& sourceClientID,
                                                      AppSessionEventPtr event) {
  auto table = subscriptions_;
  auto delivery = sendEvent(*table, sourceClientID, event);
  if (delivery->Done()) return delivery;
  {
    std::lock_guard lock(table->pendingMutex);
    ++table->pending;
  }
  delivery->WhenDone([table] {
    {
      std::lock_guard lock(table->pendingMutex);
      --table->pending;
    }
    table->pendingChanged.notify_all();
  });
  return delivery;
}

AppSessionSubscription AppSessionService::Subscribe(std::stop_token end, std::string_view,
                                                    const std::string& clientID) {
  auto channel = std::make_shared<AppSessionEventQueue>(kSubscriptionQueueCapacity);
  std::uint64_t id;
  {
    std::lock_guard lock(subscriptions_->mutex);
    id = subscriptions_->nextSubscriptionID++;
    subscriptions_->entries.emplace(id, SubscriptionTable::Entry{channel, clientID});
  }
  log::Info("adding subscription", {{"clientID", clientID}, {"subscriptionID", id}});
  AppSessionSubscription subscription(subscriptions_, id, clientID, channel, end);
  // Runs at once when the signal has already fired.
  subscription.onEnd_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(end), [table = subscriptions_, id] { removeSubscription(*table, id); });
  return subscription;
}

// ---- Changes --------------------------------------------------------------------------------

Result<AppSessionElement> AppSessionService::updateElement(const std::string& sessionID,
                                                           const std::string& clientID,
                                                           AppSessionElement element,
                                                           const AppSessionElementUpdate& update,
                                                           std::shared_ptr<Delivery>& announcement) {
  auto missing = [&] {
    return Fail(
        Errorf("{} element {} update missing value", ElementKindName(element.kind), element.ID));
  };
  switch (element.kind) {
    case ElementKind::kHtml:
      if (!update.HTMLValue) return missing();
      element.HTMLValue = update.HTMLValue;
      break;
    case ElementKind::kNumber:
      if (!update.NumberValue) return missing();
      element.NumberValue = update.NumberValue;
      break;
    case ElementKind::kSlider:
      if (!update.SliderValue) return missing();
      element.SliderValue = update.SliderValue;
      break;
    case ElementKind::kString:
      if (!update.StringValue) return missing();
      element.StringValue = update.StringValue;
      break;
    case ElementKind::kAction:
    case ElementKind::kContainer:
      return Fail(Errorf("updating {} element {} is unsupported", ElementKindName(element.kind),
                         element.ID));
  }
  if (auto stored = appSessions_.UpdateElement(element); !stored) return Fail(stored.error());
  announcement = announce(clientID, makeEvent(sessionID, clientID, ElementUpdated{element}));
  return element;
}

Result<AppSessionElementResult> AppSessionService::UpdateElement(
    std::uint64_t sessionID, const std::string& clientID, const AppSessionElementUpdate& update) {
  auto session = appSessions_.Read(sessionID);
  if (!session) return Fail(session.error());
  auto element = session->GetElementByID(update.ElementID);
  if (!element) {
    log::Debug("update element not found", {{"id", update.ElementID}});
    return Fail(element.error());
  }
  std::shared_ptr<Delivery> announcement;
  auto updated = updateElement(IDText(sessionID), clientID, *element, update, announcement);
  if (!updated) {
    log::Debug("update updating error",
               {{"id", element->ID}, {"name", element->Name}, {"error", updated.error()}});
    return Fail(updated.error());
  }
  log::Debug("update element complete", {{"id", element->ID}, {"name", element->Name}});
  return AppSessionElementResult{std::move(*session), std::move(*updated), std::move(announcement)};
}

Result<AppSessionElementResult> AppSessionService::TriggerAction(std::uint64_t sessionID,
                                                                 const std::string& clientID,
                                                                 const std::string& elementID) {
  auto session = appSessions_.Read(sessionID);
  if (!session) return Fail(session.error());
  auto element = session->GetElementByID(elementID);
  if (!element) return Fail(element.error());
  if (element->kind != ElementKind::kAction) {
    return Fail(Errorf("cannot trigger action for element \"{}\" of type \"{}\"", elementID,
                       ElementKindName(element->kind)));
  }
  log::Debug("triggering action", {{"triggered action element", elementID}});
  auto announcement = sendEvent(*subscriptions_, clientID,
                                makeEvent(IDText(sessionID), clientID, ActionTriggered{*element}));
  return AppSessionElementResult{std::move(*session), std::move(*element), std::move(announcement)};
}

Result<AppSession> AppSessionService::storeAndReread(std::string_view failure,
                                                     const AppSessionElement& element,
                                                     const std::function<Status()>& store) {
  Status stored = store();
  Result<AppSession> session = stored ? appSessions_.Read(element.AppSessionID)
                                      : Result<AppSession>(Fail(stored.error()));
  if (!session) log::Info(failure, {{"element", element}, {"error", session.error()}});
  return session;
}

Result<AppSession> AppSessionService::AddElement(const std::string& clientID,
                                                 const AppSessionElement& element) {
  log::Debug("client adding element", {{"clientID", clientID}, {"element", element}});
  std::optional<AppSessionElement> added;
  auto session = storeAndReread("error adding element", element, [&]() -> Status {
    auto stored = appSessions_.AddElement(element);
    if (!stored) return Fail(stored.error());
    added = std::move(*stored);
    return {};
  });
  if (!session) return Fail(session.error());
  const std::string sessionID = IDText(element.AppSessionID);
  std::vector<AppSessionElement> descendants = added->GetAllChildren();
  // Sent one after another without waiting in between: each queue keeps them in this order.
  std::vector<std::shared_ptr<Delivery>> announcements;
  announcements.push_back(sendEvent(
      *subscriptions_, clientID,
      makeEvent(sessionID, clientID, ElementAdded{std::move(*added)})));
  for (AppSessionElement& d : descendants) {
    announcements.push_back(sendEvent(
        *subscriptions_, clientID,
        makeEvent(sessionID, clientID, ElementAdded{std::move(d)})));
  }
  for (const auto& a : announcements) a->Wait();
  return std::move(*session);
}

Result<AppSession> AppSessionService::RemoveElement(const std::string& clientID,
                                                    const AppSessionElement& element) {
  log::Debug("client removing element", {{"clientID", clientID}, {"element", element}});
  auto session = storeAndReread("error removing element", element,
                                [&] { return appSessions_.RemoveElement(element); });
  if (!session) return Fail(session.error());
  announce(clientID, makeEvent(IDText(element.AppSessionID), clientID, ElementRemoved{element}));
  return std::move(*session);
}

Result<AppSession> AppSessionService::UpdateElementLabel(const std::string& clientID,
                                                         const AppSessionElement& element) {
  log::Debug("client updating element label", {{"clientID", clientID}, {"element", element}});
  auto session = storeAndReread("error updating element label", element,
                                [&] { return appSessions_.UpdateElement(element); });
  if (!session) return Fail(session.error());
  sendEvent(*subscriptions_, clientID,
            makeEvent(IDText(element.AppSessionID), clientID, ElementUpdated{element}))
      ->Wait();
  return std::move(*session);
}

}  // namespace qv::session
