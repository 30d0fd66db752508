// The account, organization, tool, job, build and log root fields. They work on the hosted back
// end's repositories and services; the development server supplies stubs or nothing.
#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "common/log.h"
#include "common/panic.h"
#include "devapi/mapping.h"
#include "devapi/resolver.h"

namespace qv::devapi {

namespace {

/// A back-end dependency that the server was built without: using it is a fault of the
/// deployment, reported by the execution layer as "internal system error".
template <typename T>
T& Need(T* dependency, std::string_view name) {
  // Throwing instead of returning an error keeps callers short: they take a reference and go on,
  // and ordinary failures still travel as Result values.
  if (!dependency) throw Panic(fmt::format("{} is not configured", name));
  return *dependency;
}

// The parameter is unsigned char because toupper is undefined for negative values, which a plain
// char above 127 can be. "admin" becomes "ADMIN".
std::string Upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The API's `id` is the api_id. The record's own numeric `id`, which the repository updates and
// role lookups work with, does not go out to clients.
devapi::Organization OrganizationFromDomain(const accounts::Organization& o) {
  return {.id = o.api_id, .name = o.name, .slug = o.slug};
}

// Copies just the name and the memberships, so a user record that was read without its relations
// gives an empty membership list rather than an error.
devapi::User UserFromDomain(const accounts::User& user) {
  devapi::User out;
  out.full_name = user.name;
  for (const auto& m : user.memberships) {
    // The platform stores roles in lower case; the API's Role enumeration is upper case.
    out.memberships.push_back({OrganizationFromDomain(m.organization), Upper(m.role)});
  }
  return out;
}

// Joins base, kind and hash into one address. A base ending in "//" with kind "public" and hash
// "ab12" ends up as the base without its slashes followed by "/app/public/ab12".
std::optional<std::string> ConstructHashUrl(const PlatformAddresses& addresses,
                                            const std::optional<std::string>& hash,
                                            std::string_view kind) {
  // A missing hash is an ordinary case, a tool that has no such address, so it is not logged. A
  // missing base address below is logged.
  if (!hash) return std::nullopt;
  std::string base = addresses.frontend_public_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Tested after the trimming, so a setting made of slashes alone counts as not set too.
  if (base.empty()) {
    log::Error("Platform public URL is not set", {{"url", base}});
    return std::nullopt;
  }
  return fmt::format("{}/app/{}/{}", base, kind, *hash);
}

// Turns the client's JSON text into a manifest. Absent keys take defaults (empty text, port 0), so
// "{}" decodes successfully; text that is not JSON, or JSON that is not an object, such as "[]",
// fails.
Result<accounts::ToolManifest> DecodeToolManifest(const std::string& text) {
  // The last argument turns parse exceptions off. Bad syntax then yields a discarded value, which
  // the next line tests.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Fail("invalid tool manifest");
  accounts::ToolManifest m;
  // `value` falls back to the default just for an absent key; a key of the wrong type throws.
  // {"port": "80"} therefore ends in the catch and fails, while a description that is not text is
  // skipped by its own check and stays unset.
  try {
    m.name = json.value("name", "");
    if (json.contains("description") && json["description"].is_string())
      m.description = json["description"];
    m.image = json.value("image", "");
    m.port = json.value("port", std::uint64_t{0});
    m.cpu = json.value("cpu", "");
    m.memory = json.value("memory", "");
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("invalid tool manifest: {}", e.what()));
  }
  return m;
}

/// A stream whose events are worked out when it is first read, by `produce`, which appends
/// them to its list and may stop early. An abort inside `produce` ends only the stream.
template <typename T>
EventStream ProducedStream(std::stop_token request_stop,
                           std::function<void(std::stop_token, std::vector<T>&)> produce) {
  // Shared by the copies of the `poll` closure, which std::function may make, so that they all see
  // one read position and `produce` runs once between them.
  struct State {
    std::function<void(std::stop_token, std::vector<T>&)> produce;
    std::vector<T> events;
    std::size_t next = 0;
  };
  auto state = std::make_shared<State>(State{std::move(produce), {}, 0});
  return EventStream{
      .poll = [state, request_stop]() -> Polled<graphql::Value> {
        // Checked on every read, before the list, so events already produced but not yet delivered
        // are dropped once the request has ended.
        if (request_stop.stop_requested()) return Polled<graphql::Value>::Ended();
        // Taking the function out of the state first means it runs once even if it throws, and
        // what it captured is released when this block ends. Events appended before the throw are
        // still delivered below.
        if (auto produce = std::exchange(state->produce, nullptr)) {
          try {
            produce(request_stop, state->events);
          } catch (const std::exception& e) {
            log::Error("subscription task aborted", {{"error", std::string(e.what())}});
          }
        }
        // With two events, the first two reads deliver them with `next` going from 0 to 2, and the
        // third read ends the stream. An empty list ends it on the first read.
        if (state->next == state->events.size()) return Polled<graphql::Value>::Ended();
        return Polled<graphql::Value>::Value(ToValue(state->events[state->next++]));
      },
      .wait = [](std::function<void()> ready) { ready(); },
  };
}

/// A back-end channel's records, each converted by `convert`, until the channel ends or the
/// request's end signal fires.
template <typename S, typename Convert>
EventStream ForwardedStream(std::stop_token request_stop, std::shared_ptr<Channel<S>> source,
                            Convert convert) {
  // The conversion happens record by record as the stream is read, and nothing is collected here.
  // `convert` is held by value because the stream outlives the resolver call that built it.
  return StreamOf(std::move(source), std::move(request_stop)).Map([convert](S record) {
    return ToValue(convert(std::move(record)));
  });
}

}  // namespace

