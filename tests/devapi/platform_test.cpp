// Account, tool and job fields, the request layers and role checks: under the development
// server (stubs, absent services) and over small fakes of the hosted back end.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/panic.h"
#include "devapi/mapping.h"
#include "fixture.h"
#include "http/multipart.h"

namespace qv::devapi::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads the first error only and needs at least one to be there, so tests that care about the
// number of errors check errors.size() first.
Json Message(const Json& response) { return response["errors"][0]["message"]; }

// Runs documents that end in one of three ways: a missing caller is refused with "access denied",
// a stub or absent service aborts and is masked as "internal system error", and jobs answers its
// own plain error without an abort.
TEST(DevServerFields, FailAsTheBackEndIsAbsent) {
  struct Case {
    std::string document;
    std::string message;
    bool aborts;  // the stub's or the missing service's text goes to the abort sink
  };
  const std::vector<Case> cases = {
      {"{ me { fullName } }", "access denied", false},
      {"{ tools { id } }", "access denied", false},
      {R"(mutation { organizationCreate(input: {name: "Team"}) { id } })", "access denied", false},
      {R"(mutation { organizationRename(id: "o", name: "Team") { __typename } })", "access denied", false},
      {"{ publicTools { name } }", "internal system error", true},
      {R"({ tool(id: "t") { id } })", "internal system error", true},
      {R"(mutation { toolCreate(input: {userId: "1", manifest: "{}"}) { id } })", "internal system error", true},
      {R"(mutation { toolPublish(id: "t") { id } })", "internal system error", true},
      {R"(mutation { toolUnpublish(id: "t") { id } })", "internal system error", true},
      {R"(mutation { toolDelete(id: "t") { __typename } })", "internal system error", true},
      {R"(mutation { jobStart(toolHash: "h", hashType: public) { id } })", "internal system error", true},
      {R"({ jobsByTool(id: "t") { id } })", "internal system error", true},
      {R"({ job(id: "j") { id } })", "internal system error", true},
      {R"(mutation { jobStop(id: "j") { message } })", "internal system error", true},
      {"{ jobs { id } }", "to be implememnted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // A fresh Api per document keeps the abort text of one case out of the next, which the check
    // on Aborts() relies on.
    Api api;
    LogCapture logs;
    Json r = api.Run(c.document);
    // Non-null fields null the whole data; the nullable publicTools is null itself.
    EXPECT_TRUE(r["data"].is_null() || (r["data"].size() == 1 && r["data"].front().is_null())) << r.dump();
    // Has to come before Message(), which indexes the first error. As an ASSERT it leaves the
    // whole test, so a wrong count here also skips the remaining documents.
    ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
    EXPECT_EQ(Message(r), c.message);
    // Checked in both directions: abort text must be there for the masked errors, and must be
    // empty for the refusals and for jobs.
    EXPECT_EQ(!api.Aborts().empty(), c.aborts) << api.Aborts();
    if (c.message == "access denied") {
      EXPECT_THAT(logs.Text(), HasSubstr("Failed to get authenticated user"));
    }
  }
}

TEST(DevServerFields, StubAbortsNameTheirText) {
  Api api;
  api.Run(R"({ tool(id: "t") { id } })");
  // The sink receives the real reason followed by a blank line, while the client only gets the
  // masked message.
  EXPECT_THAT(api.Aborts(), HasSubstr("not implemented\n\n"));
}

// With no session created, both root fields fail. Either failure alone would null the data, so the
// number of errors is left open (at least one), but the first must be the one from me.
TEST(DevServerFields, TwoNonNullRootFailuresNullTheData) {
  Api api(/*create_session=*/false);
  Json r = api.Run(R"({ me { fullName } toolSession(id: "0") { id } })");
  EXPECT_TRUE(r["data"].is_null());
  ASSERT_GE(r["errors"].size(), 1u);
  EXPECT_EQ(Message(r), "access denied");
}

// Three subscriptions fail one after another on the same Api, and a plain query at the end shows
// that the service still answers. Each subscription sits in its own scope, so it is gone before
// the next starts.
TEST(DevServerSubscriptions, FailOrEndWithoutTakingTheServerDown) {
  Api api;
  {
    Subscription logs(*api.service, R"(subscription { logs(appId: "a") { message } })");
    // WaitDone() comes before the responses are read, because the stream delivers them on its own
    // time and an earlier look could find the list still empty.
    ASSERT_TRUE(logs.WaitDone());
    ASSERT_EQ(logs.Responses().size(), 1u);
    EXPECT_EQ(Message(logs.Responses()[0]), "internal system error");
  }
  {
    Subscription builds(*api.service, R"(subscription { buildEvents(buildId: "b") { __typename } })");
    ASSERT_TRUE(builds.WaitDone());
    EXPECT_EQ(Message(builds.Responses().at(0)), "internal system error");
  }
  {
    // The stream is answered; its own task reaches the stub and ends it.
    LogCapture captured;
    Subscription deploys(*api.service, R"(subscription { deployEvents(toolID: "t") { __typename } })");
    ASSERT_TRUE(deploys.WaitDone());
    // Unlike the two streams above, this one ends without any response: the failure happens after
    // the subscription was accepted, so only the log shows it.
    EXPECT_TRUE(deploys.Responses().empty());
    EXPECT_THAT(captured.Text(), HasSubstr("not implemented"));
  }
  EXPECT_EQ(api.Run(R"({ toolSession(id: "0") { id } })")["data"]["toolSession"]["id"], "0");
}

// --- Fakes of the hosted back end ---

struct FakeUsers : accounts::UserRepository {
  // Keyed by the identity provider's ID, not by User::id; ReadWithRelations therefore has to
  // search the values for the numeric one.
  std::map<std::string, accounts::User> by_auth_id;
  // Role by (user id, organization id), for example {1, 7} is "admin". It is separate from
  // User::memberships, so a test that changes one has to change the other itself.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> roles;
  int creates = 0;

  // Stores the new user under its auth ID, so that later lookups in the same test find it. auth_id
  // must hold a value, since it is the key. Each created user gets id 100, so two of them in one
  // test could not be told apart by id.
  Result<accounts::User> Create(const std::string& name, const std::string& email,
                               const std::optional<std::string>& auth_id) override {
    ++creates;
    accounts::User u{.id = 100, .name = name, .email = email, .auth_id = auth_id};
    by_auth_id[*auth_id] = u;
    return u;
  }
  Result<accounts::User> Read(std::uint64_t) override { return Fail("no such user"); }
  Result<std::vector<accounts::User>> ReadAll() override { return std::vector<accounts::User>{}; }
  // An unknown user is a successful result holding an empty optional, not a Fail. This difference
  // lets the caller create the user instead of treating the lookup as broken.
  Result<std::optional<accounts::User>> ReadOrNilByAuthId(const std::string& auth_id) override {
    auto it = by_auth_id.find(auth_id);
    if (it == by_auth_id.end()) return std::optional<accounts::User>();
    return std::optional<accounts::User>(it->second);
  }
  // nullopt means the user has no role in that organization; HasRoleDirective sees it for the
  // freshly created "cy".
  std::optional<accounts::Role> ReadRole(std::uint64_t user, std::uint64_t organization) override {
    auto it = roles.find({user, organization});
    if (it == roles.end()) return std::nullopt;
    return it->second;
  }
  Result<accounts::User> ReadWithRelations(std::uint64_t id) override {
    for (const auto& [_, u] : by_auth_id) if (u.id == id) return u;
    return Fail("no such user");
  }
};

struct FakeOrganizations : accounts::OrganizationRepository {
  // The numeric id 7 is the one used in the keys of FakeUsers::roles, while clients see "org-7" as
  // the id and select the organization by "seven".
  std::vector<accounts::Organization> organizations{{.id = 7, .api_id = "org-7", .name = "Seven", .slug = "seven"}};
  // Filled by Create alone, so an empty list proves that a request was turned down before it
  // reached the repository.
  std::vector<std::string> created_slugs;

  // Checks that the creator is made admin, then echoes the given name, slug and api_id, which lets
  // a test inspect what the resolver generated. The result is not added to organizations, so later
  // reads do not find it.
  Result<accounts::Organization> Create(const std::string& name, const std::string& slug, std::uint64_t,
                                       const std::string& api_id, const accounts::Role& role) override {
    EXPECT_EQ(role, "admin");
    created_slugs.push_back(slug);
    return accounts::Organization{.id = 8, .api_id = api_id, .name = name, .slug = slug};
  }
  Status Delete(std::uint64_t) override { return {}; }
  Result<std::vector<accounts::Organization>> ReadAll() override { return organizations; }
  Result<accounts::Organization> ReadByApiId(const std::string& id) override {
    for (const auto& o : organizations) if (o.api_id == id) return o;
    return Fail("organization not found");
  }
  Result<accounts::Organization> ReadBySlug(const std::string& slug) override {
    for (const auto& o : organizations) if (o.slug == slug) return o;
    return Fail("organization not found");
  }
  // The "unused" failure is what an admitted organizationRename runs into, so it marks that the
  // role check let the caller through.
  Result<accounts::Organization> UpdateName(std::uint64_t, const std::string&) override { return Fail("unused"); }
  Result<accounts::Organization> UpdateSlug(std::uint64_t, const std::string&) override { return Fail("unused"); }
};

// The token decides the outcome: "bad" fails verification, "nobody" verifies but yields an empty
// ID, and any other token such as "ada" becomes "auth-ada". GetUserInfo builds the same ID, so a
// user created from it is found again by the next lookup.
struct FakeAuth : AuthService {
  int verifications = 0;
  Result<std::optional<std::string>> VerifyAndGetUserId(const std::string& token) override {
    // Counted before the outcome is chosen, so failed verifications count too and zero means the
    // service was never asked.
    ++verifications;
    if (token == "bad") return Fail("token expired");
    if (token == "nobody") return std::optional<std::string>("");
    return std::optional<std::string>("auth-" + token);
  }
  Result<UserInfo> GetUserInfo(const std::string& token) override {
    return UserInfo{.auth_id = "auth-" + token, .name = "New " + token, .email = token + "@example.com"};
  }
};

/// The API with a configured authentication service: user "ada" is admin of "seven", user
/// "bob" is user there; any other token names a user that does not exist yet.
class AuthApi {
 public:
  AuthApi() {
    // The membership holds a copy of the organization and feeds the answer of me; the roles
    // entries below serve ReadRole. Bob gets a role but no membership.
    users.by_auth_id["auth-ada"] = {.id = 1, .name = "Ada", .auth_id = "auth-ada",
                                  .memberships = {{"admin", organizations.organizations[0]}}};
    users.by_auth_id["auth-bob"] = {.id = 2, .name = "Bob", .auth_id = "auth-bob"};
    users.roles[{1, 7}] = "admin";
    users.roles[{2, 7}] = "user";
    // The same fakes are handed over twice: to the request layers, which work out the caller and
    // the organization, and below to the root, whose resolvers do the actual work. Both sides must
    // see the same users.
    api = std::make_unique<Api>(true, RequestLayers{.organizations = &organizations, .users = &users, .auth_service = &auth});
    api->root.users_repo = &users;
    api->root.organizations_repo = &organizations;
  }
  Json Run(const std::string& query, const std::string& authorization, const std::string& organization = "") {
    // Documents that take `$file: Upload!` get one empty archive.
    auto archive = std::make_shared<const http::Upload>("0", "app.zip", "application/zip");
    // The file variable goes along with every document, including those that do not declare it.
    // Its "0" matches the one the archive was made with.
    return api->Run(query, Json{{"file", {{"__upload", "0"}}}},
                    http::TransportContext{.organization = organization, .authorization = authorization}, {archive});
  }

  FakeUsers users;
  FakeOrganizations organizations;
  FakeAuth auth;
  // Declared last so that it is destroyed first, while the fakes it points to still exist.
  std::unique_ptr<Api> api;
};

TEST(AuthLayer, MalformedHeadersAreIgnoredWithAWarning) {
  // In turn: another scheme, a third part, a lower-case scheme, no token at all, and two spaces,
  // which leave an empty part in the middle.
  const std::vector<std::string> headers = {"Basic abc", "Bearer a b", "bearer ada", "Bearer", "Bearer  ada"};
  AuthApi a;
  for (const auto& header : headers) {
    SCOPED_TRACE(header);
    LogCapture logs;
    Json r = a.Run("{ me { fullName } }", header);
    EXPECT_EQ(Message(r), "access denied");
    EXPECT_THAT(logs.Text(), HasSubstr("Invalid auth header format"));
    // The credential must not leak into the log. The searched text is whatever follows the first
    // space, or the whole header without one, plus a closing quote: "Bearer a b" gives a b" and
    // "Bearer" gives Bearer".
    EXPECT_THAT(logs.Text(), Not(HasSubstr(header.substr(header.find(' ') == std::string::npos ? 0 : header.find(' ') + 1) + "\"")));
  }
  // One AuthApi serves all five headers, so this zero shows that none of them got as far as the
  // authentication service.
  EXPECT_EQ(a.auth.verifications, 0);
}

TEST(AuthLayer, VerifiedCallersReachTheirFields) {
  AuthApi a;
  // The stored role "admin" comes out as the enumeration text "ADMIN", and the organization's id
  // is its api_id, not the numeric 7.
  EXPECT_EQ(a.Run("{ me { fullName memberships { role organization { id slug } } } }", "Bearer ada")["data"]["me"],
            Json::parse(R"({"fullName":"Ada","memberships":[{"role":"ADMIN","organization":{"id":"org-7","slug":"seven"}}]})"));

  // Collects the log of all the requests that follow in this test, so the later checks search the
  // accumulated text.
  LogCapture logs;
  EXPECT_EQ(Message(a.Run("{ me { fullName } }", "Bearer bad")), "access denied");
  EXPECT_THAT(logs.Text(), HasSubstr("Failed to verify token"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("Bearer bad")));
  EXPECT_EQ(Message(a.Run("{ me { fullName } }", "Bearer nobody")), "access denied");
  EXPECT_THAT(logs.Text(), HasSubstr("Got empty auth ID"));

  // A caller the platform does not know yet is created from the identity provider's record.
  EXPECT_EQ(a.Run("{ me { fullName } }", "Bearer cy")["data"]["me"]["fullName"], "New cy");
  // Exactly one creation, for "cy": neither the failed token nor the empty ID may lead to a new
  // user.
  EXPECT_EQ(a.users.creates, 1);
  EXPECT_THAT(logs.Text(), HasSubstr("User is missing, trying to create"));
}

TEST(HasRoleDirective, ComparesTheCallersRoleInTheRequestedOrganization) {
  struct Case {
    std::string token;
    std::string organization;
    std::string document;
    std::string outcome;  // "ok", or the log line that explains the denial
  };
  // organizationAppDeploy needs USER, organizationRename ADMIN; past the check both reach
  // their own failure (an abort, and the fake's "unused"), which proves the check passed.
  const std::string deploy = R"(mutation($file: Upload!) { organizationAppDeploy(appId: "a", organizationSlug: "seven", appArchive: $file) { buildId } })";
  const std::string rename = R"(mutation { organizationRename(id: "org-7", name: "Renamed") { __typename } })";
  // The role is looked up in the organization sent with the request, not in the document's
  // arguments: deploy names "seven" itself, yet is refused when the request carries no
  // organization.
  const std::vector<Case> cases = {
      {"ada", "seven", rename, "ok"},
      {"bob", "seven", rename, "User does not have permissions"},
      {"bob", "", rename, "Requested organization is not found"},
      {"bob", "elsewhere", rename, "Requested organization is not found"},
      {"cy", "seven", rename, "User has no role"},
      {"ada", "seven", deploy, "ok"},
      {"bob", "seven", deploy, "ok"},
      {"bob", "", deploy, "Requested organization is not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " " + c.organization + " " + c.document.substr(0, 40));
    // Built anew for each case, because a run with "cy" adds that user to the fake.
    AuthApi a;
    LogCapture logs;
    Json r = a.Run(c.document, "Bearer " + c.token, c.organization);
    std::string message = Message(r);
    if (c.outcome == "ok") {
      // Any other message counts as admitted. Reading one is possible because both documents still
      // fail after the check.
      EXPECT_NE(message, "access denied") << r.dump();
    } else {
      EXPECT_EQ(message, "access denied");
      EXPECT_THAT(logs.Text(), HasSubstr(c.outcome));
    }
  }
}

TEST(RoleComparison, AdminSatisfiesUserButNotTheOtherWayRound) {
  // The first argument is the role required, the second the one held. Held roles are compared in
  // the lower-case form the repository stores, which is why a held "ADMIN" below is not enough.
  EXPECT_TRUE(IsRoleEnough(AuthRole("USER"), "admin"));
  EXPECT_TRUE(IsRoleEnough(AuthRole("USER"), "user"));
  EXPECT_TRUE(IsRoleEnough(AuthRole("ADMIN"), "admin"));
  EXPECT_FALSE(IsRoleEnough(AuthRole("ADMIN"), "user"));
  EXPECT_FALSE(IsRoleEnough(AuthRole("ADMIN"), "ADMIN"));
  LogCapture logs;
  // AUTHENTICATED is not a role within an organization, so asking for it is refused even to an
  // admin, and logged.
  EXPECT_FALSE(IsRoleEnough(AuthRole("AUTHENTICATED"), "admin"));
  EXPECT_THAT(logs.Text(), HasSubstr("Unexpected requested role"));
}

TEST(OrganizationCreate, ValidatesTheNameAndMakesASlug) {
  AuthApi a;
  Json bad = a.Run(R"(mutation { organizationCreate(input: {name: "My #1 Team"}) { id } })", "Bearer ada");
  EXPECT_EQ(Message(bad), "organization name contains invalid characters");
  EXPECT_TRUE(a.organizations.created_slugs.empty());

  Json ok = a.Run(R"(mutation { organizationCreate(input: {name: "My Team"}) { id name slug } })", "Bearer ada");
  ASSERT_FALSE(ok.contains("errors")) << ok.dump();
  std::string slug = ok["data"]["organizationCreate"]["slug"];
  // "My Team" is lowered, its space becomes a hyphen, and eight generated characters follow. The
  // test can only match the pattern, as the suffix is not known beforehand.
  EXPECT_TRUE(std::regex_match(slug, std::regex("^my-team-[a-z0-9]{8}$"))) << slug;
  EXPECT_TRUE(std::regex_match(ok["data"]["organizationCreate"]["id"].get<std::string>(), std::regex("^[0-9a-f]{32}$")));
}

TEST(Enumerations, UnmarshalAcceptsOnlyListedTexts) {
  struct Case {
    Json input;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {{"public", ""},
                                   {"shared", ""},
                                   {"PUBLIC", "PUBLIC is not a valid ToolHashType"},
                                   {1, "enums must be strings"},
                                   {nullptr, "enums must be strings"}};
  for (const auto& c : cases) {
    auto v = ToolHashType::UnmarshalGQL(c.input);
    EXPECT_EQ(v ? "" : v.error().Message(), c.error) << c.input.dump();
    if (v) {
      // Marshalling gives JSON text, quotes included, so an accepted value must come back exactly
      // as the input dumps.
      EXPECT_EQ(v->MarshalGQL(), c.input.dump());
    }
  }
  EXPECT_EQ(AuthRole::UnmarshalGQL("USER")->String(), "USER");
  // Matching is case-sensitive, and the two role enumerations differ: AuthRole can hold
  // AUTHENTICATED, which Role rejects.
  EXPECT_EQ(AuthRole::UnmarshalGQL("user").error().Message(), "user is not a valid AuthRole");
  EXPECT_EQ(Role::UnmarshalGQL("AUTHENTICATED").error().Message(), "AUTHENTICATED is not a valid Role");
}

TEST(StubRepositoriesTest, EveryOperationAborts) {
  session::InMemoryAppSessionRepository sessions;
  accounts::StubUserRepository users;
  accounts::StubToolRepository tools;
  accounts::StubOrganizationRepository orgs;
  // Each operation is wrapped in a function so that one loop can expect the same Panic from all of
  // them. The arguments are arbitrary, since the call must abort whatever it is given.
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"AppSession.Delete", [&] { (void)sessions.Delete(0); }},
      {"User.Create", [&] { (void)users.Create("n", "e", std::nullopt); }},
      {"User.Read", [&] { (void)users.Read(1); }},
      {"User.ReadAll", [&] { (void)users.ReadAll(); }},
      {"User.ReadOrNilByAuthId", [&] { (void)users.ReadOrNilByAuthId("a"); }},
      {"User.ReadRole", [&] { (void)users.ReadRole(1, 2); }},
      {"User.ReadWithRelations", [&] { (void)users.ReadWithRelations(1); }},
      {"Tool.Create", [&] { (void)tools.Create(1, "a", "b", {}); }},
      {"Tool.Delete", [&] { (void)tools.Delete("a"); }},
      {"Tool.Read", [&] { (void)tools.Read(1); }},
      {"Tool.ReadByApiId", [&] { (void)tools.ReadByApiId("a"); }},
      {"Tool.ReadByPublicHash", [&] { (void)tools.ReadByPublicHash("h"); }},
      {"Tool.ReadBySharedHash", [&] { (void)tools.ReadBySharedHash("h"); }},
      {"Tool.ReadByUserId", [&] { (void)tools.ReadByUserId(1); }},
      {"Tool.ReadPublic", [&] { (void)tools.ReadPublic(); }},
      {"Tool.UpdateManifest", [&] { (void)tools.UpdateManifest(1, {}); }},
      {"Tool.UpdatePublishing", [&] { (void)tools.UpdatePublishing(1, std::nullopt, true); }},
      {"Organization.Create", [&] { (void)orgs.Create("n", "s", 1, "a", "admin"); }},
      {"Organization.Delete", [&] { (void)orgs.Delete(1); }},
      {"Organization.ReadAll", [&] { (void)orgs.ReadAll(); }},
      {"Organization.ReadByApiId", [&] { (void)orgs.ReadByApiId("a"); }},
      {"Organization.ReadBySlug", [&] { (void)orgs.ReadBySlug("s"); }},
      {"Organization.UpdateName", [&] { (void)orgs.UpdateName(1, "n"); }},
      {"Organization.UpdateSlug", [&] { (void)orgs.UpdateSlug(1, "s"); }},
  };
  for (const auto& [name, op] : ops) {
    try {
      op();
      // Reached only when the operation did not throw. It records the failure without leaving the
      // loop, so the other operations are still tried.
      ADD_FAILURE() << name << " returned";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "not implemented") << name;
    }
  }
}

// --- Tools and their addresses ---

struct FakeTools : accounts::ToolRepository {
  // The half second in created_at and the two distinct hashes are relied on by the time and
  // address tests below.
  accounts::Tool tool{.id = 3, .api_id = "t3", .shared_hash = "sh", .public_hash = "ph", .is_public = true,
                     .manifest = {.name = "Tool"},
                     .created_at = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) +
                                   std::chrono::hours(8) + std::chrono::milliseconds(500)};
  // FakeStorage and FakeBuilds can be pointed at this list too, which puts the calls to all three
  // into one order.
  std::vector<std::string> calls;
  Result<accounts::Tool> Create(std::uint64_t, const std::string&, const std::string&, const accounts::ToolManifest&) override { return tool; }
  Status Delete(const std::string& id) override { calls.push_back("tools.Delete " + id); return {}; }
  Result<accounts::Tool> Read(std::uint64_t) override { return tool; }
  Result<accounts::Tool> ReadByApiId(const std::string&) override { calls.push_back("tools.ReadByApiId"); return tool; }
  Result<accounts::Tool> ReadByPublicHash(const std::string&) override { return tool; }
  Result<accounts::Tool> ReadBySharedHash(const std::string&) override { return tool; }
  Result<std::vector<accounts::Tool>> ReadByUserId(std::uint64_t) override { return std::vector<accounts::Tool>{tool}; }
  Result<std::vector<accounts::Tool>> ReadPublic() override { return std::vector<accounts::Tool>{tool}; }
  Result<accounts::Tool> UpdateManifest(std::uint64_t, const accounts::ToolManifest&) override { return tool; }
  Result<accounts::Tool> UpdatePublishing(std::uint64_t, const std::optional<std::string>&, bool) override { return tool; }
};

