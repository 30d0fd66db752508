#include "fake_idp.h"

#include <chrono>
#include <cctype>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace qv::fake_idp {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Base64 with the URL alphabet and no padding. Bits collect in buffer and leave six at a time;
// older bits may shift out at the top, since the mask picks only the six wanted. The single byte
// 77 (01001101) gives 010011, or T, and the two bits left are filled up to 010000, or Q: "TQ".
std::string Base64Url(std::string_view raw) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

// Turns "a%2Fb+c" into "a/b c". A percent sign without two hex digits after it is kept as it
// stands, so "50%" stays "50%".
std::string FormDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(text[i + 1]) &&
               std::isxdigit(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded & or = stays part of its value. A name without = gets an
// empty value, and of repeated names the last one wins.
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    std::size_t eq = pair.find('=');
    form[FormDecode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return form;
}

Canned Json(int status, const nlohmann::json& body) { return Canned{status, body.dump()}; }

Canned OAuthError(int status, std::string_view error, std::string_view description) {
  return Json(status, {{"error", error}, {"error_description", description}});
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Handles one connection, request after request, for as long as the client keeps it alive. Errors
// come back as values through as_tuple, so a client hanging up simply ends the coroutine.
asio::awaitable<void> Serve(tcp::socket socket, FakeIdp& idp) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [read_error, read] =
        co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    Recorded recorded{.method = std::string(request.method_string()),
                      .target = std::string(request.target()),
                      .body = request.body()};
    for (const auto& field : request) {
      std::string name(field.name_string());
      // Header names ignore case in HTTP; lower case gives lookups in the record one spelling to
      // use.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      recorded.headers[name] = std::string(field.value());
    }
    recorded.form = ParseForm(recorded.body);
    Canned answer = idp.Handle(std::move(recorded));

    if (answer.truncate) {
      // Written by hand because the length must be wrong: it announces 100 bytes more than are
      // sent, so the client sees the connection close in the middle of the body.
      std::string raw = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\nContent-Type: " +
                        answer.content_type + "\r\nContent-Length: " +
                        std::to_string(answer.body.size() + 100) + "\r\n\r\n" + answer.body;
      co_await asio::async_write(socket, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
      co_return;  // closing mid-body
    }
    http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                               request.version()};
    response.set(http::field::content_type, answer.content_type);
    response.body() = std::move(answer.body);
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, so it has to come after the body is in place.
    response.prepare_payload();
    auto [write_error, written] =
        co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> Listen(tcp::acceptor& acceptor, FakeIdp& idp) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    // A coroutine per connection lets the next client in while an earlier one sits idle on a
    // kept-alive connection.
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), idp), asio::detached);
  }
}

}  // namespace

// Builds a token in the three-part JWT shape, with a fixed text in place of a signature. When
// min_bytes asks for more, a filler claim makes up the length: a token 100 bytes short gets 78
// filler characters, which alone encode to 104. The claims are taken by value, so the caller's
// object never gains the filler.
std::string MakeJwt(nlohmann::json claims, std::size_t min_bytes) {
  const std::string header = Base64Url(R"({"alg":"none","typ":"JWT"})");
  const std::string signature = "unsigned";
  auto assemble = [&] {
    return header + "." + Base64Url(claims.dump()) + "." + signature;
  };
  std::string token = assemble();
  if (token.size() < min_bytes) {
    // Base64 grows 4 bytes per 3; pad generously and the token only gets longer.
    claims["filler"] = std::string((min_bytes - token.size()) * 3 / 4 + 3, 'x');
    token = assemble();
  }
  return token;
}