// Removing the hyphens turns the usual 36-character form of a UUID into 32 characters. The result
// serves as API ID and as public or shared hash, where it becomes a path segment of an address.
std::string NewIdentifier() {
  std::string id = NewUUID();
  std::erase(id, '-');
  return id;
}

std::optional<std::string> ConstructPublicUrl(const PlatformAddresses& addresses,
                                              const std::optional<std::string>& hash) {
  return ConstructHashUrl(addresses, hash, "public");
}

std::optional<std::string> ConstructSharedUrl(const PlatformAddresses& addresses,
                                              const std::optional<std::string>& hash) {
  return ConstructHashUrl(addresses, hash, "shared");
}

// Gives each job its own host by putting its ID in front of the proxy's: job "j1" and host
// "proxy.test" give "j1.proxy.test". Scheme, port and path stay as configured. An address that
// does not parse, an empty one included, is logged and gives none.
std::optional<std::string> ConstructProxyUrl(const PlatformAddresses& addresses,
                                             const std::string& job_api_id) {
  const std::string& proxy = addresses.proxy_public_url;
  auto url = boost::urls::parse_absolute_uri(proxy);
  if (!url) {
    log::Error("Failed to parse proxy public URL", {{"url", proxy}});
    return std::nullopt;
  }
  // The parse result is a view into the configured text, so an owning copy is needed for editing.
  // The original host is still read from the view.
  boost::urls::url out(*url);
  out.set_encoded_host(fmt::format("{}.{}", job_api_id, std::string(url->encoded_host())));
  return std::string(out.buffer());
}

// Builds the API's form of a tool, with the owner embedded and the addresses worked out from the
// hashes on each call rather than stored.
devapi::Tool ToolFromDomain(const accounts::Tool& tool, const PlatformAddresses& addresses) {
  devapi::Tool out;
  out.id = tool.api_id;
  out.name = tool.manifest.name;
  out.description = tool.manifest.description;
  out.user = UserFromDomain(tool.user);
  // The hash alone does not decide this: ToolUnpublish keeps it while clearing `is_public`, so
  // without the test an unpublished tool would still show its public address. The shared address
  // below does not depend on publishing.
  out.public_url = tool.is_public ? ConstructPublicUrl(addresses, tool.public_hash) : std::nullopt;
  out.shared_url = ConstructSharedUrl(addresses, tool.shared_hash);
  out.created_at = tool.created_at;
  return out;
}

// Does not look at `is_public`; the caller must pass tools that are published, as PublicTools does
// by reading through ReadPublic.
PublicTool PublicToolFromDomain(const accounts::Tool& tool, const PlatformAddresses& addresses) {
  auto url = ConstructPublicUrl(addresses, tool.public_hash);
  // The schema requires the address; a tool without one is a fault of the platform's data.
  if (!url) throw Panic(fmt::format("public tool {} has no public URL", tool.api_id));
  return {.developer = UserFromDomain(tool.user),
          .name = tool.manifest.name,
          .description = tool.manifest.description,
          .picture_url = std::nullopt,
          .public_url = *url};
}

