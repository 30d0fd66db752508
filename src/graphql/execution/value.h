#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/panic.h"

namespace qv::graphql {

/// A value flowing through execution: what resolvers return and what coerced arguments are.
/// Scalars are stored inline; texts either owned or borrowed from a longer-lived object (the
/// parent value outlives the completion of its fields, so a resolver may return a view into
/// it); embedder objects are held by shared pointer or borrowed, with their C++ type checked
/// on access and an optional GraphQL type name for interfaces and unions.
class Value {
 public:
  enum class Kind : std::uint8_t {
    kNull,
    kBoolean,
    kInt,
    kFloat,
    kString,
    kEnum,
    kList,
    kObject,
    kMap
  };
  using Members = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  static Value Null() { return Value(); }
  static Value Boolean(bool b) {
    Value v(Kind::kBoolean);
    v.b_ = b;
    return v;
  }
  static Value Int(std::int64_t i) {
    Value v(Kind::kInt);
    v.i_ = i;
    return v;
  }
  static Value Float(double f) {
    Value v(Kind::kFloat);
    v.f_ = f;
    return v;
  }
  static Value String(std::string s) {
    Value v(Kind::kString);
    v.owned_ = std::move(s);
    v.owns_ = true;
    return v;
  }
  /// A text that is not copied: it must outlive the request (or the parent value it belongs to).
  static Value StringView(std::string_view s) {
    Value v(Kind::kString);
    v.view_ = s;
    return v;
  }
  static Value Enum(std::string s) {
    Value v = String(std::move(s));
    v.kind_ = Kind::kEnum;
    return v;
  }
  static Value EnumView(std::string_view s) {
    Value v = StringView(s);
    v.kind_ = Kind::kEnum;
    return v;
  }
  static Value List(std::vector<Value> items) {
    Value v(Kind::kList);
    v.heap_ = std::make_shared<const std::vector<Value>>(std::move(items));
    return v;
  }
  /// A record of named members; the default resolver reads fields from it by name. Also the
  /// form of coerced input objects, where an absent member is simply not there.
  static Value Map(Members members, std::string_view type_name = {}) {
    Value v(Kind::kMap);
    v.heap_ = std::make_shared<const Members>(std::move(members));
    v.type_name_ = type_name;
    return v;
  }
  /// An embedder object kept alive by the value. `type_name` names its concrete GraphQL type
  /// when it appears where an interface or union is expected (it must outlive the request).
  template <typename T>
  static Value Object(std::shared_ptr<const T> p, std::string_view type_name = {}) {
    Value v(Kind::kObject);
    v.type_ = &typeid(T);
    v.heap_ = std::move(p);
    v.type_name_ = type_name;
    return v;
  }
  /// An embedder object owned elsewhere (for instance by the parent value).
  template <typename T>
  static Value Borrow(const T* p, std::string_view type_name = {}) {
    return Object(std::shared_ptr<const T>(std::shared_ptr<const T>(), p), type_name);
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return b_; }
  std::int64_t AsInt() const { return i_; }
  double AsFloat() const { return kind_ == Kind::kInt ? static_cast<double>(i_) : f_; }
  std::string_view AsString() const { return owns_ ? std::string_view(owned_) : view_; }
  const std::vector<Value>& Items() const {
    return kind_ == Kind::kList && heap_ ? *static_cast<const std::vector<Value>*>(heap_.get())
                                         : Empty<std::vector<Value>>();
  }
  const Members& AsMembers() const {
    return kind_ == Kind::kMap && heap_ ? *static_cast<const Members*>(heap_.get())
                                        : Empty<Members>();
  }
  /// The member named `name` of a map, or nullptr (absent).
  const Value* Member(std::string_view name) const {
    for (const auto& [k, v] : AsMembers()) {
      if (k == name) return &v;
    }
    return nullptr;
  }
  std::string_view TypeName() const { return type_name_; }
  void SetTypeName(std::string_view name) { type_name_ = name; }

  template <typename T>
  bool Is() const {
    return kind_ == Kind::kObject && *type_ == typeid(T);
  }
  template <typename T>
  const T* TryAs() const {
    return Is<T>() ? static_cast<const T*>(heap_.get()) : nullptr;
  }
  /// The embedder object; a value of another C++ type is a programming error (an abort).
  template <typename T>
  const T& As() const {
    if (!Is<T>())
      throw Panic(
          fmt::format("unexpected type {}", kind_ == Kind::kObject ? type_->name() : "non-object"));
    return *static_cast<const T*>(heap_.get());
  }
  const std::type_info* ObjectType() const { return type_; }
  std::shared_ptr<const void> Pointer() const { return kind_ == Kind::kObject ? heap_ : nullptr; }

 private:
  explicit Value(Kind k) : kind_(k) {}
  template <typename T>
  static const T& Empty() {
    static const T kEmpty;
    return kEmpty;
  }

  Kind kind_ = Kind::kNull;
  bool owns_ = false;
  // The anonymous union's members are the class's own private members.
  // NOLINTBEGIN(readability-identifier-naming)
  union {
    bool b_;
    std::int64_t i_;
    double f_ = 0;
  };
  // NOLINTEND(readability-identifier-naming)
  std::string_view view_;
  std::string owned_;
  std::string_view type_name_;
  const std::type_info* type_ = nullptr;
  // The embedder object, or the items of a list, or the members of a map: immutable once
  // built, so copies share them.
  std::shared_ptr<const void> heap_;
};

}  // namespace qv::graphql
