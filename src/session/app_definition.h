#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "session/app_session.h"
#include "session/element_kind.h"

namespace qv::session {

/// Deepest element nesting (and deepest default value) a definition may have. The tree is walked
/// recursively; a bound keeps a hostile or broken reader answer from exhausting the stack.
inline constexpr int kMaxDefinitionDepth = 512;

struct AppDefinitionElement;

/// The data of a definition element; AppDefinitionElement adds the parent link on top.
struct AppDefinitionElementFields {
  std::string name;
  std::string label;
  std::string type;           // as the app sent it
  json::Value default_value;  // any JSON value; null when absent
  double slider_min_value = 0;
  double slider_max_value = 0;
  std::vector<AppDefinitionElement> elements;
  /// The JSON held an "elements" array (even an empty one); only String() looks at it.
  bool has_elements_list = false;
};

/// One element of an app's declared tree.
///
/// `Parent` is a non-owning link set by SetElementParents. Copies and moves carry the linkage
/// over: a child that was linked to its parent is linked to the parent's copy, so a definition
/// stays consistent when it is returned or stored by value.
struct AppDefinitionElement : AppDefinitionElementFields {
  const AppDefinitionElement* parent = nullptr;

  AppDefinitionElement() = default;
  AppDefinitionElement(const AppDefinitionElement& other);
  AppDefinitionElement(AppDefinitionElement&& other) noexcept;
  AppDefinitionElement& operator=(const AppDefinitionElement& other);
  AppDefinitionElement& operator=(AppDefinitionElement&& other) noexcept;
  ~AppDefinitionElement() = default;

  /// The kind its Type names; none for a name this version does not know.
  std::optional<ElementKind> Kind() const { return ParseElementKind(type); }
  /// Links this element's children to it, at every depth below.
  void SetAsParentOnChildren();
  /// One session element, with its subtree for a container (children that fail are left out).
  Result<AppSessionElement> CreateSessionElement() const;
  /// Names from the top-level ancestor down to this element, following Parent links.
  std::vector<std::string> GetPath() const;
  /// One line for log messages.
  std::string String() const;

 private:
  void RelinkChildrenFrom(const AppDefinitionElement* old);
};

/// The app's declaration as the Python reader reports it.
struct AppDefinition {
  std::string title;
  std::string name;
  std::vector<AppDefinitionElement> elements;

  void SetElementParents();
  AppSession CreateSession() const;
  std::vector<AppSessionElement> CreateAppSessionElements() const;
  /// The definition-side path lookup used by the session difference. The pointer refers into
  /// this definition and is valid while it is unchanged.
  Result<const AppDefinitionElement*> GetElementByPath(const std::vector<std::string>& path) const;
};

/// Session elements for a list of definition elements; ones that cannot be made are logged
/// ("could not create session element") and left out together with their subtree.
std::vector<AppSessionElement> CreateSessionElements(
    const std::vector<AppDefinitionElement>& elements);

/// A JSON value in its natural text form, as error texts print a default: numbers in their
/// shortest form (5, 0.25, 1e+06), texts unchanged, null as "<nil>", lists as "[a b]",
/// objects as "map[k:v]" with sorted keys.
std::string NaturalText(const json::Value& value);

Status DecodeJson(const json::Value& v, AppDefinition& out);
Status DecodeJson(const json::Value& v, AppDefinitionElement& out);

/// The JSON form; an empty children list is left out.
json::Value ToJson(const AppDefinitionElement& element);
json::Value ToJson(const AppDefinition& definition);

}  // namespace qv::session
