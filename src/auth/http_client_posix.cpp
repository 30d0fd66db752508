// The identity provider's HTTP client on libcurl.
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "auth/curl_transfer.h"
#include "auth/http_client.h"

namespace qv::auth {

namespace {

// What one PostForm shares with libcurl's callbacks, which get it as their user pointer. It lives
// on PostForm's stack and has to outlast curl_easy_perform.
struct Transfer {
  std::string body;
  bool overflow = false;
  std::stop_token stop;
  StallWatch stall;
  CURL* curl = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Tested before appending, so the body never passes the limit: with 1,048,000 bytes held, a
  // chunk of 576 still fits (1,048,576 in all) and one of 577 is refused whole.
  if (t->body.size() + n > SystemHttpClient::kMaxResponseBytes) {
    t->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  t->body.append(data, n);
  return n;
}

// A non-zero return makes libcurl abort, which is how a stop request or a stall ends a transfer
// without an overall time-out. Sent and received bytes are added, so the stall watch sees movement
// in both directions.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) return 1;
  return CheckStall(t->stall, t->curl, received + sent) ? 1 : 0;
}

}  // namespace

std::optional<SchemeAndHost> SplitAddress(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  // A part that could not be read leaves its pointer null, which std::string must not be built
  // from. libcurl allocated the strings, so they go back through curl_free, which accepts null.
  SchemeAndHost out{scheme ? scheme : "", host ? host : ""};
  curl_free(scheme);
  curl_free(host);
  return out;
}

Result<HttpResponse> SystemHttpClient::PostForm(const std::string& url, const FormFields& fields,
                                                std::stop_token stop) {
  // At the first transfer rather than at construction: the program makes a client at every
  // start, and initialising loads libcurl.
  static std::once_flag once;
  // Clients on several threads may reach their first transfer together; the others wait here until
  // the one initialisation is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (auto target = CheckTokenTarget(url); !target) return Fail(target.error());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return Fail(Error::Wrap("cannot start an HTTP transfer", ErrRequestNotBuilt));
  }

  std::string body = FormEncode(fields);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip for long tokens
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  CURL* c = curl.get();
  Transfer transfer{.stop = stop, .stall = StallWatch(timeouts_), .curl = c};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so `body` must stay alive and unchanged
  // until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // The progress callback is off by default; without this line neither a stop request nor a stall
  // would be noticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals, which would affect the whole process and not just this
  // transfer.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  ApplyTimeouts(c, timeouts_);

  CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  std::string cause = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  // libcurl's own text for an abort by callback would not mention a stall, so the bound that ended
  // the transfer names itself instead.
  if (auto timed_out = TimeoutError(code, transfer.stall, timeouts_)) cause = timed_out->Message();
  // A failure after the status line is still a response: if the connection breaks after a 200, the
  // caller gets 200, the bytes so far and body_error.
  if (code != CURLE_OK && status == 0) {
    return Fail(Errorf("Post \"{}\": {}", url, cause));
  }
  HttpResponse response;
  response.status = status;
  response.body = std::move(transfer.body);
  // Tested before `code`, because the refused chunk also makes curl fail with a write error, whose
  // text would hide the limit.
  if (transfer.overflow) {
    response.body_error = Errorf("response body exceeds {} bytes", kMaxResponseBytes);
  } else if (code != CURLE_OK) {
    response.body_error = Error(cause);
  }
  return response;
}

}  // namespace qv::auth
