// The remote operations and the platform's resolvers and request rules, end to end: the real
// client against the fake platform (the API's own schema, resolvers and request layers over
// in-memory repositories and scripted services) on a loopback port.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "common/utf16.h"
#include "fake_platform.h"
#include "platform/graphql_client.h"
#include "platform/http_recorder.h"
#include "platform/operations.h"
#include "platform/subscription_client.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

using Json = nlohmann::json;
using fake_platform::FakePlatform;
using fake_platform::MakeToken;

// Errors reported by the server carry this prefix, while those the client makes itself, such as an
// unexpected response, do not. Comparing whole messages therefore also checks where an error came
// from. It is a std::string so that literals can be appended with +.
const std::string kPrefix(kServerFailurePrefix);

// Googletest builds a new fixture for every test, so each has a platform of its own: tools,
// memberships and scripted failures set up in one test are not seen by another.
class PlatformApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clients take their address from the platform, so it has to be started first. A fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_TRUE(platform_.Start().has_value());
  }

  GraphQLClient Anonymous() const { return GraphQLClient(platform_.HttpURL(), HttpOptions{}); }
  // Gives a client logged in as `sub`, with a display name derived from it: "user|ada" becomes
  // "Ada user|ada", which the account tests expect back. `organization` is a slug sent in the
  // Organization header; when it is empty the header is left out, which is a case of its own in
  // the role checks.
  GraphQLClient As(const std::string& sub, const std::string& organization = "") const {
    HttpOptions options{.bearer_token = MakeToken({{"sub", sub}, {"name", "Ada " + sub}})};
    if (!organization.empty()) options.headers.push_back("Organization: " + organization);
    return GraphQLClient(platform_.HttpURL(), options);
  }

  /// The answer's data, or the error's text.
  static std::pair<Json, std::string> Ask(const GraphQLClient& client, const std::string& query,
                                          Json variables = nullptr) {
    // Stays null unless the client calls the handler, so a failed request gives null data together
    // with the error's text.
    Json data;
    // The handler receives the client's own JSON type. Dumping and parsing it again gives a value
    // of the test's type that does not depend on `d` once the handler has returned.
    auto status = client.Execute(Operation{query, std::move(variables), {}}, [&](const json::Value& d) {
      data = Json::parse(d.dump());
      return Status{};
    });
    return {data, status ? "" : status.error().Message()};
  }

  /// Runs one subscription to its end and collects its payloads.
  std::vector<Json> Follow(const SubscriptionRequest& request) {
    // The connection carries no token, so the streams are followed as an anonymous user.
    SubscriptionSettings settings;
    settings.url = platform_.WsURL();
    SubscriptionClient client(settings);
    std::vector<Json> events;
    auto id = client.Subscribe(request.query, request.variables, [&](const Result<std::string>& payload) -> Status {
      // An error payload is handed back to the client and not collected, so that it can surface as
      // the result of Run below. Failures the platform reports as ordinary events are collected
      // like any other.
      if (!payload) return Fail(payload.error());
      events.push_back(Json::parse(*payload));
      return {};
    });
    EXPECT_TRUE(id.has_value());
    auto run = client.Run();
    // EXPECT is used since googletest's ASSERT macros return without a value and so cannot stand
    // in a function that returns one.
    EXPECT_TRUE(run.has_value()) << run.error().Message();
    return events;
  }

  // The values come back in the manifest check of AppCreateSendsTheFixedUserAndExclusions, so a
  // change here has to be made there as well.
  project::Tool SampleTool() const {
    project::Tool tool;
    tool.name = "Counter";
    tool.description = "Counts";
    tool.library.key = "quorvane";
    tool.library.port = 8080;
    tool.python = "3.11";
    tool.app_file = "main.py";
    tool.requirements_file = "requirements.txt";
    return tool;
  }

  FakePlatform platform_{{.frontend_public_url = "https://web.test//", .proxy_public_url = "https://proxy.test/"}};
};

