#pragma once

#include <optional>
#include <string_view>

namespace qv::session {

/// The kinds of element an app declares. Code that depends on the kind switches over it without
/// a default, so that the compiler lists every such place when a kind is added.
enum class ElementKind { kAction, kContainer, kHtml, kNumber, kSlider, kString };

/// Every kind, for parsing; a kind added above belongs here too.
inline constexpr ElementKind kElementKinds[] = {ElementKind::kAction, ElementKind::kContainer,
                                                ElementKind::kHtml,   ElementKind::kNumber,
                                                ElementKind::kSlider, ElementKind::kString};

/// The kind named by an app's "type" text, compared exactly; none for a name this version does
/// not know (the caller reports it with the text as it came).
std::optional<ElementKind> ParseElementKind(std::string_view name);

/// The "type" text that names the kind.
std::string_view ElementKindName(ElementKind kind);

}  // namespace qv::session
