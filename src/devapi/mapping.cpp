#include "devapi/mapping.h"

#include <type_traits>
#include <variant>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "common/log.h"

namespace qv::devapi {

std::string NewUUID() {
  // One generator per thread: it is not safe to share, and seeding it per call is slow.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

namespace {

ElementGraphContext getGraphContext(const session::AppSession& session,
                                    const session::AppSessionElement& element);

ElementPtr getElementFromDomain(const ElementGraphContext& context,
                                const session::AppSessionElement& element) {
  auto fill = [&](auto e) -> ElementPtr {
    e->ID = session::IDText(element.ID);
    e->Name = element.Name;
    e->Label = element.Label;
    e->GraphContext = context;
    return e;
  };
  switch (element.kind) {
    case session::ElementKind::kSlider: {
      auto e = std::make_shared<SliderElement>();
      e->Value = element.SliderValue.value_or(0);
      e->MinValue = element.SliderMinValue.value_or(0);
      e->MaxValue = element.SliderMaxValue.value_or(0);
      return fill(std::move(e));
    }
    case session::ElementKind::kString: {
      auto e = std::make_shared<TextField>();
      e->Value = element.StringValue.value_or("");
      return fill(std::move(e));
    }
    case session::ElementKind::kAction: return fill(std::make_shared<Button>());
    case session::ElementKind::kNumber: {
      auto e = std::make_shared<NumberField>();
      e->Value = element.NumberValue.value_or(0);
      return fill(std::move(e));
    }
    case session::ElementKind::kContainer: return fill(std::make_shared<Container>());
    case session::ElementKind::kHtml: {
      auto e = std::make_shared<HTMLElement>();
      e->HTML = element.HTMLValue.value_or("");
      return fill(std::move(e));
    }
  }
  return nullptr;  // not reached: every kind is mapped above
}

Result<ElementGraphParentPtr> getGraphParent(const session::AppSession& session,
                                             const session::AppSessionElement& parent) {
  if (parent.kind != session::ElementKind::kContainer) {
    log::Debug("invalid parent type for graph parent", {{"session", session.Name}});
    return Fail(fmt::format("invalid parent type {}", session::ElementKindName(parent.kind)));
  }
  // The parent's own context is computed too, so a chain of containers is mapped to the top.
  auto container = std::make_shared<Container>();
  container->ID = session::IDText(parent.ID);
  container->Name = parent.Name;
  container->Label = parent.Label;
  container->GraphContext = getGraphContext(session, parent);
  return ElementGraphParentPtr(std::move(container));
}

ElementGraphContext getGraphContext(const session::AppSession& session,
                                    const session::AppSessionElement& element) {
  if (!element.ParentID) return {};
  auto parent = session.GetElementByID(*element.ParentID);
  if (!parent) {
    log::Info("could not get graph parent, returning empty context", {{"element", element}});
    return {};
  }
  auto graphParent = getGraphParent(session, *parent);
  if (!graphParent) {
    log::Info("error getting graph parent, returning empty context",
              {{"element", element}, {"error", graphParent.error()}});
    return {};
  }
  ElementGraphContext context;
  context.Parent = std::move(*graphParent);
  return context;
}

ToolSessionActionTriggered getElementActionTriggerFromDomain(
    const session::AppSession& session, const session::AppSessionElement& element) {
  // The trigger names a button whatever the element's type.
  auto button = std::make_shared<Button>();
  button->ID = session::IDText(element.ID);
  button->Label = element.Label;
  button->Name = element.Name;
  button->GraphContext = getGraphContext(session, element);
  return {std::move(button)};
}

}  // namespace

ToolSession ToolSessionFromDomain(const session::AppSession& session) {
  ToolSession out;
  out.ID = session::IDText(session.ID);
  out.Title = session.Title;
  out.Name = session.Name;
  out.AllElements = ToolSessionElementsFromDomain(session);
  out.IsActive = true;
  out.ClientID = NewUUID();
  return out;
}

std::vector<ElementPtr> ToolSessionElementsFromDomain(const session::AppSession& session) {
  std::vector<ElementPtr> out;
  out.reserve(session.Elements.size());
  for (const auto& element : session.Elements) {
    out.push_back(ToolSessionElementFromDomain(session, element));
  }
  return out;
}

ElementPtr ToolSessionElementFromDomain(const session::AppSession& session,
                                        const session::AppSessionElement& element) {
  return getElementFromDomain(getGraphContext(session, element), element);
}

ToolSessionEvent ToolSessionEventFromDomain(const session::AppSession& session,
                                            const session::AppSessionEvent& event) {
  return std::visit(
      [&](const auto& change) -> ToolSessionEvent {
        using Change = std::decay_t<decltype(change)>;
        if constexpr (std::is_same_v<Change, session::ActionTriggered>) {
          return getElementActionTriggerFromDomain(session, change.element);
        } else {
          ElementPtr element = ToolSessionElementFromDomain(session, change.element);
          if constexpr (std::is_same_v<Change, session::ElementUpdated>) {
            return ToolSessionElementUpdated{std::move(element)};
          } else if constexpr (std::is_same_v<Change, session::ElementAdded>) {
            return ToolSessionElementAdded{std::move(element)};
          } else {
            static_assert(std::is_same_v<Change, session::ElementRemoved>);
            return ToolSessionElementRemoved{std::move(element)};
          }
        }
      },
      event.change);
}

}  // namespace qv::devapi