// Follows one app through create, read, publish, unpublish and delete. Each step uses the id from
// the first, so a failure early on ends the test with an ASSERT before later steps could mislead.
TEST_F(PlatformApi, AppLifecycle) {
  auto client = Anonymous();
  auto created = CreateApp(SampleTool(), client);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->name, "Counter");
  EXPECT_EQ(created->description, "Counts");
  // regex_match has to cover the whole string, so the hash is exactly 32 lower-case hex digits
  // with nothing after it.
  EXPECT_TRUE(std::regex_match(created->shared_url, std::regex("https://web\\.test/app/shared/[0-9a-f]{32}")))
      << created->shared_url;
  EXPECT_TRUE(created->public_url.empty());
  // A loose bound that catches a time left at the epoch or decoded hours into the past. The exact
  // value is compared further down with the one read back.
  EXPECT_LE(std::chrono::system_clock::now() - created->created_at, std::chrono::hours(1));

  auto read = Query(created->id, client);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->shared_url, created->shared_url);
  EXPECT_EQ(read->created_at, created->created_at);

  auto published = Publish(created->id, client);
  ASSERT_TRUE(published.has_value());
  EXPECT_TRUE(std::regex_match(published->public_url, std::regex("https://web\\.test/app/public/[0-9a-f]{32}")))
      << published->public_url;
  auto again = Publish(created->id, client);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_url, published->public_url);  // the public hash is kept
  auto unpublished = Unpublish(created->id, client);
  ASSERT_TRUE(unpublished.has_value());
  // Unpublishing takes the public link away again, which the client shows as an empty string, just
  // as before the first publishing.
  EXPECT_TRUE(unpublished->public_url.empty());

  auto deleted = Delete(created->id, client);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  // The mutation answers with one of two types, and the client passes the type's name on so that
  // callers can tell success from failure. That the app is really gone is shown by the query after
  // it.
  EXPECT_EQ(deleted->type_name, "ToolDeleteSuccess");
  EXPECT_EQ(deleted->result, "Success");
  auto gone = Query(created->id, client);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), kPrefix + "tool not found");
}

TEST_F(PlatformApi, AppListIsPerUserAndEmptyForANewAccount) {
  auto ada = As("user|ada");
  // Nothing was set up for this user beforehand: an account seen for the first time has an empty
  // list, not an error.
  auto empty = QueryList(ada);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(CreateApp(SampleTool(), ada).has_value());
  auto second = SampleTool();
  second.name = "Second";
  ASSERT_TRUE(CreateApp(second, ada).has_value());
  // This app has no owner. If the list were not limited to the user, it would hold three entries
  // and not two.
  ASSERT_TRUE(CreateApp(SampleTool(), Anonymous()).has_value());
  auto apps = QueryList(ada);
  ASSERT_TRUE(apps.has_value());
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0].name, "Counter");
  EXPECT_EQ((*apps)[1].name, "Second");

  // An app can be created without a login, as just above, but listing needs a user to list for.
  auto refused = QueryList(Anonymous());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), kPrefix + "access denied");
}

// A recorder stands in for the platform here, since the test is about the request as sent and
// about decoding a time the platform would not produce on demand.
TEST_F(PlatformApi, AppCreateSendsTheFixedUserAndExclusions) {
  testing::HttpRecorder recorder;
  recorder.Answer({200, "OK", "application/json", R"({"data":{"toolCreate":{"id":"t1","createdAt":"2024-05-01T10:00:00.5+02:00"}}})"});
  auto created = CreateApp(SampleTool(), GraphQLClient(recorder.URL(), HttpOptions{}));
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // 10:00:00.5 at an offset of +02:00 is 08:00:00.5 in UTC, hence 8 hours and 500 milliseconds
  // after midnight. Both the offset and the fraction have to survive decoding.
  EXPECT_EQ(created->created_at, std::chrono::sys_days(std::chrono::May / 1 / 2024) + std::chrono::hours(8) +
                                    std::chrono::milliseconds(500));
  auto body = Json::parse(recorder.Requests().at(0).body);
  EXPECT_EQ(body["variables"]["userID"], "1");
  // The manifest variable is a string that itself holds JSON, so it is parsed a second time. The
  // nested library settings lie flat in it: library.key as "library" and library.port as "port".
  auto manifest = Json::parse(body["variables"]["manifest"].get<std::string>());
  EXPECT_EQ(manifest["exclude"], (Json{"*venv", "venv*", ".git"}));
  EXPECT_EQ(manifest["library"], "quorvane");
  EXPECT_EQ(manifest["port"], 8080);
  EXPECT_EQ(manifest["app_file"], "main.py");
}

