// The rules that turn an answer into data or an error.
#include <gtest/gtest.h>

#include "platform/operations.h"

namespace qv::platform {
namespace {

// Feeds InterpretAnswer one HTTP answer per case and checks both its verdict and what the decoder
// was handed. The two are independent: with data beside errors the decoder still runs and sees
// "half", yet the result is an error.
TEST(Answers, Rules) {
  struct Case {
    const char* name;
    long status;
    const char* reason;
    // nullopt stands for a missing header, which is reported as if it were text/plain. The media
    // type is compared without regard to case or parameters.
    std::optional<std::string> content_type;
    std::string body;
    std::optional<std::string> error;  // nullopt: success
    std::string data_name;             // what the decoder saw
  };
  // Stands before each GraphQL message, not once per answer: the messages a and b give p + "a\n" +
  // p + "b".
  const std::string p(kServerFailurePrefix);
  const std::vector<Case> cases = {
      {"data", 200, "OK", "application/json", R"({"data":{"tool":{"name":"n"}}})", std::nullopt, "n"},
      {"charset parameter", 200, "OK", "Application/JSON; charset=utf-8", R"({"data":{"tool":{"name":"n"}}})", std::nullopt, "n"},
      {"data decoded beside errors", 200, "OK", "application/json",
       R"({"data":{"tool":{"name":"half"}},"errors":[{"message":"a"}]})", p + "a", "half"},
      {"errors joined by line breaks", 200, "OK", "application/json",
       R"({"errors":[{"message":"a"},{"message":"b"}]})", p + "a\n" + p + "b", ""},
      {"HTTP error wraps GraphQL errors", 400, "Bad Request", "application/json",
       R"({"errors":[{"message":"bad"}]})", "request failed with status 400 Bad Request: " + p + "bad", ""},
      {"HTTP error without errors", 500, "Internal Server Error", "application/json", R"({})",
       "request failed with status 500 Internal Server Error", ""},
      {"text on success", 200, "OK", "text/plain; charset=utf-8", "hello",
       "invalid Content-Type \"text/plain; charset=utf-8\": expected application/json", ""},
      {"absent content type", 200, "OK", std::nullopt, "hello",
       "invalid Content-Type \"text/plain\": expected application/json", ""},
      {"unparsable content type", 200, "OK", "json", "{}",
       "invalid Content-Type \"json\": expected slash after first token", ""},
      {"not JSON", 200, "OK", "application/json", "{", "failed to decode response payload: ", ""},
      {"wrong member type", 200, "OK", "application/json", R"({"data":{"tool":{"name":5}}})",
       "failed to decode response payload: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    // The name is copied out before the decoder's status is returned, so a partly decoded answer
    // can be seen even when the result is an error.
    auto status = InterpretAnswer(c.status, c.reason, c.content_type, c.body, [&](const json::Value& data) {
      App app;
      json::ObjectReader r(data, "response");
      r.Field("tool", app);
      auto s = r.Finish();
      seen = app.name;
      return s;
    });
    if (!c.error) {
      EXPECT_TRUE(status.has_value()) << status.error().Message();
    } else {
      ASSERT_FALSE(status.has_value());
      // An expected text ending in ": " is matched as a prefix, because the decoder's own wording
      // follows it. The others must match in full, so "status 500 Internal Server Error" with
      // nothing after it is checked exactly.
      if (c.error->ends_with(": ")) {
        EXPECT_TRUE(status.error().Message().starts_with(*c.error)) << status.error().Message();
      } else {
        EXPECT_EQ(status.error().Message(), *c.error);
      }
    }
    EXPECT_EQ(seen, c.data_name);
  }
}

}  // namespace
}  // namespace qv::platform
