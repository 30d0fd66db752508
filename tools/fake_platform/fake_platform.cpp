/*
 * Serves the platform's API over real HTTP from memory, with answers that tests can script.
 * Backend keeps the users, tools, organizations, builds, uploads, jobs and script behind one
 * mutex, and small nested classes expose them through the devapi interfaces. Start wires those
 * into an executor and an HTTP server. A request then runs through a repository or service, which
 * may first ask Failure for a scripted error. Tests steer and inspect the same state through
 * FakePlatform's methods or the /control/ endpoints. Close ends the open log streams before it
 * stops the server.
 */
#include "fake_platform.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/channel.h"
#include "devapi/executable.h"
#include "devapi/executor_service.h"
#include "devapi/mapping.h"
#include "http/multipart.h"
#include "http/server.h"
#include "session/memory_store.h"
#include "session/service.h"

namespace qv::fake_platform {

using Json = nlohmann::json;

namespace {

// Collects input bits in `value` and emits a character for each full six; `bits` counts those not
// yet written. Older bits shift out of the unsigned value harmlessly, since the mask reads only
// the low ones. "Ma" gives "TWE": 19, 22, then the last four bits 0001.
std::string Base64Url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : in) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(value >> bits) & 63];
    }
  }
  // One or two bytes left over leave 2 or 4 bits, which are moved to the top of a last character
  // with zeros below. No '=' padding is written.
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
  return out;
}

// Reverses Base64Url, but also takes the '+' and '/' of plain base64. Decoding ends at the first
// '='; any other foreign character gives nullopt. Empty input gives an empty string, not a
// failure.
std::optional<std::string> Base64UrlDecode(std::string_view in) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '-' || c == '+') d = 62;
    else if (c == '_' || c == '/') d = 63;
    else if (c == '=') break;
    else return std::nullopt;
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    // At most one byte is ready per character, because fewer than 8 bits are ever left over. For
    // "TWE" the 18 bits give two bytes, and the last two bits are filler that is dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

/// The claims of a token shaped like a JWT; the signature is not checked (the test identity
/// provider signs nothing).
Result<Json> Claims(const std::string& token) {
  auto first = token.find('.');
  // Without a first dot, `second` becomes npos too, so the one check below covers both missing
  // dots. For "a.b.c" the dots are at 1 and 3, and substr(2, 1) takes "b".
  auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos) return Fail("token is not a JWT");
  auto payload = Base64UrlDecode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return Fail("token payload is not base64url");
  // With exceptions turned off, bad JSON comes back as a discarded value. That is not an object
  // either, so the next check catches both cases.
  auto claims = Json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return Fail("token payload is not a JSON object");
  return claims;
}

}  // namespace

// The last dot ends an empty signature part. It must stay, because Claims looks for two dots
// before it reads the payload.
std::string MakeToken(const Json& claims) {
  return Base64Url(R"({"alg":"none","typ":"JWT"})") + "." + Base64Url(claims.dump()) + ".";
}

/// The platform's data and script, over one lock, with one object per repository and service.
struct FakePlatform::Backend {
  explicit Backend(const Options& options) : options(options) {
    // User 1 always exists and has no auth ID, so a lookup by auth ID can't return it. AddTool
    // makes this user the owner of its tools.
    users.push_back(devapi::accounts::User{.id = 1, .name = "Anonymous", .email = "", .auth_id = std::nullopt, .memberships = {}});
  }

  // A const copy, so it can be read without the lock. It must stay declared above `root`, whose
  // initializer takes the public URLs from it.
  const Options options;
  mutable std::mutex mutex;  // guards every member below up to the services
  Script script;
  std::vector<devapi::accounts::User> users;
  std::vector<devapi::accounts::Tool> tools;
  struct Org {
    devapi::accounts::Organization org;
    std::map<std::uint64_t, std::string> roles;  // user ID -> role
  };
  std::vector<Org> organizations;
  std::vector<devapi::Build> builds;
  // Kept in order of arrival; the position is the index that /control/upload/ takes.
  std::vector<ReceivedUpload> uploads;
  struct JobEntry {
    devapi::JobRecord record;
    std::uint64_t tool_id = 0;
    bool stopped = false;
  };
  // A stopped job stays in the list with its flag set: ReadByToolId passes over it, while
  // ReadByApiId still finds it.
  std::vector<JobEntry> jobs;
  std::vector<std::string> stopped_jobs;
  std::vector<std::string> deleted_archives;
  // Shared by users, tools, organizations and jobs, and raised before use: the first ID given out
  // is 101, clear of user 1.
  std::uint64_t next_id = 100;