TEST_F(PlatformApi, DeleteAnswers) {
  auto client = Anonymous();
  auto id = platform_.AddTool("doomed");
  // Both services are made to fail, and the answer carries the storage's message. The refusal
  // arrives as a ToolDeleteFailure result, so the call itself still succeeds.
  platform_.Fail("storage.Delete", "disk on fire");
  platform_.Fail("build.Delete", "builder on fire");
  auto refused = Delete(id, client);
  ASSERT_TRUE(refused.has_value()) << refused.error().Message();
  EXPECT_EQ(refused->type_name, "ToolDeleteFailure");
  EXPECT_EQ(refused->result, "disk on fire");
  EXPECT_TRUE(platform_.DeletedArchives().empty());

  // An unknown id is answered in the same way, as a failure result and not as a GraphQL error.
  // That is why its message has no prefix, unlike the one Query gives for a missing app.
  auto missing = Delete("no-such-app", client);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->type_name, "ToolDeleteFailure");
  EXPECT_EQ(missing->result, "tool not found");

  testing::HttpRecorder recorder;
  // Neither null nor an unknown type name can be read as success or failure, so the client must
  // report an error of its own.
  for (const char* answer : {R"({"data":{"toolDelete":null}})", R"({"data":{"toolDelete":{"__typename":"Other","result":"x"}}})"}) {
    recorder.Answer({200, "OK", "application/json", answer});
    auto odd = Delete("a", GraphQLClient(recorder.URL(), HttpOptions{}));
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().Message(), "unexpected response from toolDelete mutation");
  }
}

TEST_F(PlatformApi, OrganizationsAndTheAccount) {
  auto ada = As("user|ada");
  auto invalid = CreateOrganization("Bad#Name", ada);
  ASSERT_FALSE(invalid.has_value());
  // Compared with the sentinel error and not with a text, since callers are meant to recognise
  // this case by the sentinel.
  EXPECT_TRUE(invalid.error().SameAs(ErrOrganizationNameInvalid));

  auto team = CreateOrganization("My Team", ada);
  ASSERT_TRUE(team.has_value()) << team.error().Message();
  EXPECT_EQ(team->name, "My Team");
  // The slug is the name in lower case with a hyphen for the space, followed by eight more
  // characters, so "My Team" gives "my-team-" and a suffix that the test cannot know in advance.
  EXPECT_TRUE(std::regex_match(team->slug, std::regex("my-team-[a-z0-9]{8}"))) << team->slug;
  // The exact text matters here, down to the tab after the last line break.
  EXPECT_EQ(team->String("https://web.test"),
            "\nOrganization:\n  name     My Team\n  url      https://web.test/app/organization/" + team->slug + "\n\t");

  auto me = QueryUser(ada);
  ASSERT_TRUE(me.has_value()) << me.error().Message();
  EXPECT_EQ(me->full_name, "Ada user|ada");
  // Creating the organization made its creator a member with the ADMIN role; no membership was
  // added separately.
  ASSERT_EQ(me->memberships.size(), 1u);
  EXPECT_EQ(me->memberships[0].role, "ADMIN");
  EXPECT_EQ(me->memberships[0].organization.slug, team->slug);
  EXPECT_EQ(me->memberships[0].organization.id, team->id);

  auto anonymous = CreateOrganization("My Team", Anonymous());
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().Message(), kPrefix + "access denied");

  // Only the exact single error at a 2xx status is the sentinel.
  testing::HttpRecorder recorder;
  const std::string message = R"({"message":"organization name contains invalid characters"})";
  // The first answer repeats the right message at status 200, the second gives it once at status
  // 400. Each breaks just one of the two conditions, so both are shown to be needed.
  for (auto answer : {testing::CannedAnswer{200, "OK", "application/json", "{\"errors\":[" + message + "," + message + "]}"},
                      testing::CannedAnswer{400, "Bad Request", "application/json", "{\"errors\":[" + message + "]}"}}) {
    recorder.Answer(answer);
    auto other = CreateOrganization("x#", GraphQLClient(recorder.URL(), HttpOptions{}));
    ASSERT_FALSE(other.has_value());
    EXPECT_FALSE(other.error().Is(ErrOrganizationNameInvalid));
    EXPECT_NE(other.error().Message(), ErrOrganizationNameInvalid.Message());
  }
}