// Combines the stored job with the live state of its workload. A failed state lookup does not fail
// the job: it is logged and the remaining fields are still filled in.
devapi::Job JobFromDomainAndWorkload(const JobRecord& job, JobManager& jobs,
                                     const PlatformAddresses& addresses) {
  std::optional<WorkloadState> state;
  if (auto s = jobs.GetWorkloadState(job)) {
    state = *s;
  } else {
    log::Info("Failed to get workload state", {{"error", s.error()}});
  }
  devapi::Job out;
  out.id = job.api_id;
  // There are three outcomes. A failed lookup and a lookup that finds no workload both give
  // "NO_WORKLOAD", a state with a status gives that status, and a state without one leaves the
  // field empty.
  out.status = state ? state->status : std::optional<std::string>("NO_WORKLOAD");
  out.proxy_url = ConstructProxyUrl(addresses, job.api_id);
  out.user = UserFromDomain(job.user);
  out.created_at = job.created_at;
  return out;
}

// Accepts letters, digits, blanks and hyphens, and at least one of them: "Acme-1 Labs" passes,
// "Acme_1" and the empty name fail. CreateSlugFromName relies on this, as it replaces nothing but
// blanks.
Status ValidateOrganizationName(const std::string& name) {
  // Static, so the expression is compiled once, on the first call.
  static const std::regex kValid("^[0-9a-zA-Z -]+$");
  if (!std::regex_match(name, kValid)) return Fail("organization name contains invalid characters");
  return {};
}

// "Acme Labs" becomes "acme-labs-" and eight random characters. For a validated name the slug then
// holds just lower-case letters, digits and hyphens. Whether it is already taken is not checked
// here.
std::string CreateSlugFromName(const std::string& name) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, because drawing changes its state and would need a lock if threads
  // shared it.
  thread_local std::mt19937 random{std::random_device{}()};
  std::string slug = name;
  std::ranges::replace(slug, ' ', '-');
  std::ranges::transform(slug, slug.begin(), [](unsigned char c) { return std::tolower(c); });
  slug += '-';
  // Both bounds are inclusive, hence the minus one: the 36 characters have indexes 0 to 35. Eight
  // draws give 36^8, about 2.8 million million, different endings.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int i = 0; i < 8; ++i) slug += kAlphabet[pick(random)];
  return slug;
}

// Finds a tool by the kind of hash the client holds. A shared hash works whether or not the tool
// is published; a public one works just while it is.
Result<accounts::Tool> ReadTool(const std::string& hash, const ToolHashType& hash_type,
                                accounts::ToolRepository& tools) {
  if (hash_type.String() == "shared") return tools.ReadBySharedHash(hash);
  if (hash_type.String() == "public") {
    auto tool = tools.ReadByPublicHash(hash);
    // Needed because unpublishing leaves the public hash in the record, so the lookup still
    // succeeds. A failed lookup skips this test and is returned with its own error.
    if (tool && !tool->is_public) return Fail("tool is not published");
    return tool;
  }
  log::Error("Unsupported hash type", {{"type", hash_type.String()}});
  return Fail("unsupported hash type");
}

// --- Queries ---

Result<devapi::User> QueryResolver::Me(RequestContext& ctx) {
  auto user = GetAuthenticatedUser(ctx);
  if (!user) return Fail(user.error());
  // The authenticated record serves for its ID alone. The user is read again with relations
  // because UserFromDomain copies the memberships.
  auto full = Need(r_.users_repo, "user repository").ReadWithRelations(user->id);
  if (!full) return Fail(full.error());
  return UserFromDomain(*full);
}

Result<std::vector<PublicTool>> QueryResolver::PublicTools(RequestContext&) {
  auto tools = Need(r_.tools_repo, "tool repository").ReadPublic();
  if (!tools) return Fail(tools.error());
  std::vector<PublicTool> out;
  // A tool without a public address throws here, which ends the whole query rather than leaving
  // that tool out.
  for (const auto& t : *tools) out.push_back(PublicToolFromDomain(t, r_.addresses));
  return out;
}

Result<devapi::Tool> QueryResolver::Tool(RequestContext&, const std::string& id) {
  auto tool = Need(r_.tools_repo, "tool repository").ReadByApiId(id);
  if (!tool) return Fail(tool.error());
  return ToolFromDomain(*tool, r_.addresses);
}

