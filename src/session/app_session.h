#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "session/element_kind.h"

/// App definitions, live sessions, the in-memory store and the session service.
namespace qv::session {

/// The decimal text of an identifier, the only text form that names it (no sign, no padding).
inline std::string IDText(std::uint64_t id) { return std::to_string(id); }

/// One live element of a session. Only the value fields of its type are ever present.
struct AppSessionElement {
  std::uint64_t id = 0;
  std::uint64_t app_session_id = 0;
  std::optional<std::string> parent_id;  // decimal ID of the enclosing container
  std::string name;
  std::string label;
  ElementKind kind = ElementKind::kAction;
  std::optional<double> number_value;
  std::optional<std::string> string_value;
  std::optional<double> slider_value;
  std::optional<std::string> html_value;
  std::vector<AppSessionElement> elements;  // children of a container, owned by value
  std::optional<double> slider_min_value;
  std::optional<double> slider_max_value;

  /// All descendants in depth-first pre-order; each copy's ParentID names its immediate parent.
  std::vector<AppSessionElement> GetAllChildren() const;

  bool operator==(const AppSessionElement&) const = default;
};

/// The live session. Under the development store `Elements` holds every element exactly once
/// (top-level ones first, then descendants); every lookup walks that list only and finds
/// parents through ParentID, never through a container's own children.
struct AppSession {
  std::uint64_t id = 0;
  std::string title;
  std::string name;
  std::optional<std::chrono::system_clock::time_point> created_at;
  std::vector<AppSessionElement> elements;
  std::string client_id;

  /// A copy of the first element whose decimal ID is exactly `id`.
  Result<AppSessionElement> GetElementByID(std::string_view id) const;
  /// Resolves names from a top-level element down through ParentID links.
  Result<AppSessionElement> GetElementByPath(const std::vector<std::string>& path) const;
  /// The first element named `name` whose parent is `parent` (top-level when none).
  std::optional<AppSessionElement> GetElementByNameAndParent(
      std::string_view name, std::optional<std::uint64_t> parent) const;
  /// A copy of the element named by `element.ParentID`, or none.
  std::optional<AppSessionElement> GetParentOf(const AppSessionElement& element) const;
  /// Names from the outermost ancestor that can be found down to `element`.
  std::vector<std::string> GetPath(const AppSessionElement& element) const;

  bool operator==(const AppSession&) const = default;
};

}  // namespace qv::session

/// One-line rendering for log attributes; children are shown by count, not in full.
template <>
struct fmt::formatter<qv::session::AppSessionElement> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const qv::session::AppSessionElement& e,
                                       fmt::format_context& ctx) const;
};
