#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::json {

/// A JSON value as a client sent it (request bodies, GraphQL variables and extensions,
/// websocket messages). Unlike `json::Value`, every number keeps the text it was written with,
/// so that a conversion can use the digits the client chose ("2.50", "1e3", 23 digits) instead
/// of a double's rendering. Built by `ReadClientJson`, which bounds its depth; values built in
/// C++ (tests, embedders) convert implicitly from `nlohmann::ordered_json`.
class Node {
 public:
  enum class Kind : std::uint8_t { kNull, kBoolean, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Node>;

  Node() = default;
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  /// Frees nested values without recursion, however deep they were built.
  ~Node();
  /// A value built in C++. Its floating-point numbers have no written text. Throws
  /// std::invalid_argument when nested deeper than kMaxClientJsonDepth.
  Node(const nlohmann::ordered_json& value);  // NOLINT: implicit on purpose
  /// `{{"id", "0"}}` read as nlohmann reads it (an object here).
  Node(nlohmann::ordered_json::initializer_list_t init) : Node(nlohmann::ordered_json(init)) {}

  static Node Boolean(bool b);
  static Node String(std::string s);
  /// A number with the text the client wrote ("-12", "2.50", "1e3").
  static Node Number(std::string text);
  static Node Integer(std::int64_t i);
  /// A floating-point number that has no written form.
  static Node Float(double f);
  static Node Array(std::vector<Node> items);
  static Node Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBoolean() const { return kind_ == Kind::kBoolean; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  bool AsBool() const { return boolean_; }
  const std::string& AsString() const { return text_; }
  /// The number's text as written (or the decimal text of an integer built in C++); empty for a
  /// floating-point number built in C++.
  std::string_view NumberText() const {
    return kind_ == Kind::kNumber ? std::string_view(text_) : std::string_view();
  }
  /// The number's value (infinite when the written digits overflow a double).
  double AsDouble() const;
  /// The number's value when it is an integer written without fraction or exponent that fits.
  std::optional<std::int64_t> AsInteger() const;

  const std::vector<Node>& Items() const { return items_; }
  /// Members in document order; a name sent twice keeps its first place and its last value.
  const std::vector<Member>& Members() const { return members_; }
  /// The member named `name`, or nullptr (also for non-objects).
  const Node* Find(std::string_view name) const;
  std::size_t size() const { return kind_ == Kind::kArray ? items_.size() : members_.size(); }
  /// Levels of arrays and objects, this one included (0 for a scalar); counted without recursion.
  std::size_t Depth() const;

  /// Compact JSON text; numbers as written.
  std::string Dump() const;
  void DumpTo(std::string& out) const;
  /// The value as nlohmann JSON (written numbers become nlohmann numbers).
  nlohmann::ordered_json ToJson() const;

  /// Mutable access for readers and transports that fill values in place.
  std::vector<Node>& MutableItems() { return items_; }
  std::vector<Member>& MutableMembers() { return members_; }

 private:
  explicit Node(Kind kind) : kind_(kind) {}
  static Node FromJson(const nlohmann::ordered_json& value, std::size_t depth);

  Kind kind_ = Kind::kNull;
  bool boolean_ = false;
  double float_ = 0;  // a number built in C++ without written text
  std::string text_;  // a string's value or a number's written text
  std::vector<Node> items_;
  std::vector<Member> members_;
};

/// Nesting deeper than this is refused by `ReadClientJson` (and by the conversion above), so
/// that everything walking a client's JSON may recurse on its depth.
inline constexpr std::size_t kMaxClientJsonDepth = 128;

}  // namespace qv::json
