/*
 * Implements a JSON tree node that is built by factory functions or converted from an nlohmann
 * value, and written back as text or as such a value. A number lives in one of two forms: its
 * digits in `text_`, or, when `text_` is empty, a double in `float_`; the number methods test
 * `text_` first to tell which. Digits are kept as given, so large integers and spellings such as
 * 1.50 survive Dump unchanged. Objects are a list of members in order, in which names may repeat.
 */
#include "common/json_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "common/json_string.h"
#include "common/parse_double.h"

namespace qv::json {

Node Node::Boolean(bool b) {
  Node n(Kind::kBoolean);
  n.boolean_ = b;
  return n;
}

Node Node::String(std::string s) {
  Node n(Kind::kString);
  n.text_ = std::move(s);
  return n;
}

Node Node::Number(std::string text) {
  Node n(Kind::kNumber);
  n.text_ = std::move(text);
  return n;
}

Node Node::Integer(std::int64_t i) { return Number(std::to_string(i)); }

Node Node::Float(double f) {
  Node n(Kind::kNumber);
  n.float_ = f;
  return n;
}

Node Node::Array(std::vector<Node> items) {
  Node n(Kind::kArray);
  n.items_ = std::move(items);
  return n;
}

Node Node::Object(std::vector<Member> members) {
  Node n(Kind::kObject);
  n.members_ = std::move(members);
  return n;
}

// Throws std::invalid_argument when the value is nested deeper than kMaxClientJsonDepth.
Node::Node(const nlohmann::ordered_json& value) : Node(FromJson(value, 0)) {}

// Takes the tree apart with a list on the heap instead of by recursion, so a deeply nested tree
// cannot exhaust the stack. Each node taken from the list hands its children over before it dies,
// so its own destructor finds nothing left and returns at the first line.
Node::~Node() {
  if (items_.empty() && members_.empty()) return;
  std::vector<Node> orphans;
  auto adopt = [&orphans](Node& n) {
    for (auto& x : n.items_) orphans.push_back(std::move(x));
    for (auto& m : n.members_) orphans.push_back(std::move(m.second));
    n.items_.clear();
    n.members_.clear();
  };
  adopt(*this);
  while (!orphans.empty()) {
    Node last = std::move(orphans.back());
    orphans.pop_back();
    adopt(last);
  }
}

// Counts nested containers, with an explicit list instead of recursion: a scalar is 0, [] is 1 and
// [[1]] is 2.
std::size_t Node::Depth() const {
  std::size_t deepest = 0;
  std::vector<std::pair<const Node*, std::size_t>> pending{{this, 0}};
  while (!pending.empty()) {
    auto [n, above] = pending.back();
    pending.pop_back();
    if (n->kind_ != Kind::kArray && n->kind_ != Kind::kObject) continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& x : n->items_) pending.push_back({&x, above + 1});
    for (const auto& m : n->members_) pending.push_back({&m.second, above + 1});
  }
  return deepest;
}

Node Node::FromJson(const nlohmann::ordered_json& v, std::size_t depth) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::boolean: return Boolean(v.get<bool>());
    case T::number_integer: return Integer(v.get<std::int64_t>());
    // Goes through text because values above the int64 maximum do not fit Integer.
    case T::number_unsigned: return Number(std::to_string(v.get<std::uint64_t>()));
    case T::number_float: return Float(v.get<double>());
    case T::string: return String(v.get<std::string>());
    case T::array:
    case T::object: {
      // The outermost container arrives with depth 0, so exactly kMaxClientJsonDepth levels pass;
      // the check comes before the recursion it bounds.
      if (depth >= kMaxClientJsonDepth) {
        throw std::invalid_argument(
            fmt::format("JSON nested deeper than {} levels", kMaxClientJsonDepth));
      }
      if (v.is_array()) {
        std::vector<Node> items;
        items.reserve(v.size());
        for (const auto& x : v) items.push_back(FromJson(x, depth + 1));
        return Array(std::move(items));
      }
      std::vector<Member> members;
      members.reserve(v.size());
      for (const auto& [k, x] : v.items()) members.emplace_back(k, FromJson(x, depth + 1));
      return Object(std::move(members));
    }
    // Null, and kinds JSON text does not have, such as binary, become a null node.
    default: return Node();
  }
}

double Node::AsDouble() const {
  if (text_.empty()) return float_;
  double d = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), d);
  // from_chars leaves `d` untouched in this case, so returning it would turn 1e999 into 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond a double's range: strtod rounds to an infinity or to zero as the digits say.
    return ParseDoubleC(text_.c_str());
  }
  return d;
}

// The two number forms differ here: a stored double of 3.0 gives 3, while the text "3.0" gives
// nullopt because parsing stops at the point.
std::optional<std::int64_t> Node::AsInteger() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  if (text_.empty()) {
    // Up to 2^53 a double holds every integer exactly. NaN fails the first test, as it equals
    // nothing, and the infinities fail the second, so the cast below stays in range.
    if (float_ != std::floor(float_) || std::fabs(float_) > 9.007199254740992e15)
      return std::nullopt;
    return static_cast<std::int64_t>(float_);
  }
  std::int64_t i = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), i);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return i;
}

// With repeated names the first one wins. The pointer refers into this node's member list; a node
// that is no object has no members and gives nullptr.
const Node* Node::Find(std::string_view name) const {
  for (const auto& [k, v] : members_) {
    if (k == name) return &v;
  }
  return nullptr;
}

void Node::DumpTo(std::string& out) const {
  switch (kind_) {
    case Kind::kNull: out += "null"; return;
    case Kind::kBoolean: out += boolean_ ? "true" : "false"; return;
    case Kind::kNumber:
      if (!text_.empty()) {
        out += text_;
      } else if (std::isfinite(float_)) {
        char buf[32];
        // Writes the shortest digits that read back as the same double, which 32 characters always
        // hold; 3.0 comes out as 3.
        auto r = std::to_chars(buf, buf + sizeof buf, float_);
        out.append(buf, r.ptr);
      } else {
        // JSON has no spelling for NaN or the infinities.
        out += "null";
      }
      return;
    case Kind::kString: AppendString(out, text_); return;
    case Kind::kArray:
      out += '[';
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        items_[i].DumpTo(out);
      }
      out += ']';
      return;
    case Kind::kObject:
      out += '{';
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i) out += ',';
        AppendString(out, members_[i].first);
        out += ':';
        members_[i].second.DumpTo(out);
      }
      out += '}';
      return;
  }
}

std::string Node::Dump() const {
  std::string out;
  DumpTo(out);
  return out;
}

nlohmann::ordered_json Node::ToJson() const {
  switch (kind_) {
    case Kind::kNull: return nullptr;
    case Kind::kBoolean: return boolean_;
    case Kind::kNumber:
      // The narrowest exact type is tried first: int64, then uint64 for plain digits such as
      // 18446744073709551615, and last a double, which may round.
      if (auto i = AsInteger()) return *i;
      if (!text_.empty() && text_.find_first_of(".eE") == std::string::npos && text_[0] != '-') {
        std::uint64_t u = 0;
        auto r = std::from_chars(text_.data(), text_.data() + text_.size(), u);
        if (r.ec == std::errc()) return u;
      }
      return AsDouble();
    case Kind::kString: return text_;
    case Kind::kArray: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& x : items_) out.push_back(x.ToJson());
      return out;
    }
    case Kind::kObject: {
      auto out = nlohmann::ordered_json::object();
      // A repeated name keeps its first position but takes the last value.
      for (const auto& [k, x] : members_) out[k] = x.ToJson();
      return out;
    }
  }
  return nullptr;
}

}  // namespace qv::json