  // Gives the scripted error for an operation such as "tools.Delete", or nullopt to go on
  // normally. It takes the mutex itself and the mutex is not recursive, so callers must ask before
  // they lock. The entry is not used up: the operation keeps failing until the script changes.
  std::optional<Error> Failure(const std::string& name) const {
    std::lock_guard lock(mutex);
    if (auto it = script.failures.find(name); it != script.failures.end()) return Error(it->second);
    return std::nullopt;
  }

  // Works on its own copy of the user and builds the memberships from the organizations' role
  // maps, the one place where they are stored. It doesn't lock; the caller must hold the mutex.
  devapi::accounts::User WithMemberships(devapi::accounts::User user) const {
    user.memberships.clear();
    for (const auto& o : organizations) {
      if (auto it = o.roles.find(user.id); it != o.roles.end()) user.memberships.push_back({it->second, o.org});
    }
    return user;
  }

  // Gives a copy of the first match, so the result stays valid after the caller unlocks. It
  // doesn't lock by itself. `what` only names the thing in the error, as in "user not found".
  template <typename T, typename Match>
  static Result<T> Find(const std::vector<T>& items, Match match, const char* what) {
    for (const auto& item : items) {
      if (match(item)) return item;
    }
    // The qualification is needed: inside this nested class a plain Fail would find the member
    // FakePlatform::Fail.
    return qv::Fail(fmt::format("{} not found", what));
  }

  // -- users ---------------------------------------------------------------------------------
  struct Users final : devapi::accounts::UserRepository {
    explicit Users(Backend& b) : b(b) {}
    Result<devapi::accounts::User> Create(const std::string& name, const std::string& email,
                                 const std::optional<std::string>& authID) override {
      std::lock_guard lock(b.mutex);
      b.users.push_back(devapi::accounts::User{.id = ++b.next_id, .name = name, .email = email, .auth_id = authID, .memberships = {}});
      return b.users.back();
    }
    Result<devapi::accounts::User> Read(std::uint64_t id) override {
      std::lock_guard lock(b.mutex);
      return Find(b.users, [&](const auto& u) { return u.id == id; }, "user");
    }
    Result<std::vector<devapi::accounts::User>> ReadAll() override {
      std::lock_guard lock(b.mutex);
      return b.users;
    }
    // An unknown auth ID is a success with an empty optional, not an error, so callers can tell
    // "no such user" from a failed lookup. Users without an auth ID never match, since nullopt
    // differs from every string.
    Result<std::optional<devapi::accounts::User>> ReadOrNilByAuthId(const std::string& authID) override {
      std::lock_guard lock(b.mutex);
      auto user = Find(b.users, [&](const auto& u) { return u.auth_id == authID; }, "user");
      if (!user) return std::optional<devapi::accounts::User>();
      return std::optional<devapi::accounts::User>(*user);
    }
    // Gives nullopt both for an unknown organization and for a user who has no role in it.
    std::optional<devapi::accounts::Role> ReadRole(std::uint64_t user_id, std::uint64_t organization_id) override {
      std::lock_guard lock(b.mutex);
      for (const auto& o : b.organizations) {
        if (o.org.id != organization_id) continue;
        if (auto it = o.roles.find(user_id); it != o.roles.end()) return it->second;
      }
      return std::nullopt;
    }
    // Read and ReadAll return users with the empty membership list they are stored with; this one
    // fills the list in.
    Result<devapi::accounts::User> ReadWithRelations(std::uint64_t id) override {
      std::lock_guard lock(b.mutex);
      auto user = Find(b.users, [&](const auto& u) { return u.id == id; }, "user");
      if (!user) return user;
      return b.WithMemberships(*user);
    }
    Backend& b;
  } users_repo{*this};

