#pragma once

#include <cstddef>
#include <expected>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/graphql_service.h"

namespace qv::http {

/// A GraphQL error a transport answers before anything is executed.
struct TransportError {
  TransportError(std::string m, std::string c = "", int s = 400)
      : message(std::move(m)), code(std::move(c)), status(s) {}
  std::string message;
  std::string code;  ///< extensions.code when not empty
  int status = 400;
};

/// Success, or the transport error to answer with.
using TransportStatus = std::expected<void, TransportError>;

/// The failed TransportStatus: `return Refuse({"query must be a string"});`.
inline std::unexpected<TransportError> Refuse(TransportError error) {
  return std::unexpected<TransportError>(std::move(error));
}

/// Response JSON {"errors":[...],"data":null} for a transport error.
std::string ErrorResponse(const TransportError& error);

/// Automatic persisted queries: a least-recently-used map from SHA-256 to operation text,
/// bounded by entries and by the bytes of their texts (a text larger than the whole bound is
/// used but not kept). Safe for concurrent use.
class PersistedQueries {
 public:
  static constexpr std::size_t kCapacity = 100;
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
  explicit PersistedQueries(std::size_t capacity = kCapacity, std::size_t max_bytes = kMaxBytes)
      : capacity_(capacity), max_bytes_(max_bytes) {}

  /// Applies the request's "persistedQuery" extension, if any: fills `request.query` from the
  /// cache when it was omitted, or checks the hash of the text sent and remembers it.
  TransportStatus Resolve(GraphQLRequest& request);

 private:
  std::optional<std::string> Get(const std::string& hash);
  void Put(const std::string& hash, const std::string& query);

  std::size_t capacity_;
  std::size_t max_bytes_;
  std::mutex mutex_;  // guards order_, index_ and bytes_
  std::size_t bytes_ = 0;
  std::list<std::pair<std::string, std::string>> order_;  // most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index_;
};

}  // namespace qv::http