Result<std::vector<devapi::Tool>> QueryResolver::Tools(RequestContext& ctx) {
  auto user = GetAuthenticatedUser(ctx);
  if (!user) return Fail(user.error());
  // Selects by the caller's numeric ID, so the list holds the caller's own tools, published or
  // not.
  auto tools = Need(r_.tools_repo, "tool repository").ReadByUserId(user->id);
  if (!tools) return Fail(tools.error());
  std::vector<devapi::Tool> out;
  for (const auto& t : *tools) out.push_back(ToolFromDomain(t, r_.addresses));
  return out;
}

// Jobs are read through the manager's own repository, and the same manager is then asked for the
// workload's state.
Result<devapi::Job> QueryResolver::Job(RequestContext&, const std::string& id) {
  auto& manager = Need(r_.job_manager, "job manager");
  auto job = manager.Jobs().ReadByApiId(id);
  if (!job) return Fail(job.error());
  return JobFromDomainAndWorkload(*job, manager, r_.addresses);
}

Result<std::vector<devapi::Job>> QueryResolver::JobsByTool(RequestContext&, const std::string& id) {
  // Clients know the tool by its API ID while jobs refer to the numeric one, so the tool is looked
  // up first. An unknown tool is thus an error, not an empty list.
  auto tool = Need(r_.tools_repo, "tool repository").ReadByApiId(id);
  if (!tool) return Fail(tool.error());
  auto& manager = Need(r_.job_manager, "job manager");
  auto jobs = manager.Jobs().ReadByToolId(tool->id);
  if (!jobs) return Fail(jobs.error());
  std::vector<devapi::Job> out;
  // Each job costs one workload lookup of its own; a lookup that fails affects that job's status
  // and not the list.
  for (const auto& j : *jobs) out.push_back(JobFromDomainAndWorkload(j, manager, r_.addresses));
  return out;
}

Result<std::vector<devapi::Job>> QueryResolver::Jobs(RequestContext&) {
  return Fail("to be implememnted");  // the platform's own wording, kept for its clients
}

// --- Mutations ---

Result<devapi::Organization> MutationResolver::OrganizationCreate(RequestContext& ctx,
                                                                  const NewOrganization& input) {
  // The name is checked before the slug is derived from it and before anything is read or written.
  if (auto valid = ValidateOrganizationName(input.name); !valid) return Fail(valid.error());
  std::string slug = CreateSlugFromName(input.name);
  auto user = GetAuthenticatedUser(ctx);
  if (!user) return Fail(user.error());
  // The role is passed in lower case, the spelling in which it is stored and which IsRoleEnough
  // compares; UserFromDomain turns it into upper case for the API.
  auto created = Need(r_.organizations_repo, "organization repository")
                     .Create(input.name, slug, user->id, NewIdentifier(), "admin");
  if (!created) return Fail(created.error());
  return OrganizationFromDomain(*created);
}

Result<OrganizationRenameResult> MutationResolver::OrganizationRename(RequestContext&,
                                                                      const std::string& id,
                                                                      const std::string& name) {
  if (auto valid = ValidateOrganizationName(name); !valid) return Fail(valid.error());
  // A rename gives a new slug even when the name is unchanged, since the random ending is drawn
  // again. Clients that send the old slug in the "Organization" header have to take up the new one
  // from the answer.
  std::string slug = CreateSlugFromName(name);
  auto& organizations = Need(r_.organizations_repo, "organization repository");
  auto organization = organizations.ReadByApiId(id);
  if (!organization) return Fail(organization.error());
  auto renamed = organizations.UpdateName(organization->id, name);
  if (!renamed) return Fail(renamed.error());
  auto reslugged = organizations.UpdateSlug(organization->id, slug);
  if (!reslugged) return Fail(reslugged.error());
  // Answers with the record from the second update, which was made after the name had changed, and
  // not with the one read at the start.
  return OrganizationRenameResult(OrganizationFromDomain(*reslugged));
}