  // -- tools ---------------------------------------------------------------------------------
  struct Tools final : devapi::accounts::ToolRepository {
    explicit Tools(Backend& b) : b(b) {}
    // The owner is stored as a snapshot with the memberships of this moment, so organizations
    // joined later don't show in the tool. An unknown user_id is not an error: the tool then keeps
    // a default user.
    Result<devapi::accounts::Tool> Create(std::uint64_t user_id, const std::string& api_id, const std::string& shared_hash,
                                 const devapi::accounts::ToolManifest& manifest) override {
      std::lock_guard lock(b.mutex);
      devapi::accounts::Tool tool;
      tool.id = ++b.next_id;
      tool.api_id = api_id;
      if (auto owner = Find(b.users, [&](const auto& u) { return u.id == user_id; }, "user")) {
        tool.user = b.WithMemberships(*owner);
      }
      tool.shared_hash = shared_hash;
      tool.manifest = manifest;
      tool.created_at = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
      b.tools.push_back(tool);
      return tool;
    }
    Status Delete(const std::string& api_id) override {
      // Asked before the lock is taken, because Failure locks the same mutex; the other way round
      // would deadlock.
      if (auto f = b.Failure("tools.Delete")) return qv::Fail(*f);
      std::lock_guard lock(b.mutex);
      // erase_if returns how many tools went, so zero means the ID was unknown.
      if (std::erase_if(b.tools, [&](const auto& t) { return t.api_id == api_id; }) == 0) return qv::Fail("tool not found");
      return {};
    }
    Result<devapi::accounts::Tool> Read(std::uint64_t id) override {
      std::lock_guard lock(b.mutex);
      return Find(b.tools, [&](const auto& t) { return t.id == id; }, "tool");
    }
    Result<devapi::accounts::Tool> ReadByApiId(const std::string& id) override {
      std::lock_guard lock(b.mutex);
      return Find(b.tools, [&](const auto& t) { return t.api_id == id; }, "tool");
    }
    // The hash is set by UpdatePublishing; a tool whose hash was set to nullopt is not found here.
    Result<devapi::accounts::Tool> ReadByPublicHash(const std::string& h) override {
      std::lock_guard lock(b.mutex);
      return Find(b.tools, [&](const auto& t) { return t.public_hash == h; }, "tool");
    }
    Result<devapi::accounts::Tool> ReadBySharedHash(const std::string& h) override {
      std::lock_guard lock(b.mutex);
      return Find(b.tools, [&](const auto& t) { return t.shared_hash == h; }, "tool");
    }
    // Goes by the ID in the owner snapshot. A user without tools gets an empty list, not an error.
    Result<std::vector<devapi::accounts::Tool>> ReadByUserId(std::uint64_t user_id) override {
      std::lock_guard lock(b.mutex);
      std::vector<devapi::accounts::Tool> out;
      for (const auto& t : b.tools) {
        if (t.user.id == user_id) out.push_back(t);
      }
      return out;
    }
    Result<std::vector<devapi::accounts::Tool>> ReadPublic() override {
      std::lock_guard lock(b.mutex);
      std::vector<devapi::accounts::Tool> out;
      for (const auto& t : b.tools) {
        if (t.is_public) out.push_back(t);
      }
      return out;
    }
    // Runs `change` on the stored tool while the mutex is held, so the callback must not call a
    // repository or Failure. The returned copy already has the change.
    Result<devapi::accounts::Tool> Update(std::uint64_t id, const std::function<void(devapi::accounts::Tool&)>& change) {
      std::lock_guard lock(b.mutex);
      for (auto& t : b.tools) {
        if (t.id == id) {
          change(t);
          return t;
        }
      }
      return qv::Fail("tool not found");
    }
    Result<devapi::accounts::Tool> UpdateManifest(std::uint64_t id, const devapi::accounts::ToolManifest& manifest) override {
      return Update(id, [&](auto& t) { t.manifest = manifest; });
    }
    // Hash and flag change under one lock, so no reader sees one without the other.
    Result<devapi::accounts::Tool> UpdatePublishing(std::uint64_t id, const std::optional<std::string>& hash, bool is_public) override {
      return Update(id, [&](auto& t) {
        t.public_hash = hash;
        t.is_public = is_public;
      });
    }
    Backend& b;
  } tools_repo{*this};