TEST_F(PlatformApi, PushUploadsTheOpenArchive) {
  auto app = platform_.AddTool("app");
  // The bytes need not form a real archive, as they are only stored and compared. None of them is
  // zero, so the string built from the literal holds them all, and the space after \x04 ends the
  // hex escape.
  const std::string content = "PK\x03\x04 not really a zip, but bytes are bytes";
  qv::testing::TempDir dir;
  dir.Write(".zipped_project.zip", content);
  // Opened by its relative name, as push does in the project's folder: that name is sent.
  const auto was = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Without O_TRUNC the flags leave the content written above in place.
  auto zip = File::Open(".zipped_project.zip", O_RDWR | O_CREAT);
  // The current folder belongs to the whole process, so it is put back before the ASSERT below can
  // return early. The open file does not need the folder any more.
  std::filesystem::current_path(was);
  ASSERT_TRUE(zip.has_value());
  auto build = Push(*zip, app, Anonymous());
  ASSERT_TRUE(build.has_value()) << build.error().Message();

  auto uploads = platform_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The id that Push returns has to be the one under which the platform filed the upload.
  EXPECT_EQ(uploads[0].build_id, *build);
  EXPECT_EQ(uploads[0].field, "file");
  EXPECT_EQ(uploads[0].filename, ".zipped_project.zip");
  EXPECT_EQ(uploads[0].content_type, "application/zip");
  EXPECT_EQ(uploads[0].content, content);
  auto state = platform_.StateJson();
  EXPECT_EQ(state["builds"][0]["app_id"], app);
  // Uploading alone leaves the build pending; no build stream has been followed in this test.
  EXPECT_EQ(state["builds"][0]["status"], "Pending");
}

TEST_F(PlatformApi, JobsOfAnApp) {
  auto client = Anonymous();
  auto app = platform_.AddTool("app");
  // An app without jobs gives an empty list and not an error.
  auto none = JobsByTool(app, client);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto j1 = platform_.AddJob(app), j2 = platform_.AddJob(app);
  auto jobs = JobsByTool(app, client);
  ASSERT_TRUE(jobs.has_value());
  ASSERT_EQ(jobs->size(), 2u);
  // The jobs are listed in the order in which they were added.
  EXPECT_EQ((*jobs)[0].id, *j1);
  EXPECT_EQ((*jobs)[1].id, *j2);
  ASSERT_TRUE(JobStop(*j1, client).has_value());
  // Shows that the id reached the service that stops jobs, since the mutation's own success would
  // not prove it.
  EXPECT_EQ(platform_.StoppedJobs(), std::vector<std::string>{*j1});
  auto unknown = JobStop("nope", client);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), kPrefix + "job not found");
}