// The acceptor is built on io, so it must be declared after it and is destroyed before it.
struct FakeIdp::Server {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

FakeIdp::FakeIdp(Options options, unsigned short port)
    : server_(std::make_unique<Server>()), options_(std::move(options)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  server_->acceptor.open(endpoint.protocol());
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  server_->acceptor.bind(endpoint);
  server_->acceptor.listen();
  // With port 0 the system picks a free port, so the real number is read back from the socket.
  port_ = server_->acceptor.local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(server_->io, Listen(server_->acceptor, *this), asio::detached);
  thread_ = std::thread([this] { server_->io.run(); });
}

// The thread uses server_ and this object, so it has to be finished before any member goes away.
FakeIdp::~FakeIdp() {
  server_->io.stop();
  thread_.join();
}

std::string FakeIdp::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeIdp::Configure(const std::function<void(Options&)>& change) {
  std::lock_guard lock(mutex_);
  // Runs under the lock, so a request sees all of the change or none of it.
  change(options_);
}

// Answers for one path are used up in order, one per request; after the last, the built-in
// behavior returns. The path is compared with the whole request target, query string included.
void FakeIdp::Script(const std::string& path, Canned answer) {
  std::lock_guard lock(mutex_);
  scripted_[path].push_back(std::move(answer));
}

std::vector<Recorded> FakeIdp::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Takes no lock itself: Requests() does, and returns a copy whose entries can be moved from.
std::vector<Recorded> FakeIdp::RequestsTo(const std::string& path) const {
  std::vector<Recorded> matching;
  for (Recorded& r : Requests()) {
    if (r.target == path) matching.push_back(std::move(r));
  }
  return matching;
}

std::vector<std::string> FakeIdp::IssuedAccessTokens() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

std::string FakeIdp::AccessToken(const nlohmann::json& claims) const {
  std::lock_guard lock(mutex_);
  return AccessTokenLocked(claims);
}

// The caller must hold mutex_, as options_ is read here. Claims are layered: the defaults, then
// access_claims, then extra, with later layers winning and a null removing the claim. If
// access_claims sets "aud" to "x" and extra sets it to null, the token has no "aud".
std::string FakeIdp::AccessTokenLocked(const nlohmann::json& extra) const {
  std::int64_t now = UnixNow();
  nlohmann::json claims = {{"iss", base_url() + "/"}, {"sub", "user|1"},
                           {"aud", base_url() + "/api/v2/"}, {"iat", now}, {"exp", now + 3600}};
  for (const nlohmann::json* layer : {&options_.access_claims, &extra}) {
    for (auto it = layer->begin(); it != layer->end(); ++it) {
      if (it->is_null()) {
        claims.erase(it.key());
      } else {
        claims[it.key()] = *it;
      }
    }
  }
  return MakeJwt(claims, options_.access_token_bytes);
}

Canned FakeIdp::Handle(Recorded request) {
  std::lock_guard lock(mutex_);
  // Recorded before any check, so refused and scripted requests show up in Requests() too. It is a
  // copy, which the form lookups below, able to add empty entries, leave untouched.
  requests_.push_back(request);
  if (auto it = scripted_.find(request.target); it != scripted_.end() && !it->second.empty()) {
    Canned answer = std::move(it->second.front());
    it->second.pop_front();
    return answer;
  }
  // Scripted answers skip these checks. The order decides the error: a GET to an unknown path gets
  // 405, not 404.
  if (request.method != "POST") return OAuthError(405, "invalid_request", "POST only");
  if (request.form["client_id"] != options_.client_id) {
    return OAuthError(401, "invalid_client", "Unknown client.");
  }
  if (request.target == "/oauth/device/code/") {
    return Json(200, {{"device_code", options_.device_code},
                      {"user_code", options_.user_code},
                      {"verification_uri", base_url() + "/activate"},
                      {"verification_uri_complete",
                       base_url() + "/activate?user_code=" + options_.user_code},
                      {"expires_in", 900},
                      {"interval", options_.interval}});
  }
  if (request.target == "/oauth/token/") {
    const std::string& grant = request.form["grant_type"];
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") return Poll(request);
    if (grant == "refresh_token") return Refresh(request);
    return OAuthError(400, "unsupported_grant_type", "Unsupported grant type: " + grant);
  }
  if (request.target == "/oauth/revoke/") return Revoke(request);
  return Canned{404, "Not Found", "text/plain"};
}

Canned FakeIdp::Poll(const Recorded& request) {
  if (request.form.at("device_code") != options_.device_code) {
    return OAuthError(403, "invalid_grant", "Invalid or expired device code.");
  }
  // With pending_rounds at 2, the first two polls are told to wait and the third goes on. Polls
  // with a wrong device code return earlier and are not counted.
  if (polls_++ < options_.pending_rounds) {
    return OAuthError(options_.pending_status, "authorization_pending",
                      "User has yet to authorize device code.");
  }
  if (!options_.poll_error.empty()) {
    return OAuthError(400, options_.poll_error, options_.poll_error_description);
  }
  std::string access = AccessTokenLocked(nlohmann::json::object());
  issued_.push_back(access);
  return Json(200, {{"access_token", access},
                    {"id_token", MakeJwt({{"sub", "user|1"}, {"name", "Test User"}})},
                    {"refresh_token", options_.refresh_token},
                    {"scope", "openid profile offline_access email"},
                    {"expires_in", 86400},
                    {"token_type", "Bearer"}});
}

Canned FakeIdp::Refresh(const Recorded& request) {
  // A configured failure is sent before the refresh token is looked at, so it applies to any
  // token.
  if (options_.refresh_status != 200) {
    return Canned{options_.refresh_status, options_.refresh_body};
  }
  if (request.form.at("refresh_token") != options_.refresh_token) {
    return OAuthError(403, "invalid_grant", "Unknown or invalid refresh token.");
  }
  std::string access = AccessTokenLocked(nlohmann::json::object());
  issued_.push_back(access);
  // The rotated token is only handed out, while options_.refresh_token stays as it was: a client
  // that sends the new one next gets 403 unless the options are changed to match.
  return Json(200, {{"access_token", access},
                    {"id_token", MakeJwt({{"sub", "user|1"}})},
                    {"refresh_token", "rotated-refresh-token"},
                    {"scope", "openid profile offline_access email"},
                    {"expires_in", 86400},
                    {"token_type", "Bearer"}});
}

// Gives the configured answer whatever token was sent, and changes no state.
Canned FakeIdp::Revoke(const Recorded& request) {
  return Canned{options_.revoke_status, options_.revoke_body};
}

}  // namespace qv::fake_idp