  // -- organizations -------------------------------------------------------------------------
  struct Orgs final : devapi::accounts::OrganizationRepository {
    explicit Orgs(Backend& b) : b(b) {}
    // The creator becomes the first member, with `role`. Names and slugs are not compared with
    // existing ones; when two organizations share a slug, ReadBySlug gives the earlier.
    Result<devapi::accounts::Organization> Create(const std::string& name, const std::string& slug, std::uint64_t user_id,
                                         const std::string& api_id, const devapi::accounts::Role& role) override {
      std::lock_guard lock(b.mutex);
      Org o{{.id = ++b.next_id, .api_id = api_id, .name = name, .slug = slug}, {{user_id, role}}};
      b.organizations.push_back(o);
      return o.org;
    }
    // Succeeds for an unknown ID too, unlike the deletion of a tool. The roles live inside the
    // entry, so the memberships go with it.
    Status Delete(std::uint64_t id) override {
      std::lock_guard lock(b.mutex);
      std::erase_if(b.organizations, [&](const Org& o) { return o.org.id == id; });
      return {};
    }
    Result<std::vector<devapi::accounts::Organization>> ReadAll() override {
      std::lock_guard lock(b.mutex);
      std::vector<devapi::accounts::Organization> out;
      for (const auto& o : b.organizations) out.push_back(o.org);
      return out;
    }
    // Shared by the two lookups below. `match` runs under the lock and must not call back into the
    // backend.
    Result<devapi::accounts::Organization> Match(const std::function<bool(const devapi::accounts::Organization&)>& match) {
      std::lock_guard lock(b.mutex);
      for (const auto& o : b.organizations) {
        if (match(o.org)) return o.org;
      }
      return qv::Fail("organization not found");
    }
    Result<devapi::accounts::Organization> ReadByApiId(const std::string& id) override {
      return Match([&](const auto& o) { return o.api_id == id; });
    }
    Result<devapi::accounts::Organization> ReadBySlug(const std::string& slug) override {
      return Match([&](const auto& o) { return o.slug == slug; });
    }
    Result<devapi::accounts::Organization> Update(std::uint64_t id, const std::function<void(devapi::accounts::Organization&)>& change) {
      std::lock_guard lock(b.mutex);
      for (auto& o : b.organizations) {
        if (o.org.id == id) {
          change(o.org);
          return o.org;
        }
      }
      return qv::Fail("organization not found");
    }
    Result<devapi::accounts::Organization> UpdateName(std::uint64_t id, const std::string& name) override {
      return Update(id, [&](auto& o) { o.name = name; });
    }
    Result<devapi::accounts::Organization> UpdateSlug(std::uint64_t id, const std::string& slug) override {
      return Update(id, [&](auto& o) { o.slug = slug; });
    }
    Backend& b;
  } organizations_repo{*this};

  // -- builds --------------------------------------------------------------------------------
  struct Builds final : devapi::BuildRepository {
    explicit Builds(Backend& b) : b(b) {}
    // Stores the caller's build_id as it is; builds draw nothing from next_id.
    Result<devapi::Build> Create(const std::string& build_id, const std::string& storage_key, const std::string& app_id,
                                 const std::string& status) override {
      if (auto f = b.Failure("builds.Create")) return qv::Fail(*f);
      std::lock_guard lock(b.mutex);
      b.builds.push_back({build_id, storage_key, app_id, status});
      return b.builds.back();
    }
    Backend& b;
  } builds_repo{*this};

  struct BuildSvc final : devapi::BuildService {
    explicit BuildSvc(Backend& b) : b(b) {}
    // Plays back the scripted steps whatever it is asked to build. The steps are copied under the
    // lock, so a script set meanwhile affects only later builds.
    Result<devapi::BuildProgressStream> Build(const std::string&) override {
      if (auto f = b.Failure("build.Build")) return qv::Fail(*f);
      std::vector<BuildStep> steps;
      {
        std::lock_guard lock(b.mutex);
        steps = b.script.build;
      }
      // Every step is sent before a reader has the stream, so the size grows with the script:
      // three steps ask for 4, and an empty script still asks for 1.
      auto stream = std::make_shared<Channel<devapi::BuildProgress>>(steps.size() + 1);
      // The cast carries the number over, so BuildStep::Kind and devapi::BuildProgress::Kind must
      // give the same values to the same kinds. Changing one enum means changing the other.
      for (const auto& step : steps) stream->Send({static_cast<devapi::BuildProgress::Kind>(step.kind), step.result});
      stream->Close();
      return stream;
    }
    // There is nothing to remove here; the call exists so that a script can make it fail.
    Status Delete(const std::string&) override {
      if (auto f = b.Failure("build.Delete")) return qv::Fail(*f);
      return {};
    }
    Backend& b;
  } build_service{*this};

  struct Storage final : devapi::AppStorageService {
    explicit Storage(Backend& b) : b(b) {}
    // Records the upload under a new identifier, which is both the build ID and the name in the
    // storage key: ID "abc" gives "archives/abc.zip". No file is written at that key.
    Result<devapi::SavedUpload> SaveUpload(const http::Upload& file) override {
      if (auto f = b.Failure("storage.SaveUpload")) return qv::Fail(*f);
      ReceivedUpload received{devapi::NewIdentifier(), file.Field(), file.Filename(), file.ContentType(), file.Size(), {}};
      // A file of exactly keep_upload_bytes is still kept. A larger one is recorded with its size
      // but without content, and /control/upload/ then answers 404 for it.
      if (file.Size() <= b.options.keep_upload_bytes) {
        auto bytes = file.ReadAll();
        if (!bytes) return qv::Fail(bytes.error());
        received.content = std::move(*bytes);
      }
      // Taken only after the file has been read, so a large upload doesn't hold up other requests.
      std::lock_guard lock(b.mutex);
      b.uploads.push_back(received);
      return devapi::SavedUpload{received.build_id, "archives/" + received.build_id + ".zip"};
    }
    // Only notes the ID for DeletedArchives; the entry in `uploads` stays.
    Status Delete(const std::string& app_id) override {
      if (auto f = b.Failure("storage.Delete")) return qv::Fail(*f);
      std::lock_guard lock(b.mutex);
      b.deleted_archives.push_back(app_id);
      return {};
    }
    Backend& b;
  } storage{*this};