// Open to callers without an account: the tool then belongs to the anonymous user. The manifest is
// decoded before any tool record is written, so a malformed one leaves nothing behind.
Result<devapi::Tool> MutationResolver::ToolCreate(RequestContext& ctx, const NewTool& input) {
  auto& users = Need(r_.users_repo, "user repository");
  auto user = GetAuthenticatedUserOrAnonymous(ctx, users);
  if (!user) return Fail(user.error());
  auto manifest = DecodeToolManifest(input.manifest);
  if (!manifest) return Fail(manifest.error());
  // Two separate identifiers, so that knowing a tool's shared address does not reveal its API ID,
  // nor the other way round.
  std::string api_id = NewIdentifier();
  std::string shared_hash = NewIdentifier();
  auto tool =
      Need(r_.tools_repo, "tool repository").Create(user->id, api_id, shared_hash, *manifest);
  if (!tool) return Fail(tool.error());
  return ToolFromDomain(*tool, r_.addresses);
}

Result<devapi::Tool> MutationResolver::ToolPublish(RequestContext&, const std::string& id) {
  auto& tools = Need(r_.tools_repo, "tool repository");
  auto tool = tools.ReadByApiId(id);
  if (!tool) return Fail(tool.error());
  // Reuses the hash of an earlier publication, so a tool that was unpublished comes back under the
  // same public address. A new one is made just for the first publication.
  std::string hash = tool->public_hash ? *tool->public_hash : NewIdentifier();
  auto updated = tools.UpdatePublishing(tool->id, hash, true);
  if (!updated) return Fail(updated.error());
  return ToolFromDomain(*updated, r_.addresses);
}

Result<devapi::Tool> MutationResolver::ToolUnpublish(RequestContext&, const std::string& id) {
  auto& tools = Need(r_.tools_repo, "tool repository");
  auto tool = tools.ReadByApiId(id);
  if (!tool) return Fail(tool.error());
  // Passes the existing hash back unchanged and clears only the flag. ToolPublish depends on the
  // hash being kept.
  auto updated = tools.UpdatePublishing(tool->id, tool->public_hash, false);
  if (!updated) return Fail(updated.error());
  return ToolFromDomain(*updated, r_.addresses);
}

Result<ToolDeleteResult> MutationResolver::ToolDelete(RequestContext&, const std::string& id) {
  auto& tools = Need(r_.tools_repo, "tool repository");
  // Repository and service errors become a ToolDeleteFailure value inside a successful result, so
  // clients read them from the field's data and not from the error list. A dependency that is not
  // configured still throws.
  auto failure = [](const Error& e) { return ToolDeleteResult(ToolDeleteFailure{e.Message()}); };
  // The lookup comes first so that an unknown ID is reported before anything is removed. The
  // deletions then run in order, record, stored files, builds, and stop at the first failure.
  if (auto tool = tools.ReadByApiId(id); !tool) return failure(tool.error());
  if (auto s = tools.Delete(id); !s) return failure(s.error());
  if (auto s = Need(r_.app_storage_service, "app storage service").Delete(id); !s)
    return failure(s.error());
  if (auto s = Need(r_.build_service, "build service").Delete(id); !s) return failure(s.error());
  return ToolDeleteResult(ToolDeleteSuccess{"Success"});
}

Result<devapi::AppDeploy> MutationResolver::OrganizationAppDeploy(RequestContext&,
                                                                  const std::string&,
                                                                  const std::string&,
                                                                  const http::Upload&) {
  throw Panic("not implemented: OrganizationAppDeploy - organizationAppDeploy");
}

// Takes a hash instead of an API ID, so ReadTool's rules decide what can be started: a public hash
// of an unpublished tool fails before the job manager is asked.
Result<devapi::Job> MutationResolver::JobStart(RequestContext&, const std::string& tool_hash,
                                               const ToolHashType& hash_type) {
  auto tool = ReadTool(tool_hash, hash_type, Need(r_.tools_repo, "tool repository"));
  if (!tool) return Fail(tool.error());
  auto& manager = Need(r_.job_manager, "job manager");
  auto job = manager.Start(*tool);
  if (!job) return Fail(job.error());
  return JobFromDomainAndWorkload(*job, manager, r_.addresses);
}

Result<devapi::StopJobPayload> MutationResolver::JobStop(RequestContext&, const std::string& id) {
  if (auto s = Need(r_.job_manager, "job manager").Stop(id); !s) return Fail(s.error());
  return devapi::StopJobPayload{"OK"};
}

