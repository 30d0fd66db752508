/*
 * Answers lookups by scanning the session's flat element list from the front, so the first match
 * wins, and hands back copies. Path lookup runs downwards, using each found element's ID as the
 * parent for the next name, while GetPath climbs the parent links and reverses what it gathered.
 * GetAllChildren reads the nested children instead and sets the parent links that the lookups
 * compare.
 */
#include "session/app_session.h"

#include <algorithm>

namespace qv::session {
namespace {

void AppendAllChildren(const AppSessionElement& element, std::vector<AppSessionElement>& out) {
  const std::string parent_id = IDText(element.id);
  for (const AppSessionElement& child : element.elements) {
    out.push_back(child);
    // Overwrites whatever link the nested child had, so IDs must be assigned before this runs: a
    // child of the element with ID 7 gets "7".
    out.back().parent_id = parent_id;
    AppendAllChildren(child, out);
  }
}

}  // namespace

std::vector<AppSessionElement> AppSessionElement::GetAllChildren() const {
  std::vector<AppSessionElement> out;
  AppendAllChildren(*this, out);
  return out;
}

Result<AppSessionElement> AppSession::GetElementByID(std::string_view id) const {
  for (const AppSessionElement& e : elements) {
    if (IDText(e.id) == id) return e;
  }
  return Fail(Errorf("no element with ID \"{}\"", id));
}

std::optional<AppSessionElement> AppSession::GetElementByNameAndParent(
    std::string_view name, std::optional<std::uint64_t> parent) const {
  const std::optional<std::string> parent_id =
      parent ? std::optional<std::string>(IDText(*parent)) : std::nullopt;
  for (const AppSessionElement& e : elements) {
    // Two absent parents compare equal, so a call without a parent matches top-level elements
    // only.
    if (e.name == name && e.parent_id == parent_id) return e;
  }
  return std::nullopt;
}

Result<AppSessionElement> AppSession::GetElementByPath(const std::vector<std::string>& path) const {
  std::optional<AppSessionElement> found;
  for (const std::string& name : path) {
    found = GetElementByNameAndParent(name, found ? std::optional(found->id) : std::nullopt);
    // Going on with nothing found would search the next name at top level: {"x", "a"} could then
    // resolve to a top-level "a".
    if (!found) break;
  }
  // An empty path skips the loop and fails here too.
  if (!found) return Fail("element not found");
  return *found;
}

std::optional<AppSessionElement> AppSession::GetParentOf(const AppSessionElement& element) const {
  if (!element.parent_id) return std::nullopt;
  for (const AppSessionElement& e : elements) {
    if (IDText(e.id) == *element.parent_id) return e;
  }
  return std::nullopt;
}

std::vector<std::string> AppSession::GetPath(const AppSessionElement& element) const {
  std::vector<std::string> path{element.name};
  std::optional<AppSessionElement> parent = GetParentOf(element);
  // A hand-made session may link elements in a cycle; no real path is longer than the list.
  while (parent && path.size() <= elements.size()) {
    path.push_back(parent->name);
    parent = GetParentOf(*parent);
  }
  // Names were gathered from the element upwards, so c, b, a becomes a, b, c.
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace qv::session

fmt::format_context::iterator fmt::formatter<qv::session::AppSessionElement>::format(
    const qv::session::AppSessionElement& e, fmt::format_context& ctx) const {
  std::string text = fmt::format("{{ID:{} AppSessionID:{} ParentID:{} Name:{} Label:{} Type:{}",
                                 e.id, e.app_session_id, e.parent_id.value_or("<nil>"), e.name,
                                 e.label, ElementKindName(e.kind));
  if (e.number_value) text += fmt::format(" NumberValue:{}", *e.number_value);
  if (e.string_value) text += fmt::format(" StringValue:{}", *e.string_value);
  if (e.slider_value) text += fmt::format(" SliderValue:{}", *e.slider_value);
  if (e.html_value) text += fmt::format(" HTMLValue:{}", *e.html_value);
  if (e.slider_min_value) text += fmt::format(" SliderMinValue:{}", *e.slider_min_value);
  if (e.slider_max_value) text += fmt::format(" SliderMaxValue:{}", *e.slider_max_value);
  if (!e.elements.empty()) text += fmt::format(" Elements:{}", e.elements.size());
  text += '}';
  // The inherited formatter applies any width or alignment to the finished line as a whole.
  return fmt::formatter<std::string_view>::format(text, ctx);
}