  // -- jobs ----------------------------------------------------------------------------------
  struct JobRepo final : devapi::JobRepository {
    explicit JobRepo(Backend& b) : b(b) {}
    Result<devapi::JobRecord> ReadByApiId(const std::string& api_id) override {
      std::lock_guard lock(b.mutex);
      for (const auto& j : b.jobs) {
        if (j.record.api_id == api_id) return j.record;
      }
      return qv::Fail("job not found");
    }
    Result<std::vector<devapi::JobRecord>> ReadByToolId(std::uint64_t tool_id) override {
      std::lock_guard lock(b.mutex);
      std::vector<devapi::JobRecord> out;
      for (const auto& j : b.jobs) {
        if (j.tool_id == tool_id && !j.stopped) out.push_back(j.record);
      }
      return out;
    }
    Backend& b;
  } jobs_repo{*this};

  struct JobMgr final : devapi::JobManager {
    explicit JobMgr(Backend& b) : b(b) {}
    // The job counts as running from the moment it is listed, as nothing is launched. The tool's
    // owner is copied into the record.
    Result<devapi::JobRecord> Start(const devapi::accounts::Tool& tool) override {
      if (auto f = b.Failure("jobs.Start")) return qv::Fail(*f);
      std::lock_guard lock(b.mutex);
      devapi::JobRecord record{++b.next_id, devapi::NewIdentifier(), tool.user,
                               std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())};
      b.jobs.push_back({record, tool.id, false});
      return record;
    }
    // Only a running job can be stopped. A second Stop for the same ID gives "job not found" and
    // adds no second entry to stopped_jobs.
    Status Stop(const std::string& job_api_id) override {
      if (auto f = b.Failure("jobs.Stop")) return qv::Fail(*f);
      std::lock_guard lock(b.mutex);
      for (auto& j : b.jobs) {
        if (j.record.api_id == job_api_id && !j.stopped) {
          j.stopped = true;
          b.stopped_jobs.push_back(job_api_id);
          return {};
        }
      }
      return qv::Fail("job not found");
    }
    // The scripted status holds for every job, whichever record is passed. An unset status gives
    // an empty optional, which is a success without a state.
    Result<std::optional<devapi::WorkloadState>> GetWorkloadState(const devapi::JobRecord&) override {
      if (auto f = b.Failure("jobs.GetWorkloadState")) return qv::Fail(*f);
      std::lock_guard lock(b.mutex);
      if (!b.script.workload_status) return std::optional<devapi::WorkloadState>();
      return std::optional<devapi::WorkloadState>(devapi::WorkloadState{b.script.workload_status});
    }
    // Sends the scripted lines for any job; neither the stop token nor the job ID is looked at.
    // Lines and flag are copied together, so they come from the same script.
    Result<devapi::LogStream> GetJobLogs(std::stop_token, std::uint64_t) override {
      if (auto f = b.Failure("jobs.GetJobLogs")) return qv::Fail(*f);
      std::vector<LogLine> lines;
      bool stay_open;
      {
        std::lock_guard lock(b.mutex);
        lines = b.script.logs;
        stay_open = b.script.logs_stay_open;
      }
      auto stream = std::make_shared<Channel<devapi::LogRecord>>(lines.size() + 1);
      for (const auto& l : lines) stream->Send({l.time, l.message});
      if (!stay_open) {
        stream->Close();
      } else {
        // The first lock ended with its block, so this second one can't deadlock. Keeping the
        // stream here lets Close end it for a reader still waiting for lines.
        std::lock_guard lock(b.mutex);
        b.open_logs.push_back(stream);  // closed when the platform goes away
      }
      return stream;
    }
    devapi::JobRepository& Jobs() override { return b.jobs_repo; }
    Backend& b;
  } job_manager{*this};
  std::vector<devapi::LogStream> open_logs;  // guarded by `mutex`

  // -- authentication ------------------------------------------------------------------------
  struct Auth final : devapi::AuthService {
    // There are three outcomes: an error for a malformed or expired token, an empty optional when
    // there is no string "sub", and otherwise that "sub" as the user ID.
    Result<std::optional<std::string>> VerifyAndGetUserId(const std::string& token) override {
      auto claims = Claims(token);
      if (!claims) return qv::Fail(claims.error());
      if (claims->contains("exp") && (*claims)["exp"].is_number()) {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        // Seconds are compared strictly: a token with exp 1000 still passes at 1000 and is refused
        // at 1001. Without "exp" a token doesn't expire.
        if ((*claims)["exp"].get<std::int64_t>() < now.count()) return qv::Fail("token is expired");
      }
      if (!claims->contains("sub") || !(*claims)["sub"].is_string()) return std::optional<std::string>();
      return std::optional<std::string>((*claims)["sub"].get<std::string>());
    }
    Result<devapi::UserInfo> GetUserInfo(const std::string& token) override {
      auto claims = Claims(token);
      if (!claims) return qv::Fail(claims.error());
      // Missing claims get fixed defaults, so a token with only "sub" still yields a name and an
      // email. Expiry is not looked at here.
      return devapi::UserInfo{claims->value("sub", ""), claims->value("name", "Test User"),
                              claims->value("email", "test@example.com")};
    }
  } auth;

  session::InMemoryAppSessionRepository app_sessions;
  session::AppSessionService app_session_service{app_sessions};
  // Holds raw pointers to the members above, so a Backend must stay where it was built;
  // FakePlatform keeps it behind a unique_ptr.
  devapi::Resolver root{
      .tools_repo = &tools_repo,
      .users_repo = &users_repo,
      .organizations_repo = &organizations_repo,
      .builds_repo = &builds_repo,
      .app_sessions_repo = &app_sessions,
      .build_service = &build_service,
      .app_storage_service = &storage,
      .tool_session_service = &app_session_service,
      .job_manager = &job_manager,
      .addresses = {.frontend_public_url = options.frontend_public_url,
                    .proxy_public_url = options.proxy_public_url},
  };
  // Declared last so that it is destroyed first, while the repositories and services its handlers
  // use still exist.
  std::unique_ptr<http::Server> server;
};