Result<BuildConfiguration> MutationResolver::BuildPush(RequestContext&, const http::Upload& file,
                                                       const std::string& id) {
  // The upload has to be stored first because the build record is made from the build ID and
  // storage key that storing returns.
  auto saved = Need(r_.app_storage_service, "app storage service").SaveUpload(file);
  if (!saved) {
    log::Error("error during file upload:" + saved.error().Message());
    return Fail(saved.error());
  }
  // The record starts as "Pending". This method does not start the build; the ID it returns is the
  // one to subscribe to with BuildEvents, which does.
  auto build = Need(r_.builds_repo, "build repository")
                   .Create(saved->build_id, saved->storage_key, id, "Pending");
  if (!build) return Fail(build.error());
  return BuildConfiguration{saved->build_id};
}

// --- Subscriptions ---

Result<EventStream> SubscriptionResolver::BuildEvents(RequestContext& ctx,
                                                      const std::string& build_id) {
  // Subscribing is what starts the build. If it cannot start, the subscription still opens and
  // delivers a single failure event, so clients handle both kinds of failure in one place.
  auto progress = Need(r_.build_service, "build service").Build(build_id);
  if (!progress) {
    log::Error("Error during build:" + progress.error().Message());
    std::string text = progress.error().Message();
    // The text is captured by value because the event is made when the stream is first read, after
    // this method has returned.
    return ProducedStream<devapi::BuildEvent>(
        ctx.stop, [text](std::stop_token, std::vector<devapi::BuildEvent>& out) {
          out.push_back(BuildEventFailure{text});
        });
  }
  return ForwardedStream<BuildProgress>(
      ctx.stop, *progress, [](BuildProgress p) -> devapi::BuildEvent {
        // Has no default branch, so a compiler can warn when a new kind is added. kOther leaves
        // the switch and becomes the generic failure below.
        switch (p.type) {
          case BuildProgress::Kind::kSuccess: return BuildEventSuccess{p.result};
          case BuildProgress::Kind::kFailure: return BuildEventFailure{p.result};
          case BuildProgress::Kind::kInfo: return BuildEventInfo{p.result};
          case BuildProgress::Kind::kOther: break;
        }
        return BuildEventFailure{"Build Failed. Unprocessed error."};
      });
}

Result<EventStream> SubscriptionResolver::DeployEvents(RequestContext& ctx,
                                                       const std::string& tool_id) {
  // The closure runs after this method has returned, so it refers to the resolver itself rather
  // than to `this`. That resolver must outlive the stream; the tool ID is copied.
  Resolver& r = r_;
  // The work is put off until the first read, so a subscription that is never read starts no job.
  // Errors arrive as failure events after the stream has opened.
  return ProducedStream<devapi::BuildEvent>(
      ctx.stop, [&r, tool_id](std::stop_token stop, std::vector<devapi::BuildEvent>& out) {
        if (stop.stop_requested()) return;
        auto fail = [&](const Error& e) { out.push_back(BuildEventFailure{e.Message()}); };
        auto tool = Need(r.tools_repo, "tool repository").ReadByApiId(tool_id);
        if (!tool) return fail(tool.error());
        auto& manager = Need(r.job_manager, "job manager");
        auto job = manager.Start(*tool);
        if (!job) return fail(job.error());
        auto state = manager.GetWorkloadState(*job);
        if (!state) return fail(state.error());
        // The outer optional tells whether a workload state exists, the inner one whether it has a
        // status. If either is missing the event carries an empty text.
        std::string status = *state && (*state)->status ? *(*state)->status : "";
        out.push_back(BuildEventInfo{status});
        out.push_back(BuildEventFailure{"{\"status\": \"Tool scheduled for deployment}"});
      });
}

// Unlike BuildEvents, a failed lookup here fails the subscription itself, before any stream
// exists.
Result<EventStream> SubscriptionResolver::Logs(RequestContext& ctx, const std::string& app_id) {
  auto tool = Need(r_.tools_repo, "tool repository").ReadByApiId(app_id);
  if (!tool) return Fail(tool.error());
  // The request's end signal goes to the log source as well as to the stream, so both learn when
  // the client has gone.
  auto records = Need(r_.job_manager, "job manager").GetJobLogs(ctx.stop, tool->id);
  if (!records) return Fail(records.error());
  return ForwardedStream<LogRecord>(ctx.stop, *records, [](LogRecord record) {
    return devapi::LogMessage{record.time, record.message};
  });
}

}  // namespace qv::devapi
