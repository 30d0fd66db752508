/*
 * Reads JSON text into a Value and copies Values into C++ fields, reporting failures as Result or
 * Status. With ObjectReader, fields are registered first; Finish then walks the object's members,
 * looks each one up with Find and runs the decoder bound to it. The scalar Decode overloads share
 * Mismatch for their error text and treat null as success without touching the target.
 */
#include "common/json.h"

#include <cmath>
#include <limits>

namespace qv::json {

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::parse_error& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string what = e.what();
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return Fail("json: " + what);
  }
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

bool NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

namespace {

// Adds the number itself to the text, so a bad port can read "json: cannot unmarshal number -3
// into field Manifest.port of type uint64".
std::unexpected<Error> Mismatch(const Value& v, std::string_view where, std::string_view target) {
  std::string kind(KindName(v));
  if (v.is_number()) kind += " " + v.dump();
  return Fail(Errorf("json: cannot unmarshal {} into {} of type {}", kind, where, target));
}

}  // namespace

Status Decode(const Value& v, std::string& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Mismatch(v, where, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Status Decode(const Value& v, double& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Mismatch(v, where, "float64");
  out = v.get<double>();
  return {};
}

Status Decode(const Value& v, std::uint64_t& out, std::string_view where) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return {};
  }
  // Covers signed values, which a Value built in C++ can hold even when not negative. Negative
  // numbers and floats, even 1.0, fall through to the mismatch.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return {};
  }
  return Mismatch(v, where, "uint64");
}

Status Decode(const Value& v, std::int64_t& out, std::string_view where) {
  if (v.is_null()) return {};
  // is_number_integer() is also true for unsigned values, so they are excluded here and
  // range-checked below: 9223372036854775807 fits, 9223372036854775808 is a mismatch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  return Mismatch(v, where, "int64");
}

Status Decode(const Value& v, bool& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Mismatch(v, where, "bool");
  out = v.get<bool>();
  return {};
}

Status Decode(const Value& v, Value& out, std::string_view) {
  out = v;
  return {};
}

// Keeps only a reference to the value, which must therefore outlive the reader.
ObjectReader::ObjectReader(const Value& value, std::string_view type_name)
    : value_(value), type_name_(type_name) {}

ObjectReader& ObjectReader::Custom(std::string_view name,
                                   std::function<Status(const Value&)> decode) {
  fields_.push_back({std::string(name), std::move(decode)});
  return *this;
}

// Exact names get a full pass first, so with fields "id" and "ID" the member "ID" reaches the
// second, not the first that folds equal. The pointer holds until another field is added.
const ObjectReader::Binding* ObjectReader::Find(std::string_view member) const {
  for (const Binding& b : fields_) {
    if (b.name == member) return &b;
  }
  for (const Binding& b : fields_) {
    if (NameEquals(b.name, member)) return &b;
  }
  return nullptr;
}

Status ObjectReader::Finish() {
  if (value_.is_null()) return {};
  if (!value_.is_object()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into value of type {}", KindName(value_), type_name_));
  }
  // Stops at the first failure, leaving fields already decoded with their new values. Members
  // "port" and "Port" can both reach one field and are then applied in turn.
  for (const auto& [key, member] : value_.items()) {
    if (const Binding* b = Find(key)) {
      if (auto s = b->decode(member); !s) return s;
    }
  }
  return {};
}

}  // namespace qv::json
