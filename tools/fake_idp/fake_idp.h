#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

/// A test identity provider: the device-code, token and revocation endpoints over real HTTP
/// on a loopback port, issuing unsigned JWTs with chosen claims.
namespace qv::fake_idp {

/// One request as it arrived.
struct Recorded {
  std::string method{};
  std::string target{};
  std::map<std::string, std::string> headers{};  // names in lower case
  std::string body{};
  std::map<std::string, std::string> form{};     // the decoded form fields
};

/// An answer given instead of the normal one.
struct Canned {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  bool truncate = false;  // promise more bytes than sent, then close the connection
};

struct Options {
  std::string client_id = "0123456789abcdef0123456789abcdef";
  std::string device_code = "device-code-1";
  std::string user_code = "BDWP-HQPK";
  int interval = 0;
  /// Polls answered "authorization_pending" (with `pending_status`) before the outcome.
  int pending_rounds = 0;
  int pending_status = 400;
  /// The poll's final error ("slow_down", "access_denied", "expired_token"); empty = tokens.
  std::string poll_error;
  std::string poll_error_description;
  std::string refresh_token = "refresh-token-1";
  /// Claims laid over the defaults (iss, sub, aud, iat, exp); a null removes a default.
  nlohmann::json access_claims = nlohmann::json::object();
  /// Access tokens are padded with a filler claim to at least this many bytes.
  std::size_t access_token_bytes = 0;
  int refresh_status = 200;
  std::string refresh_body;  // the body of a refused refresh
  int revoke_status = 200;
  std::string revoke_body;
};

/// An unsigned JWT ("alg": "none") carrying `claims`, padded to at least `min_bytes`.
std::string MakeJwt(nlohmann::json claims, std::size_t min_bytes = 0);

class FakeIdp {
 public:
  /// Starts serving on 127.0.0.1 at a free port, on a thread of its own.
  explicit FakeIdp(Options options = {}, unsigned short port = 0);
  ~FakeIdp();
  FakeIdp(const FakeIdp&) = delete;
  FakeIdp& operator=(const FakeIdp&) = delete;

  unsigned short port() const { return port_; }
  /// "http://127.0.0.1:PORT": the tenant base address.
  std::string base_url() const;

  /// Changes the options for the requests that follow.
  void Configure(const std::function<void(Options&)>& change);
  /// The next request to `path` gets `answer` instead of the normal one.
  void Script(const std::string& path, Canned answer);
  std::vector<Recorded> Requests() const;
  std::vector<Recorded> RequestsTo(const std::string& path) const;
  /// The access tokens handed out so far, in order.
  std::vector<std::string> IssuedAccessTokens() const;
  /// An access token as this provider would issue it, with `claims` over the defaults.
  std::string AccessToken(const nlohmann::json& claims = nlohmann::json::object()) const;

  /// Answers one request; public so that the server loop can reach it.
  Canned Handle(Recorded request);

 private:
  Canned Poll(const Recorded& request);
  Canned Refresh(const Recorded& request);
  Canned Revoke(const Recorded& request);
  std::string AccessTokenLocked(const nlohmann::json& claims) const;

  struct Server;
  std::unique_ptr<Server> server_;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  Options options_;
  std::map<std::string, std::deque<Canned>> scripted_;
  std::vector<Recorded> requests_;
  std::vector<std::string> issued_;
  int polls_ = 0;
  std::thread thread_;
};

}  // namespace qv::fake_idp
