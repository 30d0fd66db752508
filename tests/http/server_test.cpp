/*
 * Checks the HTTP server from the outside: requests go through Fetch to the fixture's server, and
 * the tests compare status, headers and body. Static files and pages come first, then the decoding
 * of GraphQL requests at /query, the cross-origin rules, persisted queries and start-up errors.
 * Many expectations rest on data.echo, in which the test service returns the decoded request and
 * so shows what reached the engine. Table-driven tests name the failing row through SCOPED_TRACE.
 * A few tests call the page builder, the query cache or CreateServer directly, without the
 * fixture.
 */
#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/fixture.h"
#include "common/sha256.h"
#include "http/persisted_queries.h"

namespace qv::http::testing {
namespace {

using Json = nlohmann::ordered_json;

Json ParseBody(const HttpReply& reply) { return Json::parse(reply.body); }

// Works on a parsed copy that is not const, where operator[] adds a missing entry as null. A reply
// without errors therefore ends in a type_error from get, which fails the test, rather than in
// undefined behaviour.
std::string FirstError(const HttpReply& reply) {
  Json body = ParseBody(reply);
  return body["errors"][0]["message"].get<std::string>();
}

class HttpServerTest : public ServerFixture {};

TEST_F(HttpServerTest, RoutesAnswerAsTheirHandlers) {
  const std::string index = "<!doctype html><title>ui</title><script src=\"/assets/app.js\"></script>";
  // The rows show which route wins: a path that no other route claims gets the index page, even
  // for POST, whereas a missing name under /assets is a 404. %61 decodes to the letter a, so
  // /assets/%61pp.js is app.js. An empty content_type is compared as well and demands an empty
  // value.
  struct Case {
    std::string method, target;
    int status;
    std::string content_type;
    std::string body;  // "" = not checked
  } cases[] = {
      {"GET", "/", 200, "text/html", index},
      {"GET", "/development", 200, "text/html", index},
      {"GET", "/favicon.ico", 200, "text/html", index},  // the index page, not the icon
      {"POST", "/some/deep/path?x=1", 200, "text/html", index},
      {"GET", "/vite.svg", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log('0123456789');"},
      {"GET", "/assets/style.css", 200, "text/css; charset=utf-8", "body{color:red}"},
      {"GET", "/assets/%61pp.js", 200, "text/javascript; charset=utf-8", "console.log('0123456789');"},
      {"GET", "/assets/missing.js", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/assets/../../index.html", 404, "text/plain; charset=utf-8", ""},
      {"OPTIONS", "/query", 200, "", ""},
      {"HEAD", "/query", 405, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply reply = Fetch(port, c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("Content-Type"), c.content_type);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // Without an Origin header OPTIONS reaches the endpoint's own handler, which answers with Allow;
  // a preflight is stopped before it.
  EXPECT_EQ(Fetch(port, "OPTIONS", "/query").Header("Allow"), "OPTIONS, GET, POST");
}

TEST_F(HttpServerTest, ControlBytesInAPathNeverReachAHeader) {
  // A folder asked for without its "/" is redirected to the path with one; a decoded line break
  // in that Location would let the request add headers (a cookie for every local port).
  const std::string injected = "%0d%0aSet-Cookie:%20pwn=1%0d%0aX-Injected:%20yes";
  // %0d%0a decodes to a line break, %7f to DEL, %00 to NUL and %09 to a tab. The targets cover the
  // asset folder, the playground, the index page and /query, because the refusal has to come ahead
  // of all these routes. The first two differ in whether the last slash is encoded.
  const std::vector<std::string> targets = {"/assets/" + injected + "%2f..", "/assets/" + injected + "/..",
                                            "/playground/" + injected, "/" + injected, "/query" + injected,
                                            "/assets/%7f", "/assets/a%00.js", "/%09"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    HttpReply reply = Fetch(port, "GET", target);
    EXPECT_EQ(reply.status, 400);
    EXPECT_FALSE(reply.HasHeader("Set-Cookie"));
    EXPECT_FALSE(reply.HasHeader("X-Injected"));
    EXPECT_FALSE(reply.HasHeader("Location"));
  }
  // A blank is 0x20, the first value above the low control range. The path resolves to the assets
  // folder without its closing slash, hence a redirect instead of the 400.
  EXPECT_EQ(Fetch(port, "GET", "/assets/%20x/..").status, 301) << "a blank is no control byte";
}

TEST_F(HttpServerTest, HeadOfIndexHasHeadersButNoBody) {
  HttpReply reply = Fetch(port, "HEAD", "/anything");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(Fetch(port, "GET", "/").body.size()));
}

TEST_F(HttpServerTest, FolderListsItsEntries) {
  HttpReply reply = Fetch(port, "GET", "/assets/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("<a href=\"app.js\">app.js</a>"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("style.css"), std::string::npos);
}

TEST_F(HttpServerTest, PlaygroundIsAnExplorerForTheEndpointServedFromItsOwnPath) {
  HttpReply reply = Fetch(port, "GET", "/playground");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_NE(reply.body.find("<title>GraphQL playground</title>"), std::string::npos);
  EXPECT_NE(reply.body.find("data-endpoint=\"/query\""), std::string::npos);
  EXPECT_EQ(reply.body.find("https://"), std::string::npos) << "the page must not need the network";

  // The page must name each asset under /playground/ and the server must deliver it there with the
  // right type; either half alone would leave the page without its script or style.
  for (std::string asset : {"playground.js", "playground.css"}) {
    EXPECT_NE(reply.body.find("\"/playground/" + asset + "\""), std::string::npos) << asset;
    HttpReply file = Fetch(port, "GET", "/playground/" + asset);
    EXPECT_EQ(file.status, 200) << asset;
    EXPECT_FALSE(file.body.empty()) << asset;
    EXPECT_EQ(file.Header("Content-Type"), std::string(ContentTypeFor(asset))) << asset;
  }
  EXPECT_EQ(Fetch(port, "GET", "/playground/missing.js").status, 404);
}

TEST(PlaygroundPage, EscapesTheEndpointAndAssetPath) {
  // Both arguments end up inside quoted attributes, where a raw double quote would close the
  // attribute and let the script tag behind it become markup. The quote, angle brackets,
  // apostrophe and ampersand must all come out as entities. The asset path brings its own closing
  // slash, and the file name follows it directly.
  std::string page = PlaygroundPage("/q\"><script>x", "/p'&/");
  EXPECT_NE(page.find("data-endpoint=\"/q&quot;&gt;&lt;script&gt;x\""), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"/p&#39;&amp;/playground.css\""), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
}

TEST_F(HttpServerTest, ConditionalAndRangeRequests) {
  HttpReply whole = Fetch(port, "GET", "/assets/app.js");
  ASSERT_EQ(whole.Header("ETag"), "\"app1\"");

  // app.js has 26 bytes at offsets 0 to 25, and both ends of a range are inclusive: 13-16 yields
  // the four digits 0123. A suffix of 3 starts at 26 - 3 = 23, an end of 99 is cut to 25, and a
  // start of 26 lies past the last byte and gives 416. If-None-Match accepts a weak tag of the
  // same value. A stale If-Range drops the range, so the client gets the whole new file and not a
  // piece that does not fit its old one.
  struct Case {
    std::string name;
    HeaderList headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"matching etag", {{"If-None-Match", "\"app1\""}}, 304, "", ""},
      {"etag in a list, weak", {{"If-None-Match", "\"zz\", W/\"app1\""}}, 304, "", ""},
      {"other etag", {{"If-None-Match", "\"old\""}}, 200, whole.body, ""},
      {"closed range", {{"Range", "bytes=13-16"}}, 206, "0123", "bytes 13-16/26"},
      {"open range", {{"Range", "bytes=22-"}}, 206, "9');", "bytes 22-25/26"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "');", "bytes 23-25/26"},
      {"end past the file", {{"Range", "bytes=20-99"}}, 206, "789');", "bytes 20-25/26"},
      {"beyond the end", {{"Range", "bytes=26-"}}, 416, "", "bytes */26"},
      {"several ranges serve all", {{"Range", "bytes=0-1,4-5"}}, 200, whole.body, ""},
      {"if-range matches", {{"Range", "bytes=0-6"}, {"If-Range", "\"app1\""}}, 206, "console", "bytes 0-6/26"},
      {"if-range stale", {{"Range", "bytes=0-6"}, {"If-Range", "\"old\""}}, 200, whole.body, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = Fetch(port, "GET", "/assets/app.js", c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(reply.Header("Content-Range"), c.content_range);
  }
}

TEST_F(HttpServerTest, PostJsonReachesTheEngineWithHeaderContext) {
  // The charset parameter must not keep the body from being taken as JSON. Organization and
  // Authorization reach the engine from the headers, the second with its Bearer prefix intact.
  Json operation = {{"query", "query Q($a: Int) { x }"}, {"operationName", "Q"}, {"variables", {{"a", 5}}}};
  HttpReply reply = Fetch(port, "POST", "/query",
                          {{"Content-Type", "application/json; charset=utf-8"},
                           {"Organization", "acme"},
                           {"Authorization", "Bearer tok"}},
                          operation.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  Json echo = ParseBody(reply)["data"]["echo"];
  EXPECT_EQ(echo["query"], "query Q($a: Int) { x }");
  EXPECT_EQ(echo["operationName"], "Q");
  EXPECT_EQ(echo["variables"]["a"], 5);
  EXPECT_EQ(echo["organization"], "acme");
  EXPECT_EQ(echo["authorization"], "Bearer tok");
}

TEST_F(HttpServerTest, RequestsNoTransportTakesOrCannotDecode) {
  struct Case {
    std::string method, content_type, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "text/plain", R"({"query":"{x}"})", 400, "transport not supported"},
      {"POST", "application/x-www-form-urlencoded", "query=%7Bx%7D", 400, "transport not supported"},
      {"PUT", "application/json", R"({"query":"{x}"})", 400, "transport not supported"},
      {"POST", "application/json", R"({"query":)", 400, "json request body could not be decoded"},
      {"POST", "application/json", R"({"query":7})", 400, "query must be a string"},
      {"POST", "application/json", R"({"query":"{x}","variables":[1]})", 400, "variables must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.content_type + " " + c.body);
    HttpReply reply = Fetch(port, c.method, "/query", {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(FirstError(reply), c.error);
    // Holds for a data member that is null and for one that is absent, as operator[] on the parsed
    // value adds a null entry.
    EXPECT_TRUE(ParseBody(reply)["data"].is_null());
  }
}

// JSON nested far deeper than any request needs, in every position a client controls: a 400
// that says why, and the server goes on serving (it used to copy such values recursively).
TEST_F(HttpServerTest, JsonNestedTooDeepIsRefusedInEveryPosition) {
  const std::string too_deep = "json: nested deeper than 128 levels";
  // Well-formed JSON of 100,000 arrays inside one another, so the refusal has to come from the
  // depth check and not from a syntax error.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  std::string deep_in_url;  // the request head is bounded: deep, but not as deep
  // Percent-encoded, a bracket takes three characters: 5,000 of either kind make 30,000 characters
  // of address, still far over 128 levels.
  for (int i = 0; i < 5'000; ++i) deep_in_url += "%5B";
  for (int i = 0; i < 5'000; ++i) deep_in_url += "%5D";
  const std::string deep_object_in_url = "%7B%22a%22%3A" + deep_in_url + "%7D";
  auto multipart = [](const std::string& operations, const std::string& map) {
    return "--B\r\nContent-Disposition: form-data; name=\"operations\"\r\n\r\n" + operations +
           "\r\n--B\r\nContent-Disposition: form-data; name=\"map\"\r\n\r\n" + map + "\r\n--B--\r\n";
  };
  const HeaderList json = {{"Content-Type", "application/json"}};
  const HeaderList form = {{"Content-Type", "multipart/form-data; boundary=B"}};
  struct Case {
    std::string name, method, target;
    HeaderList headers;
    std::string body, error;
  } cases[] = {
      {"query", "POST", "/query", json, R"({"query":)" + deep + "}", "json request body could not be decoded: " + too_deep},
      {"variables", "POST", "/query", json, R"({"query":"{x}","variables":{"a":)" + deep + "}}",
       "json request body could not be decoded: " + too_deep},
      {"extensions", "POST", "/query", json, R"({"query":"{x}","extensions":{"a":)" + deep + "}}",
       "json request body could not be decoded: " + too_deep},
      {"GET variables", "GET", "/query?query=%7Bx%7D&variables=" + deep_object_in_url, {}, "",
       "variables could not be decoded: " + too_deep},
      {"GET extensions", "GET", "/query?query=%7Bx%7D&extensions=" + deep_object_in_url, {}, "",
       "extensions could not be decoded: " + too_deep},
      {"multipart operations", "POST", "/query", form, multipart(R"({"query":"{x}","variables":)" + deep + "}", "{}"),
       "operations form field could not be decoded: " + too_deep},
      {"multipart map", "POST", "/query", form, multipart(R"({"query":"{x}"})", R"({"0":)" + deep + "}"),
       "map form field could not be decoded: " + too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = Fetch(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(FirstError(reply), c.error);
  }
  // As deep as the reader takes is fine: the body and the variables are two of the 128 levels.
  auto nested = [](int levels) {
    // levels counts just the arrays under a. The outer object and variables add two: 126 + 2 = 128
    // is taken, 127 + 2 = 129 is refused.
    return R"({"query":"{x}","variables":{"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  HttpReply fine = Fetch(port, "POST", "/query", json, nested(126));
  EXPECT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(Fetch(port, "POST", "/query", json, nested(127)).status, 400);
}

TEST_F(HttpServerTest, GetCarriesQueriesOnly) {
  // The address decodes to the query { x }, the operation name Op and the variables {"v":1}.
  // Variables travel as JSON text, so the value must come back as the number 1 and not as a
  // string.
  HttpReply query = Fetch(port, "GET", "/query?query=%7B%20x%20%7D&operationName=Op&variables=%7B%22v%22%3A1%7D");
  ASSERT_EQ(query.status, 200) << query.body;
  Json echo = ParseBody(query)["data"]["echo"];
  EXPECT_EQ(echo["query"], "{ x }");
  EXPECT_EQ(echo["operationName"], "Op");
  EXPECT_EQ(echo["variables"]["v"], 1);

  // GET is meant to have no side effects, so the kind of operation has to be read from the
  // document before anything runs.
  for (std::string doc : {"mutation%20%7B%20x%20%7D", "subscription%20%7B%20x%20%7D"}) {
    HttpReply refused = Fetch(port, "GET", "/query?query=" + doc);
    EXPECT_EQ(refused.status, 406);
    EXPECT_EQ(FirstError(refused), "GET requests only allow query operations");
  }
  EXPECT_EQ(FirstError(Fetch(port, "GET", "/query?query=%7Bx%7D&variables=nope")), "variables could not be decoded");
}

TEST_F(HttpServerTest, UpgradeHeaderWithoutAWebsocketHandshakeIsRefused) {
  HttpReply reply = Fetch(port, "GET", "/query", {{"Upgrade", "h2c"}, {"Connection", "Upgrade"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(FirstError(reply), "unable to upgrade");
  EXPECT_EQ(reply.Header("Vary"), "Origin");

  // The refusal is the route's answer like any other: the cross-origin layer's headers stay.
  const std::string origin = "http://localhost:" + std::to_string(port);
  // This request does ask for websocket but brings no Sec-WebSocket-Key or Sec-WebSocket-Version,
  // so the handshake cannot be completed.
  HttpReply own = Fetch(port, "GET", "/query", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Origin", origin}});
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(FirstError(own), "unable to upgrade");
  EXPECT_EQ(own.Header("Vary"), "Origin");
  EXPECT_EQ(own.Header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(own.Header("Access-Control-Allow-Credentials"), "true");
}

// --- cross-origin rules -----------------------------------------------------------------------

TEST_F(HttpServerTest, PreflightFromTheServersOwnOriginsIsAnsweredByTheLayer) {
  const std::string p = std::to_string(port);
  // To a browser these three spellings of loopback are different origins. The answer repeats the
  // origin as sent, since a response that allows credentials may not use a wildcard.
  for (std::string origin : {"http://localhost:" + p, "http://127.0.0.1:" + p, "http://[::1]:" + p}) {
    SCOPED_TRACE(origin);
    HttpReply reply = Fetch(port, "OPTIONS", "/query",
                            {{"Origin", origin},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "content-type,organization, x-custom-thing"}});
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), "POST");
    // Names come back in the order asked for, in canonical case and evenly spaced, whatever the
    // request looked like: content-type becomes Content-Type.
    EXPECT_EQ(reply.Header("Access-Control-Allow-Headers"), "Content-Type, Organization, X-Custom-Thing");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(reply.Header("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    EXPECT_FALSE(reply.HasHeader("Allow")) << "the preflight must not reach the GraphQL handler";
  }
}

TEST_F(HttpServerTest, ForeignOriginsGetNoCorsAnswer) {
  const std::string p = std::to_string(port);
  // A refused preflight still has status 204; the refusal lies in the absent Access-Control
  // headers, which makes a browser hold back the real request. In the third row the origin is fine
  // and the method alone is the reason.
  struct Case {
    std::string name, origin, method;
  } preflights[] = {
      {"another site", "https://evil.example", "POST"},
      {"loopback, other port", "http://localhost:1", "POST"},
      {"own origin, method not allowed", "http://localhost:" + p, "DELETE"},
  };
  for (const auto& c : preflights) {
    SCOPED_TRACE(c.name);
    HttpReply reply = Fetch(port, "OPTIONS", "/query", {{"Origin", c.origin}, {"Access-Control-Request-Method", c.method}});
    EXPECT_EQ(reply.status, 204);
    EXPECT_FALSE(reply.HasHeader("Access-Control-Allow-Origin"));
    EXPECT_FALSE(reply.HasHeader("Access-Control-Allow-Methods"));
    // Vary is needed on refusals too, or a cache could hand this answer to a page from an allowed
    // origin.
    EXPECT_EQ(reply.Header("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  }

  // A simple request from another site (no preflight) must not act on the API.
  HttpReply post = Fetch(port, "POST", "/query", {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}},
                         R"({"query":"mutation { x }"})");
  // Leaving out the CORS headers would only hide the reply from the page, after the mutation had
  // run. That is why the request itself is refused.
  EXPECT_EQ(post.status, 403);
  EXPECT_FALSE(post.HasHeader("Access-Control-Allow-Origin"));
  EXPECT_EQ(post.Header("Vary"), "Origin");

  HttpReply page = Fetch(port, "GET", "/", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.HasHeader("Access-Control-Allow-Origin"));
}

TEST_F(HttpServerTest, PagesFromTheAddressesListenedOnAreOwnOrigins) {
  auto address = NonLoopbackAddress();
  if (!address) GTEST_SKIP() << "no network interface besides loopback";
  auto post = [&](const std::string& origin) {
    return Fetch(port, "POST", "/query", {{"Origin", origin}, {"Content-Type", "application/json"}},
                 R"({"query":"{ x }"})");
  };
  // Built anew on each call, so that it names the port the server has after Restart.
  auto own = [&] { return "http://" + *address + ":" + std::to_string(port); };

  EXPECT_EQ(post(own()).status, 403) << "a loopback server is not reached at " << *address;

  Restart([](ServerOptions& o) { o.host = "0.0.0.0"; });
  HttpReply reply = post(own());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), own());
  EXPECT_EQ(post("http://" + *address + ":1").status, 403) << "another port";
  EXPECT_EQ(post("http://evil.example:" + std::to_string(port)).status, 403) << "a name that may resolve here";
  EXPECT_EQ(post("http://localhost:" + std::to_string(port)).status, 200);
}

TEST_F(HttpServerTest, OwnOriginAndNoOriginAreServed) {
  const std::string origin = "http://localhost:" + std::to_string(port);
  HttpReply with_origin = Fetch(port, "POST", "/query", {{"Origin", origin}, {"Content-Type", "application/json"}},
                                R"({"query":"{ x }"})");
  EXPECT_EQ(with_origin.status, 200);
  EXPECT_EQ(with_origin.Header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(with_origin.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(with_origin.Header("Vary"), "Origin");

  HttpReply without = Fetch(port, "POST", "/query", {{"Content-Type", "application/json"}}, R"({"query":"{ x }"})");
  EXPECT_EQ(without.status, 200);
  EXPECT_FALSE(without.HasHeader("Access-Control-Allow-Origin"));
  // Vary is set even when no Origin came, as the same address answers differently when one does.
  EXPECT_EQ(without.Header("Vary"), "Origin");
}

// --- persisted queries ------------------------------------------------------------------------

TEST_F(HttpServerTest, PersistedQueryRoundTripAndErrors) {
  const std::string query = "{ persisted }";
  const std::string hash = Sha256Hex(query);
  // A well-known test value for SHA-256; should the helper be wrong, the test stops here and not
  // in the cache checks below.
  ASSERT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto post = [&](Json body) {
    return Fetch(port, "POST", "/query", {{"Content-Type", "application/json"}}, body.dump());
  };
  auto extension = [](Json pq) { return Json{{"persistedQuery", pq}}; };

  // The hash is sent alone, before its text is known. The status is 200, and the code in
  // extensions tells the client to send the text along next time.
  HttpReply unknown = post({{"extensions", extension({{"version", 1}, {"sha256Hash", hash}})}});
  EXPECT_EQ(unknown.status, 200);
  Json unknown_body = ParseBody(unknown);
  EXPECT_EQ(unknown_body["errors"][0]["message"], "PersistedQueryNotFound");
  EXPECT_EQ(unknown_body["errors"][0]["extensions"]["code"], "PERSISTED_QUERY_NOT_FOUND");

  // Text and hash together register the query; the lookups by hash below depend on this step.
  HttpReply registered = post({{"query", query}, {"extensions", extension({{"version", 1}, {"sha256Hash", hash}})}});
  ASSERT_EQ(registered.status, 200);
  EXPECT_EQ(ParseBody(registered)["data"]["echo"]["query"], query);

  // Now the hash alone will do, over POST and over GET.
  HttpReply by_hash = post({{"extensions", extension({{"version", 1}, {"sha256Hash", hash}})}});
  EXPECT_EQ(ParseBody(by_hash)["data"]["echo"]["query"], query);
  HttpReply by_get = Fetch(port, "GET", "/query?extensions=" +
                                            std::string("%7B%22persistedQuery%22%3A%7B%22version%22%3A1%2C%22sha256Hash%22%3A%22") +
                                            hash + "%22%7D%7D");
  EXPECT_EQ(ParseBody(by_get)["data"]["echo"]["query"], query);

  // The hash is already registered at this point, yet the row with another text must still fail: a
  // text that is sent is checked against the hash and not replaced by the stored one.
  struct Case {
    std::string name;
    Json body;
    std::string error;
  } errors[] = {
      {"hash of another text", {{"query", "{ other }"}, {"extensions", extension({{"version", 1}, {"sha256Hash", hash}})}},
       "provided APQ hash does not match query"},
      {"version 2", {{"query", query}, {"extensions", extension({{"version", 2}, {"sha256Hash", hash}})}},
       "unsupported APQ version"},
      {"not an object", {{"query", query}, {"extensions", extension("yes")}}, "invalid APQ extension data"},
      {"hash not a string", {{"query", query}, {"extensions", extension({{"version", 1}, {"sha256Hash", 5}})}},
       "invalid APQ extension data"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstError(post(c.body)), c.error);
  }
}

TEST(PersistedQueriesTest, LeastRecentlyUsedEntryIsForgottenFirst) {
  PersistedQueries cache(2);
  // Resolve works on the request in place: given the text, it can store it under its hash; given
  // the hash alone, it fills in query from the cache. The lambda returns the resulting text or the
  // error message, so one comparison covers both outcomes.
  auto send = [&](std::string query, bool with_text) {
    GraphQLRequest request;
    if (with_text) request.query = query;
    request.extensions = {{"persistedQuery", {{"version", 1}, {"sha256Hash", Sha256Hex(query)}}}};
    auto resolved = cache.Resolve(request);
    return resolved ? request.query : resolved.error().message;
  };
  send("{a}", true);
  send("{b}", true);
  EXPECT_EQ(send("{a}", false), "{a}");  // a is now the most recent
  send("{c}", true);                     // evicts b
  EXPECT_EQ(send("{a}", false), "{a}");
  EXPECT_EQ(send("{c}", false), "{c}");
  EXPECT_EQ(send("{b}", false), "PersistedQueryNotFound");

  // Bytes bound the cache as well: large texts push out older ones, and one larger than the
  // whole bound runs without being kept.
  PersistedQueries sized(100, 10);
  auto send_to = [&](PersistedQueries& pq, std::string query, bool with_text) {
    GraphQLRequest request;
    if (with_text) request.query = query;
    request.extensions = {{"persistedQuery", {{"version", 1}, {"sha256Hash", Sha256Hex(query)}}}};
    auto resolved = pq.Resolve(request);
    return resolved ? request.query : resolved.error().message;
  };
  // Each of these two texts has 6 bytes, so the bound of 10 holds one of them but not both.
  EXPECT_EQ(send_to(sized, "{aaaa}", true), "{aaaa}");
  EXPECT_EQ(send_to(sized, "{bbbb}", true), "{bbbb}");  // 12 bytes: evicts {aaaa}
  EXPECT_EQ(send_to(sized, "{aaaa}", false), "PersistedQueryNotFound");
  EXPECT_EQ(send_to(sized, "{bbbb}", false), "{bbbb}");
  // 12 bytes exceed the bound of 10 by themselves. The text is still resolved for this request,
  // but it must not push out {bbbb}, as the last line checks.
  EXPECT_EQ(send_to(sized, "{a_long_one}", true), "{a_long_one}");
  EXPECT_EQ(send_to(sized, "{a_long_one}", false), "PersistedQueryNotFound");
  EXPECT_EQ(send_to(sized, "{bbbb}", false), "{bbbb}");
}

// --- listening --------------------------------------------------------------------------------

TEST_F(HttpServerTest, PortInUseIsAnErrorForTheCaller) {
  ServerOptions options;
  options.port = std::to_string(port);
  options.graphql = service;
  // Creating the second server succeeds, since the port is first taken in Start. The error has to
  // contain the port number, so the caller can tell which one was busy.
  auto second = CreateServer(std::move(options));
  ASSERT_TRUE(second);
  auto started = (*second)->Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Message().find(std::to_string(port)), std::string::npos) << started.error().Message();

  ServerOptions bad;
  // Port numbers end at 65535. This error too surfaces in Start and not in CreateServer.
  bad.port = "70000";
  bad.graphql = service;
  auto created = CreateServer(std::move(bad));
  ASSERT_TRUE(created);
  EXPECT_FALSE((*created)->Start());
}

TEST(ServerCreation, ARegistrarsErrorIsTheAnswerAndAWebUiWithoutAnIndexIsOne) {
  ServerOptions options;
  options.port = "0";
  options.graphql = std::make_shared<EchoService>();
  int later = 0;
  // The file list is empty, so the first registrar fails. Registrars run in order, and the first
  // error ends the run and becomes CreateServer's result; the second one merely records whether it
  // was called.
  options.registrars = {[](Router& router) { return RegisterSpa(router, std::make_shared<const std::vector<EmbeddedFile>>()); },
                        [&](Router&) { ++later; return Status{}; }};
  auto created = CreateServer(std::move(options));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "the web UI's files have no index.html");
  EXPECT_EQ(later, 0) << "the registrars after a failed one are not called";
}

TEST(EmbeddedWebUiTest, ServesTheBuiltFilesAndTheirIndex) {
  auto files = SpaFiles();
  auto index = std::find_if(files.begin(), files.end(), [](const EmbeddedFile& f) { return f.name == "index.html"; });
  ASSERT_NE(index, files.end());

  ServerOptions options;
  // Port 0 lets the system choose a free one; the actual number is read from Port() after Start.
  options.port = "0";
  options.graphql = std::make_shared<EchoService>();
  options.registrars = {RegisterEmbeddedSpa};
  auto created = CreateServer(std::move(options));
  ASSERT_TRUE(created) << created.error().Message();
  auto& server = *created;
  ASSERT_TRUE(server->Start());
  EXPECT_EQ(Fetch(server->Port(), "GET", "/development").body, index->data);
  for (const EmbeddedFile& file : files) {
    if (!file.name.starts_with("assets/")) continue;
    SCOPED_TRACE(std::string(file.name));
    HttpReply reply = Fetch(server->Port(), "GET", "/" + std::string(file.name));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), file.data.size());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two whole files.
    EXPECT_TRUE(reply.body == file.data);
    EXPECT_EQ(reply.Header("Content-Type"), ContentTypeFor(file.name));
  }
  server->Close();
}

}  // namespace
}  // namespace qv::http::testing
