#include "devapi/mapping.h"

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
  auto mapped = getElementFromDomain(getGraphContext(session, element), element);
  if (!mapped) {
    log::Error("could not map element", {{"error", mapped.error()}});
    return nullptr;
  }
  return *mapped;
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

Result<ElementGraphParentPtr> getGraphParent(const session::AppSession& session,
                                             const session::AppSessionElement& parent) {
  if (parent.Type == "container") {
    // Mapping the parent computes its own context, so a chain of containers is mapped to the top.
    ElementPtr mapped = ToolSessionElementFromDomain(session, parent);
    if (auto container = std::dynamic_pointer_cast<const Container>(mapped)) {
      return ElementGraphParentPtr(std::make_shared<const Container>(*container));
    }
    return Fail(fmt::format("invalid parent {}", mapped ? fmt::format("&model.{}{{ID:\"{}\"}}", mapped->TypeName(), mapped->ID)
                                                        : std::string("<nil>")));
  }
  log::Debug("invalid parent type for graph parent", {{"session", session.Name}});
  return Fail(fmt::format("invalid parent type {}", parent.Type));
}

Result<ElementPtr> getElementFromDomain(const ElementGraphContext& context,
                                        const session::AppSessionElement& element) {
  auto fill = [&](auto e) -> ElementPtr {
    e->ID = session::IDText(element.ID);
    e->Name = element.Name;
    e->Label = element.Label;
    e->GraphContext = context;
    return e;
  };
  const std::string& type = element.Type;
  if (type == "slider") {
    auto e = std::make_shared<SliderElement>();
    e->Value = element.SliderValue.value_or(0);
    e->MinValue = element.SliderMinValue.value_or(0);
    e->MaxValue = element.SliderMaxValue.value_or(0);
    return fill(std::move(e));
  }
  if (type == "string") {
    auto e = std::make_shared<TextField>();
    e->Value = element.StringValue.value_or("");
    return fill(std::move(e));
  }
  if (type == "action") return fill(std::make_shared<Button>());
  if (type == "number") {
    auto e = std::make_shared<NumberField>();
    e->Value = element.NumberValue.value_or(0);
    return fill(std::move(e));
  }
  if (type == "container") return fill(std::make_shared<Container>());
  if (type == "html") {
    auto e = std::make_shared<HTMLElement>();
    e->HTML = element.HTMLValue.value_or("");
    return fill(std::move(e));
  }
  log::Debug("Invalid element type", {{"type", type}});
  return Fail(fmt::format("invalid element type {}", type));
}

ToolSessionElementUpdated getElementUpdateFromDomain(const session::AppSession& session,
                                                     const session::AppSessionElement& element) {
  auto mapped = getElementFromDomain(getGraphContext(session, element), element);
  if (!mapped) {
    log::Error("Cannot retrieve element update from domain", {{"error", mapped.error()}});
    return {};
  }
  return {*mapped};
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

namespace {

ElementPtr mapOrLog(const session::AppSession& session, const session::AppSessionElement& element,
                    std::string_view failure) {
  auto mapped = getElementFromDomain(getGraphContext(session, element), element);
  if (!mapped) {
    log::Error(failure, {{"error", mapped.error()}});
    return nullptr;
  }
  return *mapped;
}

}  // namespace

ElementPtr getElementAddedFromDomain(const session::AppSession& session,
                                     const session::AppSessionElement& element) {
  return mapOrLog(session, element, "Cannot retrieve element added from domain");
}

ElementPtr getElementRemovedFromDomain(const session::AppSession& session,
                                       const session::AppSessionElement& element) {
  return mapOrLog(session, element, "Cannot retrieve element removed from domain");
}

std::optional<ToolSessionEvent> ToolSessionEventFromDomain(const session::AppSession& session,
                                                           const session::AppSessionEvent& event) {
  if (event.UpdatedElement) return getElementUpdateFromDomain(session, *event.UpdatedElement);
  if (event.TriggeredActionElement) {
    return getElementActionTriggerFromDomain(session, *event.TriggeredActionElement);
  }
  if (event.AddedElement) {
    return ToolSessionElementAdded{getElementAddedFromDomain(session, *event.AddedElement)};
  }
  if (event.RemovedElement) {
    return ToolSessionElementRemoved{getElementRemovedFromDomain(session, *event.RemovedElement)};
  }
  log::Warn("Unsupported tool session event", {{"event", event.Type()}});
  return std::nullopt;
}

}  // namespace qv::devapi
