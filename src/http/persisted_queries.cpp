/*
 * Resolves a request's persistedQuery extension and builds the JSON for errors found before
 * execution. Resolve restores an omitted text through Get, or verifies a sent text and stores it
 * through Put. Both helpers take the mutex themselves, so hashing runs without it.
 */
#include "http/persisted_queries.h"

#include "common/sha256.h"

namespace qv::http {

std::string ErrorResponse(const TransportError& error) {
  nlohmann::ordered_json e = {{"message", error.message}};
  if (!error.code.empty()) e["extensions"] = {{"code", error.code}};
  nlohmann::ordered_json body = {{"errors", nlohmann::ordered_json::array({e})}, {"data", nullptr}};
  return body.dump();
}

TransportStatus PersistedQueries::Resolve(GraphQLRequest& request) {
  const json::Node* pq = request.extensions.Find("persistedQuery");
  if (!pq) return {};
  const json::Node* version = pq->Find("version");
  const json::Node* sha256 = pq->Find("sha256Hash");
  if (!version || !version->AsInteger() || !sha256 || !sha256->IsString()) {
    return Refuse({"invalid APQ extension data"});
  }
  if (*version->AsInteger() != 1) return Refuse({"unsupported APQ version"});
  const std::string hash = sha256->AsString();
  if (request.query.empty()) {
    if (auto query = Get(hash)) {
      request.query = std::move(*query);
      return {};
    }
    // 200 so that clients read the error and resend the operation with its text.
    return Refuse({"PersistedQueryNotFound", "PERSISTED_QUERY_NOT_FOUND", 200});
  }
  // Checking before Put means a stored text matches its key, so Put may keep an existing entry and
  // only refresh its place.
  if (Sha256Hex(request.query) != hash) {
    return Refuse({"provided APQ hash does not match query"});
  }
  Put(hash, request.query);
  return {};
}

std::optional<std::string> PersistedQueries::Get(const std::string& hash) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(hash);
  if (it == index_.end()) return std::nullopt;
  // Splicing relinks the node without moving it, so the iterator in index_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void PersistedQueries::Put(const std::string& hash, const std::string& query) {
  if (query.size() > max_bytes_) return;
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(hash); it != index_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(hash, query);
  index_[hash] = order_.begin();
  bytes_ += query.size();
  // The new text alone fits max_bytes_, so unless capacity_ is 0 eviction stops before reaching it
  // at the front. Size and key are read before pop_back destroys them.
  while (order_.size() > capacity_ || bytes_ > max_bytes_) {
    bytes_ -= order_.back().second.size();
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

}  // namespace qv::http
