// The identity provider's HTTP client on WinHTTP.
#include <fmt/format.h>

#include "auth/http_client.h"
#include "auth/winhttp_exchange.h"

namespace qv::auth {

std::optional<SchemeAndHost> SplitAddress(const std::string& url) {
  auto target = winhttp::Crack(url);
  if (!target) return std::nullopt;
  return SchemeAndHost{target->scheme, target->host};
}

Result<HttpResponse> SystemHttpClient::PostForm(const std::string& url, const FormFields& fields,
                                                std::stop_token stop) {
  // Comes first, so that no exchange is opened and no form encoded for an address that may not
  // receive tokens.
  if (auto target = CheckTokenTarget(url); !target) return Fail(target.error());
  // Gives failures up to Receive the same "Post "URL": cause" text as the libcurl transport.
  auto failed = [&](const Error& cause) {
    return Fail(Errorf("Post \"{}\": {}", url, cause.Message()));
  };
  auto exchange = winhttp::Exchange::Open(url, {.timeouts = timeouts_}, stop);
  if (!exchange) return failed(exchange.error());
  const std::string body = FormEncode(fields);
  if (auto sent =
          (*exchange)->Send({"Content-Type: application/x-www-form-urlencoded"}, body.size(), body);
      !sent) {
    return failed(sent.error());
  }
  if (auto received = (*exchange)->Receive(); !received) return failed(received.error());

  // From here on the status counts as an answer: later failures go into body_error, and the bytes
  // already read are kept.
  HttpResponse response;
  response.status = (*exchange)->StatusCode();
  char buffer[16 * 1024];
  for (;;) {
    auto n = (*exchange)->Read(buffer, sizeof buffer);
    if (!n) {
      response.body_error = n.error();
      break;
    }
    if (*n == 0) break;
    // Tested before appending, so the body stays within the limit. The block that would cross it
    // is dropped whole, and the earlier blocks remain.
    if (response.body.size() + *n > kMaxResponseBytes) {
      response.body_error = Errorf("response body exceeds {} bytes", kMaxResponseBytes);
      break;
    }
    response.body.append(buffer, *n);
  }
  return response;
}

}  // namespace qv::auth
