/*
 * Turns an app's JSON definition into a tree of elements, and that tree into the elements of a
 * session, back into JSON or into readable text. Decoding checks types and limits nesting;
 * defaults are checked against the element's kind only when a session is created, where an
 * unusable element is logged and left out. Children live by value in their parent's list and point
 * back to it, so copies and moves must repair those pointers. Decoding sets no parent links:
 * SetElementParents has to run before GetPath can reach the enclosing containers.
 */
#include "session/app_definition.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "common/log.h"

namespace qv::session {

// ---- Parent links -------------------------------------------------------------------------

AppDefinitionElement::AppDefinitionElement(const AppDefinitionElement& other)
    : AppDefinitionElementFields(other), parent(other.parent) {
  // The copied children still point at `other`; without this step their paths would run through
  // the old element and dangle once it is gone. The copy itself keeps the parent of `other`, which
  // must outlive any use of that link.
  RelinkChildrenFrom(&other);
}

// The parent link is not among the moved fields, so it can still be read from `other` afterwards.
// Moving the list hands over its storage: the children stay at their addresses and just need the
// new parent. Being noexcept lets a growing std::vector move elements instead of copying them.
AppDefinitionElement::AppDefinitionElement(AppDefinitionElement&& other) noexcept
    : AppDefinitionElementFields(std::move(other)), parent(other.parent) {
  RelinkChildrenFrom(&other);
}

AppDefinitionElement& AppDefinitionElement::operator=(const AppDefinitionElement& other) {
  if (this != &other) {
    AppDefinitionElementFields::operator=(other);
    parent = other.parent;
    RelinkChildrenFrom(&other);
  }
  return *this;
}

AppDefinitionElement& AppDefinitionElement::operator=(AppDefinitionElement&& other) noexcept {
  // Moving an element onto itself could empty its own list, hence the check.
  if (this != &other) {
    AppDefinitionElementFields::operator=(std::move(other));
    parent = other.parent;
    RelinkChildrenFrom(&other);
  }
  return *this;
}

// Children copied or moved from `old` that were linked to it are linked to this element;
// children that were never linked stay unlinked, as before SetElementParents.
void AppDefinitionElement::RelinkChildrenFrom(const AppDefinitionElement* old) {
  // One level is enough. When children are copied, their own copy constructor relinks the next
  // level; when the list is moved, the children keep their addresses and the links below them stay
  // right.
  for (AppDefinitionElement& child : elements) {
    if (child.parent == old) child.parent = this;
  }
}

void AppDefinitionElement::SetAsParentOnChildren() {
  for (AppDefinitionElement& child : elements) {
    child.parent = this;
    child.SetAsParentOnChildren();
  }
}

void AppDefinition::SetElementParents() {
  for (AppDefinitionElement& e : elements) {
    // The null link marks a top-level element and ends the walk in GetPath. The definition itself
    // is not an element and adds no name to a path.
    e.parent = nullptr;
    e.SetAsParentOnChildren();
  }
}

std::vector<std::string> AppDefinitionElement::GetPath() const {
  std::vector<std::string> path;
  // Collected from the inside out, then reversed: for "b" inside "a" the loop gathers b, a and the
  // result is {a, b}, the order GetElementByPath expects.
  for (const AppDefinitionElement* e = this; e != nullptr; e = e->parent) path.push_back(e->name);
  std::reverse(path.begin(), path.end());
  return path;
}

// ---- Definition to session ------------------------------------------------------------------

Result<AppSessionElement> AppDefinitionElement::CreateSessionElement() const {
  AppSessionElement out;
  out.name = name;
  out.label = label;
  std::optional<ElementKind> kind = Kind();
  // The kind comes from the type text; a text that names no kind makes the element unusable.
  if (!kind) return Fail(Errorf("unexpected element type \"{}\"", type));
  out.kind = *kind;
  auto invalid_default = [&] {
    return Fail(Errorf("parameter {} of type {} has invalid default \"{}\"", name, type,
                       NaturalText(default_value)));
  };
  switch (*kind) {
    case ElementKind::kSlider:
      // Whole numbers pass this check too, so a default of 3 becomes 3.0. A null default fails and
      // reads <nil> in the message.
      if (!default_value.is_number()) return invalid_default();
      out.slider_value = default_value.get<double>();
      out.slider_min_value = slider_min_value;
      out.slider_max_value = slider_max_value;
      break;
    case ElementKind::kString:
      if (!default_value.is_string()) return invalid_default();
      out.string_value = default_value.get<std::string>();
      break;
    case ElementKind::kAction: break;
    case ElementKind::kNumber:
      if (!default_value.is_number()) return invalid_default();
      out.number_value = default_value.get<double>();
      break;
    // A bad child is dropped inside this call, so it never makes its container fail. The
    // container's own default is not looked at.
    case ElementKind::kContainer: out.elements = CreateSessionElements(elements); break;
    case ElementKind::kHtml:
      if (!default_value.is_string()) return invalid_default();
      out.html_value = default_value.get<std::string>();
      break;
  }
  return out;
}

// Keeps the order of the definitions. The result can be shorter than the input, so positions in
// the two lists need not agree.
std::vector<AppSessionElement> CreateSessionElements(
    const std::vector<AppDefinitionElement>& elements) {
  std::vector<AppSessionElement> out;
  out.reserve(elements.size());
  for (const AppDefinitionElement& d : elements) {
    auto element = d.CreateSessionElement();
    if (!element) {
      log::Warn("could not create session element", {{"error", element.error()}});
      continue;
    }
    out.push_back(std::move(*element));
  }
  return out;
}

std::vector<AppSessionElement> AppDefinition::CreateAppSessionElements() const {
  return CreateSessionElements(elements);
}

AppSession AppDefinition::CreateSession() const {
  AppSession s;
  s.title = title;
  s.name = name;
  s.elements = CreateAppSessionElements();
  return s;
}

Result<const AppDefinitionElement*> AppDefinition::GetElementByPath(
    const std::vector<std::string>& path) const {
  const std::vector<AppDefinitionElement>* list = &elements;
  const AppDefinitionElement* found = nullptr;
  for (const std::string& name : path) {
    // Reset for each name, so that a match from the level above cannot hide a miss on this one.
    found = nullptr;
    const AppDefinitionElement* container = nullptr;
    for (const AppDefinitionElement& e : *list) {
      if (e.name != name) continue;
      // Among siblings of the same name a container is preferred, the last one if there are
      // several; otherwise the first match counts.
      if (found == nullptr) found = &e;
      if (e.Kind() == ElementKind::kContainer) container = &e;
    }
    if (found == nullptr) return Fail("element definition not found");
    if (container != nullptr) {
      found = container;
      list = &container->elements;
    }
  }
  // Reached with nothing found when the path is empty.
  if (found == nullptr) return Fail("element definition not found");
  // Points into this definition's own lists, so it is valid only until they change or the
  // definition goes away.
  return found;
}

// ---- Text forms -----------------------------------------------------------------------------

namespace {

// The shortest digits that read back as `d`, with the exponent form used for very large and
// very small magnitudes (below 1e-4, or 1e+06 and up).
std::string ShortestNumber(double d) {
  char buf[64];
  // Without a precision to_chars gives the shortest digits that read back exactly. The longest
  // result has 24 characters, so the buffer cannot overflow and `ec` needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  // Splits the number into bare digits and an exponent: 1234.5 is "1.2345e+03", which leaves
  // "12345" and 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    // The exponent has at least two digits: 1500000 becomes "1.5e+06".
    return fmt::format("{}{}e{}{:02}", sign, mantissa, exp < 0 ? '-' : '+', std::abs(exp));
  }
  int point = exp + 1;  // digits before the decimal point
  // 0.00012 has digits "12" and exponent -4, so `point` is -3 and three zeros go in front:
  // "0.00012".
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  // No fraction is left; 100 has the single digit "1" and `point` 3, so two zeros are added.
  if (static_cast<size_t>(point) >= digits.size()) {
    return sign + digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  }
  // For 1234.5 `point` is 4, which splits "12345" into "1234" and "5".
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." +
         digits.substr(static_cast<size_t>(point));
}

// Depth of a JSON value, walked without recursion; stops counting past `limit`.
int JsonDepth(const json::Value& root, int limit) {
  // A scalar or an empty list has depth 1 and [[1]] has depth 3. Once the limit is passed the
  // result is just some number above it, good for comparing but not as the true depth.
  std::vector<std::pair<const json::Value*, int>> stack{{&root, 1}};
  int deepest = 0;
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (deepest > limit) return deepest;
    if (v->is_structured()) {
      for (const json::Value& child : *v) stack.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

// Integers go through ShortestNumber as well, so 1000000 reads "1e+06". Strings are not quoted,
// inside lists either: [1, "a"] gives "[1 a]". The function recurses into nested values, so their
// depth must be bounded beforehand.
std::string NaturalText(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "<nil>";
    case json::Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::string: return v.get<std::string>();
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return ShortestNumber(v.get<double>());
    case json::Value::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += NaturalText(v[i]);
      }
      return out + "]";
    }
    case json::Value::value_t::object: {
      // Sorted by key so that equal objects give the same text whatever the order of their
      // members, for example "map[a:1 b:2]".
      std::vector<std::pair<std::string, const json::Value*>> members;
      for (const auto& [key, member] : v.items()) members.emplace_back(key, &member);
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ' ';
        out += members[i].first + ":" + NaturalText(*members[i].second);
      }
      return out + "]";
    }
    default: return v.dump();
  }
}