struct FakeStorage : AppStorageService {
  // Must be set before Delete is called, which writes through it unchecked; SaveUpload does not
  // touch it.
  std::vector<std::string>* calls = nullptr;
  Result<SavedUpload> SaveUpload(const http::Upload&) override { return Fail("disk full"); }
  Status Delete(const std::string& id) override {
    calls->push_back("storage.Delete " + id);
    return Fail("bucket unreachable");
  }
};

struct FakeBuilds : BuildService {
  std::vector<std::string>* calls = nullptr;
  Result<BuildProgressStream> Build(const std::string&) override { return Fail("builder offline"); }
  // Succeeds and leaves a trace, so a deletion that wrongly went on after the storage failure
  // would show up in the list.
  Status Delete(const std::string& id) override {
    calls->push_back("builds.Delete " + id);
    return {};
  }
};

TEST(ToolDelete, StopsAtTheFirstFailureAndAnswersIt) {
  Api api;
  FakeTools tools;
  FakeStorage storage;
  FakeBuilds builds;
  storage.calls = &tools.calls;
  builds.calls = &tools.calls;
  api.root.tools_repo = &tools;
  api.root.app_storage_service = &storage;
  api.root.build_service = &builds;
  Json r = api.Run(R"(mutation { toolDelete(id: "t3") { __typename ... on ToolDeleteFailure { result } } })");
  // The failure is an ordinary member of the result union, found under data, not an entry in
  // errors.
  EXPECT_EQ(r["data"]["toolDelete"], Json::parse(R"({"__typename":"ToolDeleteFailure","result":"bucket unreachable"})"));
  // No "builds.Delete t3" follows the failed storage call. The tool record itself has already been
  // deleted by then.
  EXPECT_EQ(tools.calls, (std::vector<std::string>{"tools.ReadByApiId", "tools.Delete t3", "storage.Delete t3"}));
}