TEST_F(PlatformApi, BuildDeployAndLogStreams) {
  auto app = platform_.AddTool("app");
  // Runs on the platform's default script; the later streams in this test change it step by step,
  // so their order matters.
  auto build = Follow(BuildEventsSubscription("b-1"));
  ASSERT_EQ(build.size(), 2u);
  EXPECT_EQ(build[0]["buildEvents"]["__typename"], "BuildEventInfo");
  // One event can carry several of the builder's messages, joined by CRLF, so a reader has to
  // split the result before parsing it as JSON.
  EXPECT_EQ(build[0]["buildEvents"]["result"], "{\"stream\":\"Step 1/2 : FROM python\"}\r\n{\"status\":\"pulling\"}");
  EXPECT_EQ(build[1]["buildEvents"], (Json{{"__typename", "BuildEventSuccess"}, {"result", "{\"stream\":\"Successfully built\"}"}}));

  // The script is read, changed and set again, so that the settings not mentioned here keep their
  // values.
  auto script = platform_.GetScript();
  script.build = {{fake_platform::BuildStep::Kind::kOther, "?"}};
  script.logs = {{std::chrono::sys_days(std::chrono::January / 2 / 2025) + std::chrono::seconds(3), "hello"},
                 {std::chrono::sys_days(std::chrono::January / 2 / 2025) + std::chrono::seconds(4), "world"}};
  platform_.SetScript(script);
  // A step of an unrecognised kind becomes a failure event with a fixed text, and the step's own
  // "?" does not appear.
  auto other = Follow(BuildEventsSubscription("b-2"));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["buildEvents"], (Json{{"__typename", "BuildEventFailure"}, {"result", "Build Failed. Unprocessed error."}}));

  // A builder that cannot start at all also yields one failure event, after which the stream ends
  // normally. Were it a subscription error, Run would fail inside Follow.
  platform_.Fail("build.Build", "no builder");
  auto failed = Follow(BuildEventsSubscription("b-3"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["buildEvents"], (Json{{"__typename", "BuildEventFailure"}, {"result", "no builder"}}));

  auto deploy = Follow(DeployEventsSubscription(app));
  ASSERT_EQ(deploy.size(), 2u);
  EXPECT_EQ(deploy[0]["deployEvents"], (Json{{"__typename", "BuildEventInfo"}, {"result", "RUNNING"}}));
  EXPECT_EQ(deploy[1]["deployEvents"],
            (Json{{"__typename", "BuildEventFailure"}, {"result", "{\"status\": \"Tool scheduled for deployment}"}}));
  // A missing app is reported inside the stream as well, as its only event.
  auto missing = Follow(DeployEventsSubscription("no-such-app"));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["deployEvents"], (Json{{"__typename", "BuildEventFailure"}, {"result", "tool not found"}}));

  auto logs = Follow(LogsSubscription(app));
  ASSERT_EQ(logs.size(), 2u);
  // Midnight of 2 January 2025 plus 3 seconds, written in UTC without a fraction.
  EXPECT_EQ(logs[0]["logs"], (Json{{"time", "2025-01-02T00:00:03Z"}, {"message", "hello"}}));
  EXPECT_EQ(logs[1]["logs"]["message"], "world");
}

