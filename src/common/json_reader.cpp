#include "common/json_reader.h"

#include <unordered_map>

namespace qv::json {

const Error ErrJsonTooDeep(fmt::format("json: nested deeper than {} levels", kMaxClientJsonDepth));

namespace {

// Objects up to this many members look for repeated names by comparing every pair.
constexpr std::size_t kSmallObject = 16;

// A name sent twice keeps its first place and takes its last value, as a JavaScript reader does.
void MergeRepeatedNames(std::vector<Node::Member>& members) {
  if (members.size() < 2) return;
  if (members.size() <= kSmallObject) {
    bool repeated = false;
    for (std::size_t i = 1; i < members.size() && !repeated; ++i) {
      for (std::size_t j = 0; j < i && !repeated; ++j)
        repeated = members[i].first == members[j].first;
    }
    if (!repeated) return;
  }
  std::vector<std::size_t> first(members.size());
  std::unordered_map<std::string_view, std::size_t> seen;
  seen.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i)
    first[i] = seen.emplace(members[i].first, i).first->second;
  if (seen.size() == members.size()) return;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (first[i] != i) members[first[i]].second = std::move(members[i].second);
  }
  seen.clear();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (first[i] != i) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
}

// Builds the tree from the library's event interface, which reads without recursion; the
// containers being filled are kept on an explicit stack.
class Builder {
 public:
  using Json = nlohmann::ordered_json;

  bool null() { return Put(Node()); }
  bool boolean(bool b) { return Put(Node::Boolean(b)); }
  bool number_integer(Json::number_integer_t i) { return Put(Node::Integer(i)); }
  bool number_unsigned(Json::number_unsigned_t u) { return Put(Node::Number(std::to_string(u))); }
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    return Put(Node::Number(text));
  }
  bool string(Json::string_t& s) { return Put(Node::String(std::move(s))); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return Open(Node::Object({})); }
  bool key(Json::string_t& name) {
    open_.back().key = std::move(name);
    return true;
  }
  bool end_object() {
    MergeRepeatedNames(open_.back().node.MutableMembers());
    return Close();
  }
  bool start_array(std::size_t) { return Open(Node::Array({})); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string what = e.what();
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    error_ = Error("json: " + what);
    return false;
  }

  Result<Node> Finish(bool ok) {
    if (ok) return std::move(root_);
    if (error_) return Fail(*error_);
    return Fail(ErrJsonTooDeep);
  }

 private:
  struct Frame {
    Node node;
    std::string key;  // the member name whose value comes next
  };

  bool Put(Node value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = open_.back(); top.node.IsArray()) {
      top.node.MutableItems().push_back(std::move(value));
    } else {
      top.node.MutableMembers().emplace_back(std::move(top.key), std::move(value));
    }
    return true;
  }

  bool Open(Node container) {
    if (open_.size() >= kMaxClientJsonDepth) return false;
    open_.push_back({std::move(container), {}});
    return true;
  }

  bool Close() {
    Node done = std::move(open_.back().node);
    open_.pop_back();
    return Put(std::move(done));
  }

  std::vector<Frame> open_;
  Node root_;
  std::optional<Error> error_;
};

}  // namespace

Result<Node> ReadClientJson(std::string_view text) {
  Builder builder;
  bool ok = nlohmann::ordered_json::sax_parse(text, &builder);
  return builder.Finish(ok);
}

}  // namespace qv::json
