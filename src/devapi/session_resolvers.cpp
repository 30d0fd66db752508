// The tool-session root fields: read the session, change values, trigger actions, follow changes.
#include <charconv>

#include <fmt/format.h>

#include "common/panic.h"
#include "devapi/mapping.h"
#include "devapi/resolver.h"

namespace qv::devapi {

QueryResolver Resolver::Query() { return QueryResolver(*this); }
MutationResolver Resolver::Mutation() { return MutationResolver(*this); }
SubscriptionResolver Resolver::Subscription() { return SubscriptionResolver(*this); }

Result<std::uint64_t> parseSessionID(const std::string& text) {
  std::uint64_t id = 0;
  const char* end = text.data() + text.size();
  // from_chars alone would take a leading "-"-free prefix; the whole text must be digits.
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  if (!digits || ec == std::errc::invalid_argument || ptr != end) {
    return Fail(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("parsing \"{}\": value out of range", text));
  }
  return id;
}

Result<devapi::ToolSession> QueryResolver::ToolSession(RequestContext&, const std::string& id) {
  auto sessionID = parseSessionID(id);
  if (!sessionID) return Fail(sessionID.error());
  auto session = r_.AppSessionsRepo->Read(*sessionID);
  if (!session) return Fail(session.error());
  return ToolSessionFromDomain(*session);
}

Result<devapi::ToolSession> MutationResolver::ToolSessionCreate(RequestContext&) {
  throw Panic("not implemented: ToolSessionCreate - toolSessionCreate");
}

Result<ElementPtr> MutationResolver::ElementUpdate(RequestContext&, const std::string& toolSessionId,
                                                   const std::string& clientId,
                                                   const ElementInput& element) {
  auto sessionID = parseSessionID(toolSessionId);
  if (!sessionID) return Fail(sessionID.error());
  session::AppSessionElementUpdate update{
      .ElementID = element.ElementID,
      .StringValue = element.TextValue,
      .NumberValue = element.NumberValue,
      .HTMLValue = element.HTMLValue,
      .SliderValue = element.SliderValue,
  };
  auto updated = r_.ToolSessionService->UpdateElement(*sessionID, clientId, update);
  if (!updated) return Fail(updated.error());
  return ToolSessionElementFromDomain(updated->Session, updated->Element);
}

Result<ElementPtr> MutationResolver::ElementTrigger(RequestContext& ctx, const std::string& toolSessionId,
                                                    const std::string& clientId,
                                                    const std::string& actionElementId) {
  auto sessionID = parseSessionID(toolSessionId);
  if (!sessionID) return Fail(sessionID.error());
  auto triggered = r_.ToolSessionService->TriggerAction(*sessionID, clientId, actionElementId);
  if (!triggered) return Fail(triggered.error());
  // The caller learns of the trigger only once every subscriber's queue took it.
  ctx.announcements.push_back(triggered->Announcement);
  return ToolSessionElementFromDomain(triggered->Session, triggered->Element);
}

Result<ElementPtr> MutationResolver::ElementSelectionUpdate(RequestContext&, const std::string&,
                                                            const ElementSelectInput&) {
  throw Panic("not implemented: ElementSelectionUpdate - elementSelectionUpdate");
}

Result<ElementPtr> MutationResolver::ListElementAdd(RequestContext&, const std::string&,
                                                    const std::optional<ListElementInput>&) {
  throw Panic("not implemented: ListElementAdd - listElementAdd");
}

Result<ElementPtr> MutationResolver::ListElementRemove(RequestContext&, const std::string&,
                                                       const std::string&) {
  throw Panic("not implemented: ListElementRemove - listElementRemove");
}

Result<Stream<devapi::ToolSessionEvent>> SubscriptionResolver::ToolSessionEvent(
    RequestContext& ctx, const std::string& toolSessionId, const std::string& clientId) {
  auto sessionID = parseSessionID(toolSessionId);
  if (!sessionID) return Fail(sessionID.error());
  if (auto session = r_.AppSessionsRepo->Read(*sessionID); !session) return Fail(session.error());

  // The transport takes each event when it can send it, so nothing is mapped ahead of the
  // client and the graph context is the session's at hand-over time.
  auto subscription = std::make_shared<session::AppSessionSubscription>(
      r_.ToolSessionService->Subscribe(ctx.stop, toolSessionId, clientId));
  session::AppSessionRepository* sessions = r_.AppSessionsRepo;
  std::uint64_t id = *sessionID;
  Stream<devapi::ToolSessionEvent> stream;
  stream.poll = [subscription, sessions, id]() -> Polled<devapi::ToolSessionEvent> {
    for (;;) {
      auto event = subscription->Poll();
      if (!event.HasValue()) {
        return event.IsEnded() ? Polled<devapi::ToolSessionEvent>::Ended() : Polled<devapi::ToolSessionEvent>::NotYet();
      }
      auto session = sessions->ReadShared(id);
      if (!session) continue;
      return Polled<devapi::ToolSessionEvent>::Value(ToolSessionEventFromDomain(**session, **event));
    }
  };
  stream.wait = [subscription](std::function<void()> ready) { subscription->WhenReadable(std::move(ready)); };
  return stream;
}

}  // namespace qv::devapi
