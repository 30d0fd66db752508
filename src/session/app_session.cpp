#include "session/app_session.h"

#include <algorithm>

namespace qv::session {
namespace {

void appendAllChildren(const AppSessionElement& element, std::vector<AppSessionElement>& out) {
  const std::string parentID = IDText(element.ID);
  for (const AppSessionElement& child : element.Elements) {
    out.push_back(child);
    out.back().ParentID = parentID;
    appendAllChildren(child, out);
  }
}

}  // namespace

std::vector<AppSessionElement> AppSessionElement::GetAllChildren() const {
  std::vector<AppSessionElement> out;
  appendAllChildren(*this, out);
  return out;
}

Result<AppSessionElement> AppSession::GetElementByID(std::string_view id) const {
  for (const AppSessionElement& e : Elements) {
    if (IDText(e.ID) == id) return e;
  }
  return Fail(Errorf("no element with ID \"{}\"", id));
}

std::optional<AppSessionElement> AppSession::getElementByNameAndParent(
    std::string_view name, std::optional<std::uint64_t> parent) const {
  const std::optional<std::string> parentID =
      parent ? std::optional<std::string>(IDText(*parent)) : std::nullopt;
  for (const AppSessionElement& e : Elements) {
    if (e.Name == name && e.ParentID == parentID) return e;
  }
  return std::nullopt;
}

Result<AppSessionElement> AppSession::GetElementByPath(const std::vector<std::string>& path) const {
  std::optional<AppSessionElement> found;
  for (const std::string& name : path) {
    found = getElementByNameAndParent(name, found ? std::optional(found->ID) : std::nullopt);
    if (!found) break;
  }
  if (!found) return Fail("element not found");
  return *found;
}

std::optional<AppSessionElement> AppSession::GetParentOf(const AppSessionElement& element) const {
  if (!element.ParentID) return std::nullopt;
  for (const AppSessionElement& e : Elements) {
    if (IDText(e.ID) == *element.ParentID) return e;
  }
  return std::nullopt;
}

std::vector<std::string> AppSession::GetPath(const AppSessionElement& element) const {
  std::vector<std::string> path{element.Name};
  std::optional<AppSessionElement> parent = GetParentOf(element);
  // A hand-made session may link elements in a cycle; no real path is longer than the list.
  while (parent && path.size() <= Elements.size()) {
    path.push_back(parent->Name);
    parent = GetParentOf(*parent);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace qv::session

fmt::format_context::iterator fmt::formatter<qv::session::AppSessionElement>::format(
    const qv::session::AppSessionElement& e, fmt::format_context& ctx) const {
  std::string text = fmt::format("{{ID:{} AppSessionID:{} ParentID:{} Name:{} Label:{} Type:{}",
                                 e.ID, e.AppSessionID, e.ParentID.value_or("<nil>"), e.Name,
                                 e.Label, ElementKindName(e.kind));
  if (e.NumberValue) text += fmt::format(" NumberValue:{}", *e.NumberValue);
  if (e.StringValue) text += fmt::format(" StringValue:{}", *e.StringValue);
  if (e.SliderValue) text += fmt::format(" SliderValue:{}", *e.SliderValue);
  if (e.HTMLValue) text += fmt::format(" HTMLValue:{}", *e.HTMLValue);
  if (e.SliderMinValue) text += fmt::format(" SliderMinValue:{}", *e.SliderMinValue);
  if (e.SliderMaxValue) text += fmt::format(" SliderMaxValue:{}", *e.SliderMaxValue);
  if (!e.Elements.empty()) text += fmt::format(" Elements:{}", e.Elements.size());
  text += '}';
  return fmt::formatter<std::string_view>::format(text, ctx);
}