TEST(Tools, TimesAreWrittenAsRfc3339Text) {
  Api api;
  FakeTools tools;
  api.root.tools_repo = &tools;
  Json r = api.Run(R"({ tool(id: "t3") { createdAt } })");
  // The 500 milliseconds are written as .5, without trailing zeros, and UTC as Z.
  EXPECT_EQ(r["data"]["tool"]["createdAt"], "2024-05-01T08:00:00.5Z") << r.dump();
}

TEST(BuildEvents, AFailedBuildStartIsOneFailureEvent) {
  Api api;
  FakeBuilds builds;
  std::vector<std::string> calls;
  builds.calls = &calls;
  api.root.build_service = &builds;
  LogCapture logs;
  Subscription s(*api.service, R"(subscription { buildEvents(buildId: "b") { __typename ... on BuildEventFailure { result } } })");
  ASSERT_TRUE(s.WaitDone());
  // The failed start gives one event and then the stream ends, with the builder's message passed
  // on to the client as data.
  ASSERT_EQ(s.Responses().size(), 1u);
  EXPECT_EQ(s.Responses()[0]["data"]["buildEvents"], Json::parse(R"({"__typename":"BuildEventFailure","result":"builder offline"})"));
  EXPECT_THAT(logs.Text(), HasSubstr("Error during build:builder offline"));
}

