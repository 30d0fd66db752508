// The tool-session root fields: read the session, change values, trigger actions, follow changes.
#include <fmt/format.h>

#include <charconv>

#include "common/panic.h"
#include "devapi/mapping.h"
#include "devapi/resolver.h"

namespace qv::devapi {

QueryResolver Resolver::Query() { return QueryResolver(*this); }
MutationResolver Resolver::Mutation() { return MutationResolver(*this); }
SubscriptionResolver Resolver::Subscription() { return SubscriptionResolver(*this); }

namespace {

/// What one element's record and value take while an answer is built (measured: ~300 bytes
/// for a number field with a 25-character label).
constexpr std::size_t kElementAnswerBytes = 384;

}  // namespace

// Accepts decimal digits only, so a sign, a space or an empty string is a syntax error. Leading
// zeros pass: "007" gives 7.
Result<std::uint64_t> ParseSessionId(const std::string& text) {
  std::uint64_t id = 0;
  const char* end = text.data() + text.size();
  // from_chars alone would take a leading "-"-free prefix; the whole text must be digits.
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  // This test must come before the range test. For "18446744073709551616", one above the 64-bit
  // maximum, from_chars consumes all the digits and leaves ptr at end, so the text passes here and
  // is reported as out of range below.
  if (!digits || ec == std::errc::invalid_argument || ptr != end) {
    return Fail(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("parsing \"{}\": value out of range", text));
  }
  return id;
}

Result<devapi::ToolSession> QueryResolver::ToolSession(RequestContext& ctx, const std::string& id) {
  auto session_id = ParseSessionId(id);
  if (!session_id) return Fail(session_id.error());
  // The shared copy: reading a large session copies nothing.
  auto session = r_.app_sessions_repo->ReadShared(*session_id);
  if (!session) return Fail(session.error());
  // The elements' records and values live until the answer is written: charged with it.
  if (ctx.answer && !ctx.answer->Charge((*session)->elements.size() * kElementAnswerBytes))
    return Fail(ctx.answer->Refusal());
  return ToolSessionFromDomain(**session);
}

Result<devapi::ToolSession> MutationResolver::ToolSessionCreate(RequestContext&) {
  throw Panic("not implemented: ToolSessionCreate - toolSessionCreate");
}

Result<ElementPtr> MutationResolver::ElementUpdate(RequestContext&,
                                                   const std::string& tool_session_id,
                                                   const std::string& client_id,
                                                   const ElementInput& element) {
  auto session_id = ParseSessionId(tool_session_id);
  if (!session_id) return Fail(session_id.error());
  // The client id is not part of the update; it travels beside it as a separate argument of
  // UpdateElement.
  session::AppSessionElementUpdate update{
      .element_id = element.element_id,
      .string_value = element.text_value,
      .number_value = element.number_value,
      .html_value = element.html_value,
      .slider_value = element.slider_value,
  };
  auto updated = r_.tool_session_service->UpdateElement(*session_id, client_id, update);
  if (!updated) return Fail(updated.error());
  // The service's result carries both the session and the element, so the reply is mapped from
  // that one outcome without reading the repository again.
  return ToolSessionElementFromDomain(updated->session, updated->element);
}

// The trigger's result has three parts: session and element make the reply, and the announcement
// goes into the request context. Executed::Poll in service.cpp answers NotYet while an
// announcement there is not done. A failed trigger returns before adding one, so it does not delay
// its own error.
Result<ElementPtr> MutationResolver::ElementTrigger(RequestContext& ctx,
                                                    const std::string& tool_session_id,
                                                    const std::string& client_id,
                                                    const std::string& action_element_id) {
  auto session_id = ParseSessionId(tool_session_id);
  if (!session_id) return Fail(session_id.error());
  auto triggered =
      r_.tool_session_service->TriggerAction(*session_id, client_id, action_element_id);
  if (!triggered) return Fail(triggered.error());
  // The caller learns of the trigger only once every subscriber's queue took it.
  ctx.announcements.push_back(triggered->announcement);
  return ToolSessionElementFromDomain(triggered->session, triggered->element);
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

Result<EventStream> SubscriptionResolver::ToolSessionEvent(RequestContext& ctx,
                                                           const std::string& tool_session_id,
                                                           const std::string& client_id) {
  auto session_id = ParseSessionId(tool_session_id);
  if (!session_id) return Fail(session_id.error());
  if (auto session = r_.app_sessions_repo->Read(*session_id); !session)
    return Fail(session.error());

  // The transport takes each event when it can send it, so nothing is mapped ahead of the
  // client and the graph context is the session's at hand-over time.
  session::AppSessionRepository* sessions = r_.app_sessions_repo;
  std::uint64_t id = *session_id;
  return r_.tool_session_service->Subscribe(ctx.stop, tool_session_id, client_id)
      .Events()
      .FilterMap(
          [sessions, id](session::AppSessionEventPtr event) -> std::optional<graphql::Value> {
            auto session = sessions->ReadShared(id);
            if (!session) return std::nullopt;
            return ToValue(ToolSessionEventFromDomain(**session, *event));
          });
}

}  // namespace qv::devapi
