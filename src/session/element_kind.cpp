/*
 * Translates between element kinds and their type texts, with the switch in ElementKindName as the
 * one table for both directions.
 */
#include "session/element_kind.h"

namespace qv::session {

std::optional<ElementKind> ParseElementKind(std::string_view name) {
  for (ElementKind kind : kElementKinds) {
    // Exact match: "Slider" or an empty text fits no kind.
    if (ElementKindName(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string_view ElementKindName(ElementKind kind) {
  switch (kind) {
    case ElementKind::kAction: return "action";
    case ElementKind::kContainer: return "container";
    case ElementKind::kHtml: return "html";
    case ElementKind::kNumber: return "number";
    case ElementKind::kSlider: return "slider";
    case ElementKind::kString: return "string";
  }
  return "";  // not reached: every kind is named above
}

}  // namespace qv::session