std::string AppDefinitionElement::String() const {
  std::string children;
  // A list that is present but empty prints as ", Elements: {}"; an absent one prints nothing.
  if (has_elements_list) {
    children = ", Elements: {";
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) children += ", ";
      children += elements[i].String();
    }
    children += "}";
  }
  return fmt::format("AppElementDefinition{{Name: `{}`, Type: `{}`, Default: \"{}\"{}}}", name,
                     type, NaturalText(default_value), children);
}

// ---- JSON -----------------------------------------------------------------------------------

namespace {

// Declared ahead because elements and element lists decode each other. `depth` is the level of the
// list the element stands in, 1 at the top.
Status DecodeElement(const json::Value& v, AppDefinitionElement& out, int depth);

Status DecodeElementList(const json::Value& v, std::vector<AppDefinitionElement>& out,
                         bool* present, int depth) {
  // Null counts as no list at all, unlike an empty array, which sets `present`.
  if (v.is_null()) {
    out.clear();
    if (present) *present = false;
    return {};
  }
  if (!v.is_array()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into field AppDefinitionElement.elements of "
               "type list",
               json::KindName(v)));
  }
  // Checked before going into the items, so hostile or broken nesting cannot exhaust the call
  // stack.
  if (depth > kMaxDefinitionDepth) {
    return Fail(
        Errorf("json: app definition elements nested deeper than {} levels", kMaxDefinitionDepth));
  }
  // Decoded on the side: when one element fails, `out` keeps its old content.
  std::vector<AppDefinitionElement> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto s = DecodeElement(v[i], items[i], depth); !s) return s;
  }
  out = std::move(items);
  if (present) *present = true;
  return {};
}