// The remaining root fields and the request rules, one request each.
TEST_F(PlatformApi, ResolversAndRoleChecks) {
  // One published tool is all the gallery holds, which the publicTools case relies on when it
  // expects exactly one entry.
  auto app = platform_.AddTool("gallery app", "shown");
  ASSERT_TRUE(Publish(app, Anonymous()).has_value());
  // The hash is what follows the fixed front of the shared link. Should the request fail, the data
  // is null and get<std::string> throws, which ends the test here and not in some later case.
  auto shared_hash = Ask(Anonymous(), "query($id: ID!){tool(id: $id){sharedUrl}}", {{"id", app}})
                         .first["tool"]["sharedUrl"].get<std::string>().substr(std::string("https://web.test/app/shared/").size());
  auto job = platform_.AddJob(app);
  ASSERT_TRUE(job.has_value());
  auto admin_slug = platform_.AddMembership("user|admin", "Admins", "admin");
  auto user_slug = platform_.AddMembership("user|plain", "Plain", "user");
  // AddMembership gives back the slug, while organizationRename wants the id, so the id is asked
  // for through the user's own account.
  auto admin_org = Ask(As("user|admin"), "{me{memberships{organization{id}}}}").first["me"]["memberships"][0]["organization"]["id"];

  // The client holds the identity under which a case runs: its token, its headers or neither.
  // `check` is called only where success is expected.
  struct Case {
    const char* name;
    GraphQLClient client;
    std::string query;
    Json variables;
    std::string error;  // "" for success
    std::function<void(const Json&)> check = nullptr;
  };
  // The cases share one platform and run in this order. The successful rename gives the
  // organization a new slug while admin_slug keeps the old one, so another case that sends
  // admin_slug belongs before it. The expired token's exp of 1 is one second past the Unix epoch.
  std::vector<Case> cases = {
      {"publicTools maps the gallery", Anonymous(), "{publicTools{name description pictureUrl publicUrl developer{fullName}}}", nullptr, "",
       [](const Json& d) {
         // ASSERT leaves only this lambda, so an empty list is not indexed below and the remaining
         // cases still run.
         ASSERT_EQ(d["publicTools"].size(), 1u);
         EXPECT_EQ(d["publicTools"][0]["name"], "gallery app");
         EXPECT_TRUE(d["publicTools"][0]["pictureUrl"].is_null());
         // The tool was added without an owner, and the API then names the developer "Anonymous".
         EXPECT_EQ(d["publicTools"][0]["developer"]["fullName"], "Anonymous");
       }},
      {"job with workload and proxy address", Anonymous(), "query($id: ID!){job(id: $id){id status proxyUrl}}", {{"id", *job}}, "",
       [&](const Json& d) {
         EXPECT_EQ(d["job"]["status"], "RUNNING");
         EXPECT_EQ(d["job"]["proxyUrl"], "https://" + *job + ".proxy.test/");
       }},
      {"jobs is not built", Anonymous(), "{jobs{id}}", nullptr, kPrefix + "to be implememnted"},
      {"jobStart by shared hash", Anonymous(), "mutation($h: ID!){jobStart(toolHash: $h, hashType: shared){id status}}",
       {{"h", shared_hash}}, "", [](const Json& d) { EXPECT_EQ(d["jobStart"]["status"], "RUNNING"); }},
      {"jobStart by a shared hash as public", Anonymous(), "mutation($h: ID!){jobStart(toolHash: $h, hashType: public){id}}",
       {{"h", shared_hash}}, kPrefix + "tool not found"},
      {"toolCreate with an undecodable manifest", Anonymous(), "mutation{toolCreate(input:{userId: 9, manifest: \"[\"}){id}}",
       nullptr, kPrefix + "invalid tool manifest"},
      {"me without a token", Anonymous(), "{me{fullName}}", nullptr, kPrefix + "access denied"},
      {"me with a token creates the user", As("user|new"), "{me{fullName memberships{role}}}", nullptr, "",
       [](const Json& d) { EXPECT_EQ(d["me"], (Json{{"fullName", "Ada user|new"}, {"memberships", Json::array()}})); }},
      {"a token that is not a JWT", GraphQLClient(platform_.HttpURL(), HttpOptions{.bearer_token = "garbage"}), "{me{fullName}}",
       nullptr, kPrefix + "access denied"},
      {"an expired token", GraphQLClient(platform_.HttpURL(), HttpOptions{.bearer_token = MakeToken({{"sub", "user|x"}, {"exp", 1}})}),
       "{me{fullName}}", nullptr, kPrefix + "access denied"},
      {"a scheme other than Bearer", GraphQLClient(platform_.HttpURL(), HttpOptions{.headers = {"Authorization: Basic " + MakeToken({{"sub", "user|admin"}})}}),
       "{me{fullName}}", nullptr, kPrefix + "access denied"},
      {"three parts", GraphQLClient(platform_.HttpURL(), HttpOptions{.headers = {"Authorization: Bearer " + MakeToken({{"sub", "user|admin"}}) + " x"}}),
       "{me{fullName}}", nullptr, kPrefix + "access denied"},
      {"ADMIN field without the Organization header", As("user|admin"), "mutation($id: ID!){organizationRename(id: $id, name: \"New Name\"){__typename}}",
       {{"id", admin_org}}, kPrefix + "access denied"},
      {"organizationRename with an invalid name", As("user|admin", admin_slug), "mutation{organizationRename(id: \"x\", name: \"N!\"){__typename}}",
       nullptr, kPrefix + "organization name contains invalid characters"},
      {"ADMIN field met by admin", As("user|admin", admin_slug),
       "mutation($id: ID!){organizationRename(id: $id, name: \"New Name\"){__typename ... on Organization{name slug}}}",
       {{"id", admin_org}}, "", [](const Json& d) {
         EXPECT_EQ(d["organizationRename"]["name"], "New Name");
         // Renaming builds a new slug from the new name, so links containing the old one change.
         EXPECT_TRUE(std::regex_match(d["organizationRename"]["slug"].get<std::string>(), std::regex("new-name-[a-z0-9]{8}")));
       }},
      {"ADMIN field not met by user", As("user|plain", user_slug), "mutation{organizationRename(id: \"x\", name: \"N\"){__typename}}",
       nullptr, kPrefix + "access denied"},
  };
  for (auto& c : cases) {
    // Adds the case's name to every failure below, which would otherwise all point at the same
    // lines.
    SCOPED_TRACE(c.name);
    auto [data, error] = Ask(c.client, c.query, c.variables);
    if (c.error.empty()) {
      // Compared with the empty string and not just tested, so that an unexpected error prints its
      // text.
      EXPECT_EQ(error, "");
      if (c.check) c.check(data);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// Every case fails, and the message tells how far the request got: "access denied" means that the
// role check stopped it, "internal system error" that the check was passed and the resolver itself
// failed.
TEST_F(PlatformApi, UploadResolversCheckRolesFirst) {
  auto admin_slug = platform_.AddMembership("user|admin", "Admins", "admin");
  auto user_slug = platform_.AddMembership("user|plain", "Plain", "user");
  qv::testing::TempDir dir;
  auto zip = File::Open(Utf8FromPath(dir.Write("a.zip", "zip")), O_RDONLY);
  ASSERT_TRUE(zip.has_value());
  // The mutation reads nothing from the file, but $f is a required Upload, so each request has to
  // bring one.
  const std::string deploy =
      "mutation($f: Upload!){organizationAppDeploy(appId: \"a\", organizationSlug: \"s\", appArchive: $f){buildId}}";
  struct Case {
    const char* name;
    GraphQLClient client;
    std::string error;
  };
  std::vector<Case> cases = {
      {"anonymous", Anonymous(), kPrefix + "access denied"},
      {"no Organization header", As("user|admin"), kPrefix + "access denied"},
      {"unknown organization", As("user|plain", "no-such-org"), kPrefix + "access denied"},
      {"user role suffices", As("user|plain", user_slug), kPrefix + "internal system error"},
      {"admin role suffices", As("user|admin", admin_slug), kPrefix + "internal system error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one descriptor and with it one read position. Rewinding gives each request
    // the whole file, whatever the one before has read.
    ASSERT_EQ(::lseek(zip->Descriptor(), 0, SEEK_SET), 0);
    Operation op{deploy, nullptr, {}};
    op.AddUpload("f", FileUpload{"a.zip", "application/zip", zip->Descriptor()});
    auto status = c.client.Execute(op, nullptr);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Message(), c.error);
  }

  // The scripted text has to reach the client unchanged behind the prefix.
  platform_.Fail("storage.SaveUpload", "storage full");
  // Only the query text is taken from the real push operation; its variables and the upload are
  // put together here by hand.
  Operation push{CreateBuildOperation(*zip, "app").query, Json{{"appID", "app"}}, {}};
  push.AddUpload("file", FileUpload{"a.zip", "application/zip", zip->Descriptor()});
  ASSERT_EQ(::lseek(zip->Descriptor(), 0, SEEK_SET), 0);
  auto refused = Anonymous().Execute(push, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), kPrefix + "storage full");
}

/// A plain HTTP exchange with a control endpoint of the platform on `port`: status and body
/// (status 0 when there was no answer).
std::pair<long, std::string> ControlExchange(unsigned short port, const std::string& path,
                                     const std::optional<std::string>& post = std::nullopt) {
  namespace http = boost::beast::http;
  // Only blocking calls are made on the socket, so the context never needs to be run.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return {0, ec.message()};
  // The last argument, 11, is how Beast writes HTTP/1.1. Giving `post` makes this a POST, even
  // when the text is empty.
  http::request<http::string_body> request(post ? http::verb::post : http::verb::get, "/control/" + path, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (post) {
    request.set(http::field::content_type, "application/json");
    request.body() = *post;
  }
  // Sets the content length from the body, so it has to come after the body is filled in.
  request.prepare_payload();
  http::write(socket, request, ec);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // The read is skipped after a failed write, so that `ec` still holds the first error, whose text
  // is then returned in place of a body.
  if (!ec) http::read(socket, buffer, response, ec);
  if (ec) return {0, ec.message()};
  return {response.result_int(), response.body()};
}

TEST_F(PlatformApi, ControlEndpointsScriptAndReport) {
  // Does over HTTP what the other tests do by calling the fake platform directly, so that a
  // program outside this process can script it too.
  const auto Control = [this](const std::string& path, const std::optional<std::string>& post = std::nullopt) {
    return ControlExchange(platform_.Port(), path, post);
  };
  auto [tool_status, tool] = Control("tool", R"({"name":"seeded"})");
  ASSERT_EQ(tool_status, 200);
  std::string app = Json::parse(tool)["id"];
  auto [job_status, job] = Control("job", Json{{"tool", app}}.dump());
  ASSERT_EQ(job_status, 200);

  // An unknown step type is refused with 400, so a misspelt script does not pass unnoticed.
  EXPECT_EQ(Control("script", R"({"build":[{"type":"bogus","result":"x"}]})").first, 400);
  // One request scripts three things, each checked below: stopping a job fails with "denied", jobs
  // have no workload, and a build ends with one failure event.
  ASSERT_EQ(Control("script", R"({"failures":{"jobs.Stop":"denied"},"workload_status":null,)"
                                      R"("build":[{"type":"failure","result":"red"}]})").first, 200);
  auto stop = JobStop(Json::parse(job)["id"], Anonymous());
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().Message(), kPrefix + "denied");
  auto [jobs, error] = Ask(Anonymous(), "query($id: ID!){jobsByTool(id: $id){status}}", {{"id", app}});
  // A null workload status in the script shows up as NO_WORKLOAD, a value of its own and not an
  // error.
  EXPECT_EQ(jobs["jobsByTool"][0]["status"], "NO_WORKLOAD");
  auto build = Follow(BuildEventsSubscription("b"));
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0]["buildEvents"]["result"], "red");

  // Uploads are numbered from 0, and asking for one that has not arrived gives 404. The same
  // address answers with the file's bytes after the push below.
  EXPECT_EQ(Control("upload/0").first, 404);
  qv::testing::TempDir dir;
  auto zip = File::Open(Utf8FromPath(dir.Write("app.zip", "zip bytes")), O_RDONLY);
  ASSERT_TRUE(zip.has_value());
  ASSERT_TRUE(Push(*zip, app, Anonymous()).has_value());
  EXPECT_EQ(Control("upload/0"), (std::pair<long, std::string>{200, "zip bytes"}));
  auto state = Json::parse(Control("state").second);
  // "zip bytes" is 9 bytes long.
  EXPECT_EQ(state["uploads"][0]["size"], 9);
  EXPECT_EQ(state["builds"][0]["app_id"], app);
}

}  // namespace
}  // namespace qv::platform