TEST(BuildPush, TakesTheUploadedFileToStorage) {
  Api api;
  FakeStorage storage;
  std::vector<std::string> calls;
  storage.calls = &calls;
  api.root.app_storage_service = &storage;
  LogCapture logs;
  auto archive = std::make_shared<const http::Upload>("0", "app.zip", "application/zip");
  Json r = api.Run(R"(mutation($f: Upload!) { buildPush(file: $f, id: "t3") { buildId } })", {{"f", {{"__upload", "0"}}}}, {},
                   {archive});
  // Only SaveUpload gives this text, so seeing it proves that the file got from the variable to
  // the storage service. Here the failure is an entry in errors.
  EXPECT_EQ(Message(r), "disk full");
  EXPECT_THAT(logs.Text(), HasSubstr("error during file upload:disk full"));
}

TEST(Addresses, AreBuiltFromThePlatformAddressesGiven) {
  FakeTools tools;
  // The doubled slash must not reach the finished addresses; the port and path of the proxy
  // address must survive.
  const PlatformAddresses given{.frontend_public_url = "https://apps.example.com//",
                                .proxy_public_url = "https://proxy.example.com:8443/base"};
  {
    auto tool = ToolFromDomain(tools.tool, given);
    EXPECT_EQ(tool.public_url, "https://apps.example.com/app/public/ph");
    EXPECT_EQ(tool.shared_url, "https://apps.example.com/app/shared/sh");
    accounts::Tool unpublished = tools.tool;
    unpublished.is_public = false;
    // The public hash is still set; is_public alone withholds the address. PublicToolFromDomain,
    // checked next, does not look at the flag.
    EXPECT_EQ(ToolFromDomain(unpublished, given).public_url, std::nullopt);
    EXPECT_EQ(PublicToolFromDomain(unpublished, given).public_url, "https://apps.example.com/app/public/ph");
    // The job ID becomes the first label of the host name: proxy.example.com turns into
    // job1.proxy.example.com.
    EXPECT_EQ(ConstructProxyUrl(given, "job1"), "https://job1.proxy.example.com:8443/base");
  }
  {
    LogCapture logs;
    // Nothing is left of "///" once its trailing slashes are cut, so it counts as not set and
    // yields no address rather than a relative one.
    EXPECT_EQ(ConstructPublicUrl({.frontend_public_url = "///"}, "ph"), std::nullopt);
    EXPECT_THAT(logs.Text(), HasSubstr("Platform public URL is not set"));
  }
  {
    LogCapture logs;
    EXPECT_EQ(ConstructProxyUrl({}, "job1"), std::nullopt);
    EXPECT_THAT(logs.Text(), HasSubstr("Failed to parse proxy public URL"));
  }
}

TEST(Addresses, ReachTheAnswersThroughTheResolvers) {
  Api api;
  FakeTools tools;
  api.root.tools_repo = &tools;
  // Set on the root after the Api was built, and still seen by the resolver when the query runs.
  api.root.addresses = {.frontend_public_url = "https://apps.example.com/"};
  Json r = api.Run("{ publicTools { publicUrl } }");
  EXPECT_EQ(r["data"]["publicTools"], Json::parse(R"([{"publicUrl":"https://apps.example.com/app/public/ph"}])"))
      << r.dump();
}

}  // namespace
}  // namespace qv::devapi::testing