Status DecodeElement(const json::Value& v, AppDefinitionElement& out, int depth) {
  json::ObjectReader r(v, "AppDefinitionElement");
  r.Field("name", out.name).Field("label", out.label).Field("type", out.type);
  r.Custom("default", [&out](const json::Value& d) -> Status {
    // NaturalText later recurses over this value, so its depth is limited before it is stored.
    if (JsonDepth(d, kMaxDefinitionDepth) > kMaxDefinitionDepth) {
      return Fail(Errorf("json: default value nested deeper than {} levels", kMaxDefinitionDepth));
    }
    out.default_value = d;
    return {};
  });
  r.Field("slider_min_value", out.slider_min_value).Field("slider_max_value", out.slider_max_value);
  r.Custom("elements", [&out, depth](const json::Value& list) {
    return DecodeElementList(list, out.elements, &out.has_elements_list, depth + 1);
  });
  return r.Finish();
}

}  // namespace

Status DecodeJson(const json::Value& v, AppDefinitionElement& out) {
  return DecodeElement(v, out, 1);
}

Status DecodeJson(const json::Value& v, AppDefinition& out) {
  json::ObjectReader r(v, "AppDefinition");
  r.Field("title", out.title).Field("name", out.name);
  r.Custom("elements", [&out](const json::Value& list) {
    return DecodeElementList(list, out.elements, nullptr, 1);
  });
  return r.Finish();
}

json::Value ToJson(const AppDefinitionElement& e) {
  json::Value v = {{"name", e.name},
                   {"label", e.label},
                   {"type", e.type},
                   {"default", e.default_value},
                   {"slider_min_value", e.slider_min_value},
                   {"slider_max_value", e.slider_max_value}};
  // An empty list is left out, so has_elements_list does not survive writing and reading back. The
  // slider limits above are written for every type of element.
  if (!e.elements.empty()) {
    json::Value children = json::Value::array();
    for (const AppDefinitionElement& child : e.elements) children.push_back(ToJson(child));
    v["elements"] = std::move(children);
  }
  return v;
}

json::Value ToJson(const AppDefinition& d) {
  json::Value elements = json::Value::array();
  for (const AppDefinitionElement& e : d.elements) elements.push_back(ToJson(e));
  return {{"title", d.title}, {"name", d.name}, {"elements", std::move(elements)}};
}

}  // namespace qv::session