// ---------------------------------------------------------------------------------------------
// Script and state as JSON, for the control endpoints

namespace {

// Maps the "type" of a scripted build step to its kind. The spelling must match exactly; any other
// name is an error that ScriptFromJson passes on.
Result<BuildStep::Kind> KindFromName(const std::string& name) {
  if (name == "success") return BuildStep::Kind::kSuccess;
  if (name == "failure") return BuildStep::Kind::kFailure;
  if (name == "info") return BuildStep::Kind::kInfo;
  if (name == "other") return BuildStep::Kind::kOther;
  return qv::Fail(fmt::format("unknown build event kind {}", name));
}

http::Response JsonResponse(int status, const Json& body) {
  http::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

}  // namespace

// The backend is built from options_, not from the parameter that was just moved from, so the
// class must declare options_ before backend_.
FakePlatform::FakePlatform(Options options) : options_(std::move(options)), backend_(std::make_unique<Backend>(options_)) {}

FakePlatform::~FakePlatform() { Close(); }

// Builds the schema from the resolver, wraps it in the executor service together with the
// organizations, users and authentication, and hands that to the HTTP server. A failure at any
// step is returned to the caller.
Status FakePlatform::Start() {
  auto executor = devapi::NewExecutableSchema(backend_->root);
  if (!executor) return qv::Fail(executor.error());
  auto service = std::make_shared<devapi::ExecutorService>(
      *executor, devapi::RequestLayers{.organizations = &backend_->organizations_repo,
                                       .users = &backend_->users_repo,
                                       .auth_service = &backend_->auth});
  http::ServerOptions server;
  server.host = options_.host;
  server.port = options_.port;
  server.graphql = std::move(service);
  server.websocket.legacy_keep_alive = options_.keep_alive;
  server.uploads.max_request_bytes = options_.max_request_bytes;
  // Control endpoints for tests that run the platform as a separate process.
  server.registrars.push_back([this](http::Router& router) {
    // The handlers capture `this`, so the platform must outlive its server. The destructor sees to
    // that by calling Close.
    router.Handle("/control/state", [this](http::Request&) { return JsonResponse(200, StateJson()); });
    router.Handle("/control/script", [this](http::Request& request) {
      if (request.method != "POST") return JsonResponse(405, Json{{"error", "POST a script"}});
      auto script = Json::parse(request.body, nullptr, false);
      if (script.is_discarded()) return JsonResponse(400, Json{{"error", "invalid JSON"}});
      // ScriptFromJson changes nothing when it fails, so after a 400 the earlier script is still
      // in force.
      if (auto s = ScriptFromJson(script); !s) return JsonResponse(400, Json{{"error", s.error().Message()}});
      return JsonResponse(200, Json{{"ok", true}});
    });
    // The bytes of the Nth upload (from 0), when they were kept.
    router.Handle("/control/upload/", [this](http::Request& request) {
      // A copy of the list, so the index check and the reads below agree even when another upload
      // arrives meanwhile.
      auto uploads = Uploads();
      std::size_t index = 0;
      try {
        // "/control/upload/2" leaves "2", the third upload. stoul throws when there is no number
        // or it is too large; both exceptions derive from std::exception and become a 400.
        index = std::stoul(request.path.substr(std::string("/control/upload/").size()));
      } catch (const std::exception&) {
        return JsonResponse(400, Json{{"error", "an upload index is needed"}});
      }
      if (index >= uploads.size() || !uploads[index].content) return JsonResponse(404, Json{{"error", "no such upload"}});
      http::Response r;
      r.headers.Set("Content-Type", uploads[index].content_type);
      r.body = *uploads[index].content;
      return r;
    });
    router.Handle("/control/tool", [this](http::Request& request) {
      auto body = Json::parse(request.body, nullptr, false);
      // A body that is missing, unreadable or not an object is no error: the tool is then called
      // "app" and has no description.
      std::string name = body.is_object() ? body.value("name", "app") : "app";
      return JsonResponse(200, Json{{"id", AddTool(name, body.is_object() ? body.value("description", "") : "")}});
    });
    router.Handle("/control/job", [this](http::Request& request) {
      auto body = Json::parse(request.body, nullptr, false);
      // Without a "tool" the ID is empty, no tool matches it, and the answer is 400 with "tool not
      // found".
      auto job = AddJob(body.is_object() ? body.value("tool", "") : "");
      if (!job) return JsonResponse(400, Json{{"error", job.error().Message()}});
      return JsonResponse(200, Json{{"id", *job}});
    });
    return Status{};
  });
  auto created = http::CreateServer(std::move(server));
  if (!created) return std::unexpected(created.error());
  // Stored before it is started, because Port and Close reach the server through backend_.
  backend_->server = std::move(*created);
  return backend_->server->Start();
}

// Does nothing before Start or on a second call, so tests may call it themselves and leave the
// destructor to call it again.
void FakePlatform::Close() {
  if (!backend_ || !backend_->server) return;
  {
    std::lock_guard lock(backend_->mutex);
    // Done before the server closes, so that requests still following a log see the end of their
    // stream. The lock ends with this block, since handlers finishing during the server's Close
    // may need the mutex.
    for (auto& stream : backend_->open_logs) stream->Close();
  }
  backend_->server->Close();
  backend_->server.reset();
}

// Gives 0 while no server exists, that is before Start and after Close; the two URLs below then
// contain port 0 as well.
unsigned FakePlatform::Port() const { return backend_->server ? backend_->server->Port() : 0; }
std::string FakePlatform::HttpURL() const { return fmt::format("http://127.0.0.1:{}/query", Port()); }
std::string FakePlatform::WsURL() const { return fmt::format("ws://127.0.0.1:{}/query", Port()); }

// Replaces the whole script, including failures added with Fail. Streams already handed out keep
// the steps or lines they were given.
void FakePlatform::SetScript(Script script) {
  std::lock_guard lock(backend_->mutex);
  backend_->script = std::move(script);
}

Script FakePlatform::GetScript() const {
  std::lock_guard lock(backend_->mutex);
  return backend_->script;
}

// Adds to the current script and leaves the rest alone; a second call for the same operation
// replaces its text. The name must be one that is passed to Backend::Failure, such as "jobs.Stop",
// or it has no effect.
void FakePlatform::Fail(const std::string& operation, const std::string& text) {
  std::lock_guard lock(backend_->mutex);
  backend_->script.failures[operation] = text;
}

// Like the two getters below, returns a copy made under the lock, so a test can look through it
// while requests go on.
std::vector<ReceivedUpload> FakePlatform::Uploads() const {
  std::lock_guard lock(backend_->mutex);
  return backend_->uploads;
}

std::vector<std::string> FakePlatform::StoppedJobs() const {
  std::lock_guard lock(backend_->mutex);
  return backend_->stopped_jobs;
}

std::vector<std::string> FakePlatform::DeletedArchives() const {
  std::lock_guard lock(backend_->mutex);
  return backend_->deleted_archives;
}

// Returns the API ID, not the numeric one. The tool belongs to user 1 and is created through the
// repository, which takes the lock itself, so the mutex must not be held here.
std::string FakePlatform::AddTool(const std::string& name, const std::string& description) {
  devapi::accounts::ToolManifest manifest;
  manifest.name = name;
  if (!description.empty()) manifest.description = description;
  auto tool = backend_->tools_repo.Create(1, devapi::NewIdentifier(), devapi::NewIdentifier(), manifest);
  return tool ? tool->api_id : "";
}

Result<std::string> FakePlatform::AddJob(const std::string& tool_api_id) {
  // Looked up before the lock below, because ReadByApiId locks the same mutex.
  auto tool = backend_->tools_repo.ReadByApiId(tool_api_id);
  if (!tool) return qv::Fail(tool.error());
  std::lock_guard lock(backend_->mutex);
  devapi::JobRecord record{++backend_->next_id, devapi::NewIdentifier(), tool->user, std::chrono::system_clock::now()};
  // Added directly instead of through job_manager.Start, so a scripted "jobs.Start" failure
  // doesn't keep a test from setting up its job.
  backend_->jobs.push_back({record, tool->id, false});
  return record.api_id;
}

// Reuses the user with this auth ID or creates one, then creates a new organization with that user
// in `role`. Each call adds an organization, even for a name used before. The returned slug is the
// one it was stored under.
std::string FakePlatform::AddMembership(const std::string& auth_id, const std::string& organization_name,
                                        const std::string& role) {
  auto existing = backend_->users_repo.ReadOrNilByAuthId(auth_id);
  std::uint64_t user_id;
  // Two checks: the first is for a failed lookup, the second for a lookup that worked but found no
  // user.
  if (existing && *existing) {
    user_id = (*existing)->id;
  } else {
    user_id = backend_->users_repo.Create("Test User", "test@example.com", auth_id)->id;
  }
  std::string slug = devapi::CreateSlugFromName(organization_name);
  (void)backend_->organizations_repo.Create(organization_name, slug, user_id, devapi::NewIdentifier(), role);
  return slug;
}

// Holds the lock throughout, so all the lists show the same moment. Uploaded bytes are left out
// and only their size is given; /control/upload/ serves the content.
Json FakePlatform::StateJson() const {
  std::lock_guard lock(backend_->mutex);
  Json uploads = Json::array();
  for (const auto& u : backend_->uploads) {
    uploads.push_back({{"build_id", u.build_id}, {"field", u.field}, {"filename", u.filename},
                       {"content_type", u.content_type}, {"size", u.size}});
  }
  Json builds = Json::array();
  for (const auto& b : backend_->builds) {
    builds.push_back({{"id", b.id}, {"storage_key", b.storage_key}, {"app_id", b.app_id}, {"status", b.status}});
  }
  Json tools = Json::array();
  for (const auto& t : backend_->tools) tools.push_back({{"id", t.api_id}, {"name", t.manifest.name}, {"public", t.is_public}});
  return Json{{"uploads", uploads}, {"builds", builds}, {"tools", tools},
              {"stopped_jobs", backend_->stopped_jobs}, {"deleted_archives", backend_->deleted_archives}};
}

Status FakePlatform::ScriptFromJson(const Json& j) {
  if (!j.is_object()) return qv::Fail("the script must be an object");
  // Starts from the current script, so keys that are absent keep their values: {"logs_stay_open":
  // true} changes that flag and leaves the build steps and logs as they were.
  Script script = GetScript();
  try {
    if (j.contains("build")) {
      // A given list replaces the old one instead of adding to it, so an empty "build" leaves a
      // build without events.
      script.build.clear();
      for (const auto& step : j["build"]) {
        auto kind = KindFromName(step.at("type").get<std::string>());
        if (!kind) return qv::Fail(kind.error());
        script.build.push_back({*kind, step.at("result").get<std::string>()});
      }
    }
    if (j.contains("workload_status")) {
      // An explicit null clears the status, so GetWorkloadState reports no state; leaving the key
      // out keeps the old one.
      script.workload_status = j["workload_status"].is_null() ? std::nullopt
                                                              : std::optional(j["workload_status"].get<std::string>());
    }
    if (j.contains("logs")) {
      script.logs.clear();
      for (const auto& line : j["logs"]) {
        // "unix" counts seconds since 1970: 60 is one minute past the epoch, and a line without it
        // gets the epoch itself. "message" is required, and at() throws when it is missing.
        script.logs.push_back({std::chrono::system_clock::time_point(std::chrono::seconds(line.value("unix", 0))),
                               line.at("message").get<std::string>()});
      }
    }
    if (j.contains("logs_stay_open")) script.logs_stay_open = j["logs_stay_open"].get<bool>();
    // Replaces the whole map, so an empty object clears every scripted failure, including those
    // set with Fail.
    if (j.contains("failures")) script.failures = j["failures"].get<std::map<std::string, std::string>>();
  } catch (const Json::exception& e) {
    return qv::Fail(fmt::format("invalid script: {}", e.what()));
  }
  // Reached only when every key was read without error; a bad script returns earlier and leaves
  // the current one untouched.
  SetScript(std::move(script));
  return {};
}

}  // namespace qv::fake_platform
