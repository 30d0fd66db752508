#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

/// Reading JSON documents into records with one set of rules used everywhere:
/// member names match a field exactly or else regardless of letter case, members that match
/// no field are ignored, a member of the wrong JSON type fails the whole document, and null
/// leaves a plain field unchanged (it empties an optional or a list).
namespace qv::json {

/// Keeps members in document order, which decides who wins when two names fold together.
using Value = nlohmann::ordered_json;

/// Reads exactly one JSON document; white space around it is allowed, anything else is not.
Result<Value> Parse(std::string_view text);

/// Name of a JSON value's kind as the error texts use it ("string", "number", "object", …).
std::string_view KindName(const Value& v);

/// ASCII case-insensitive equality of member names.
bool NameEquals(std::string_view a, std::string_view b);

Status Decode(const Value& v, std::string& out, std::string_view where = "value");
Status Decode(const Value& v, double& out, std::string_view where = "value");
Status Decode(const Value& v, std::uint64_t& out, std::string_view where = "value");
Status Decode(const Value& v, std::int64_t& out, std::string_view where = "value");
Status Decode(const Value& v, bool& out, std::string_view where = "value");
/// Any JSON value is kept as it is.
Status Decode(const Value& v, Value& out, std::string_view where = "value");

/// Records are decoded by a `Status DecodeJson(const Value&, Record&)` found next to them.
template <typename T>
requires requires(const Value& v, T& t) {
  { DecodeJson(v, t) } -> std::same_as<Status>;
}
Status Decode(const Value& v, T& out, std::string_view /*where*/ = "value") {
  return DecodeJson(v, out);
}

template <typename T>
Status Decode(const Value& v, std::optional<T>& out, std::string_view where = "value") {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  if (auto s = Decode(v, item, where); !s) return s;
  out = std::move(item);
  return {};
}

template <typename T>
Status Decode(const Value& v, std::vector<T>& out, std::string_view where = "value") {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) {
    return Fail(Errorf("json: cannot unmarshal {} into {} of type list", KindName(v), where));
  }
  std::vector<T> items;
  items.reserve(v.size());
  for (const Value& element : v) {
    T item{};
    if (auto s = Decode(element, item, where); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

/// Binds a record's fields by name, then applies the document's members in order:
///   ObjectReader r(v, "Manifest");
///   r.Field("name", m.name).Field("port", m.port);
///   return r.Finish();
class ObjectReader {
 public:
  ObjectReader(const Value& value, std::string_view type_name);

  template <typename T>
  ObjectReader& Field(std::string_view name, T& out) {
    std::string where = "field " + type_name_ + "." + std::string(name);
    fields_.push_back(
        {std::string(name), [&out, where](const Value& v) { return Decode(v, out, where); }});
    return *this;
  }

  /// A field with its own decoding rule.
  ObjectReader& Custom(std::string_view name, std::function<Status(const Value&)> decode);

  /// Decodes every member that names a field. A null document decodes to nothing.
  Status Finish();

 private:
  struct Binding {
    std::string name;
    std::function<Status(const Value&)> decode;
  };
  const Binding* Find(std::string_view member) const;

  const Value& value_;
  std::string type_name_;
  std::vector<Binding> fields_;
};

}  // namespace qv::json
