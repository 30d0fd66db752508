#include "devapi/mapping.h"

#include <fmt/format.h>

#include <array>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstring>
#include <type_traits>
#include <variant>

#include "common/log.h"
#include "common/random_bytes.h"

namespace qv::devapi {

namespace {

// With 16-byte UUIDs one fetch is 256 * 16 = 4096 bytes. The pool is a whole number of UUIDs, so
// used lands exactly on the end and a copy cannot run past it.
constexpr std::size_t kUuidsPerFetch = 256;
constexpr std::size_t kUuidBytes = sizeof(boost::uuids::uuid);

// Random bytes for many identifiers at once: one system call per identifier showed in profiles
// of `toolSession`, which makes a client ID per request.
struct RandomPool {
  std::array<unsigned char, kUuidsPerFetch * kUuidBytes> bytes{};
  // Bytes before this offset are spent. It starts at the end, so a new pool counts as empty and
  // the first NewUUID on a thread fills it.
  std::size_t used = bytes.size();

  bool Fill() {
    if (!FillRandomBytes(bytes)) return false;  // the fallback generator serves this one
    used = 0;
    return true;
  }
};

}  // namespace

// Takes the next 16 bytes of this thread's pool and stamps the version and variant bits on them.
// The pool is thread_local, so no lock is needed.
std::string NewUUID() {
  thread_local RandomPool pool;
  if (pool.used == pool.bytes.size() && !pool.Fill()) {
    // One generator per thread: it is not safe to share, and seeding it per call is slow.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
  }
  boost::uuids::uuid id{};
  std::memcpy(id.data, pool.bytes.data() + pool.used, kUuidBytes);
  // Moved on at once, so that no two identifiers are cut from the same bytes.
  pool.used += kUuidBytes;
  // Four bits of byte 6 and two of byte 8 are fixed, which leaves 122 random bits. For example
  // 0xAB in byte 6 becomes 0x4B, and 0x12 in byte 8 becomes 0x92.
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4: random
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // variant: RFC 4122
  return boost::uuids::to_string(id);
}

namespace {

// Declared early because it and GetGraphParent call each other.
ElementGraphContext GetGraphContext(const session::AppSession& session,
                                    const session::AppSessionElement& element);

ElementPtr NewElement(const session::AppSessionElement& element, ElementGraphContext context,
                      ElementFields fields) {
  return std::make_shared<const Element>(Element{.id = session::IDText(element.id),
                                                 .name = element.name,
                                                 .label = element.label,
                                                 .graph_context = std::move(context),
                                                 .fields = std::move(fields)});
}

ElementPtr GetElementFromDomain(const ElementGraphContext& context,
                                const session::AppSessionElement& element) {
  switch (element.kind) {
    case session::ElementKind::kSlider:
      return NewElement(element, context,
                        SliderElement{.value = element.slider_value.value_or(0),
                                      .min_value = element.slider_min_value.value_or(0),
                                      .max_value = element.slider_max_value.value_or(0)});
    case session::ElementKind::kString:
      return NewElement(element, context, TextField{element.string_value.value_or("")});
    case session::ElementKind::kAction: return NewElement(element, context, Button{});
    case session::ElementKind::kNumber:
      return NewElement(element, context, NumberField{element.number_value.value_or(0)});
    case session::ElementKind::kContainer: return NewElement(element, context, Container{});
    case session::ElementKind::kHtml:
      return NewElement(element, context, HTMLElement{element.html_value.value_or("")});
  }
  return nullptr;  // not reached: every kind is mapped above
}

Result<ElementPtr> GetGraphParent(const session::AppSession& session,
                                  const session::AppSessionElement& parent) {
  if (parent.kind != session::ElementKind::kContainer) {
    log::Debug("invalid parent type for graph parent", {{"session", session.name}});
    return Fail(fmt::format("invalid parent type {}", session::ElementKindName(parent.kind)));
  }
  // The parent's own context is computed too, so a chain of containers is mapped to the top.
  return NewElement(parent, GetGraphContext(session, parent), Container{});
}

// Fills only the parent; affected_by and affects stay empty. Lookup problems are logged and not
// returned, so one bad link costs an element its nesting but does not fail the session.
ElementGraphContext GetGraphContext(const session::AppSession& session,
                                    const session::AppSessionElement& element) {
  if (!element.parent_id) return {};
  auto parent = session.GetElementByID(*element.parent_id);
  // The ID names no element of this session, so the element is shown as if it were at the top
  // level.
  if (!parent) {
    log::Info("could not get graph parent, returning empty context", {{"element", element}});
    return {};
  }
  auto graph_parent = GetGraphParent(session, *parent);
  if (!graph_parent) {
    log::Info("error getting graph parent, returning empty context",
              {{"element", element}, {"error", graph_parent.error()}});
    return {};
  }
  ElementGraphContext context;
  context.parent = std::move(*graph_parent);
  return context;
}

ToolSessionActionTriggered GetElementActionTriggerFromDomain(
    const session::AppSession& session, const session::AppSessionElement& element) {
  // The trigger names a button whatever the element's type.
  return {NewElement(element, GetGraphContext(session, element), Button{})};
}

}  // namespace

ToolSession ToolSessionFromDomain(const session::AppSession& session) {
  ToolSession out;
  out.id = session::IDText(session.id);
  out.title = session.title;
  out.name = session.name;
  out.all_elements = ToolSessionElementsFromDomain(session);
  out.is_active = true;
  // Two mappings of the same session differ in this member, so results must not be compared as a
  // whole.
  out.client_id = NewUUID();
  return out;
}

std::vector<ElementPtr> ToolSessionElementsFromDomain(const session::AppSession& session) {
  std::vector<ElementPtr> out;
  out.reserve(session.elements.size());
  // Each element gets its own copy of its parent chain: two children of one container point to two
  // Container objects with equal IDs. Compare parents by ID, not by pointer.
  for (const auto& element : session.elements) {
    out.push_back(ToolSessionElementFromDomain(session, element));
  }
  return out;
}

ElementPtr ToolSessionElementFromDomain(const session::AppSession& session,
                                        const session::AppSessionElement& element) {
  return GetElementFromDomain(GetGraphContext(session, element), element);
}

ToolSessionEvent ToolSessionEventFromDomain(const session::AppSession& session,
                                            const session::AppSessionEvent& event) {
  // The element comes from the event and not from the session's list, so a removed element can
  // still be mapped. Its parent is looked up in the session as passed in.
  return std::visit(
      [&](const auto& change) -> ToolSessionEvent {
        using Change = std::decay_t<decltype(change)>;
        if constexpr (std::is_same_v<Change, session::ActionTriggered>) {
          return GetElementActionTriggerFromDomain(session, change.element);
        } else {
          ElementPtr element = ToolSessionElementFromDomain(session, change.element);
          if constexpr (std::is_same_v<Change, session::ElementUpdated>) {
            return ToolSessionElementUpdated{std::move(element)};
          } else if constexpr (std::is_same_v<Change, session::ElementAdded>) {
            return ToolSessionElementAdded{std::move(element)};
          } else {
            // A new kind of change stops the build here until it is mapped, and does not pass
            // silently as a removal.
            static_assert(std::is_same_v<Change, session::ElementRemoved>);
            return ToolSessionElementRemoved{std::move(element)};
          }
        }
      },
      event.change);
}

}  // namespace qv::devapi
