/*
 * Builds the GraphQL documents, sends them and decodes the answers. An operation function wraps
 * its document and variables in an Operation, Send passes that to the client's Execute, and the
 * callback there picks one member of the answer's data, whose DecodeJson overload fills the
 * record. The member name given to SendFor therefore has to equal the root field in the document.
 * Subscriptions go another way: their functions just return a document with variables and leave
 * the sending to the caller.
 */
#include "platform/operations.h"

#include <fmt/format.h>

#include "project/manifest.h"

namespace qv::platform {

// The text has to equal the server's message after the client's prefix, because CreateOrganization
// finds this case by comparing messages.
const Error ErrOrganizationNameInvalid(std::string(kServerFailurePrefix) +
                                       "organization name contains invalid characters");

// `web_url` is joined as it is, so it should come without a trailing slash: slug "my-team" adds
// "/app/organization/my-team".
std::string Organization::String(const std::string& web_url) const {
  return fmt::format("\nOrganization:\n  name     {}\n  url      {}\n\t", name,
                     web_url + "/app/organization/" + slug);
}

// ---------------------------------------------------------------------------------------------
// Documents

namespace {

// These six names are the ones DecodeJson reads into App; a field added there has to be selected
// here too, or the answer will not contain it.
constexpr const char* kToolFields =
    "\t\t\tid\n\t\t\tname\n\t\t\tdescription\n\t\t\tcreatedAt\n\t\t\tsharedUrl\n\t\t\tpublicUrl\n";

// Serves documents whose sole variable is `$id`; the empty last member means no uploads.
Operation WithId(std::string query, const std::string& id) {
  return Operation{std::move(query), nlohmann::json{{"id", id}}, {}};
}

/// The selection that build and deploy events share.
constexpr const char* kBuildEventSelection =
    "{__typename,... on BuildEventSuccess{result},... on BuildEventFailure{result},... on "
    "BuildEventInfo{result}}";

}  // namespace

// The manifest travels as a JSON string inside the variables, since `$manifest` is declared as
// String!, so it is encoded twice on its way out.
Operation CreateAppCreateOperation(const std::string& manifest_json) {
  return Operation{std::string("\n\tmutation ToolCreate($userID: ID!, $manifest:String!) "
                               "{\n\t\ttoolCreate(input:{userId: "
                               "$userID, manifest: $manifest}) {\n") +
                       kToolFields + "\t\t}\n\t}\n\t",
                   nlohmann::json{{"userID", "1"}, {"manifest", manifest_json}},
                   {}};
}

Operation QueryAppOperation(const std::string& id) {
  return WithId(std::string("\n\tquery ReadTool($id: ID!) {\n\t\ttool(id: $id) {\n") + kToolFields +
                    "\t\t}\n\t}\n\t",
                id);
}

Operation QueryAppListOperation() {
  return Operation{
      std::string("\n\tquery ReadTools {\n\t\ttools {\n") + kToolFields + "\t\t}\n\t}\n\t",
      nullptr,
      {}};
}

Operation CreateAppPublishOperation(const std::string& id) {
  return WithId(std::string("\n\tmutation ToolPublish($id: ID!) {\n\t\ttoolPublish(id: $id) {\n") +
                    kToolFields + "\t\t}\n\t}\n\t",
                id);
}

Operation CreateAppUnpublishOperation(const std::string& id) {
  return WithId(
      std::string("\n\tmutation ToolUnpublish($id: ID!) {\n\t\ttoolUnpublish(id: $id) {\n") +
          kToolFields + "\t\t}\n\t}\n\t",
      id);
}

// Both result types are selected with `__typename`, because they share the member `result` and
// Delete tells them apart by type name.
Operation CreateAppDeleteOperation(const std::string& id) {
  return WithId(
      "\n\t\tmutation ToolDelete($id: ID!) {\n\t\t\ttoolDelete(id: "
      "$id){\n\t\t\t\t__typename\n\t\t\t\t... on "
      "ToolDeleteSuccess {\n\t\t\t\t\tresult\n\t\t\t\t}\n\t\t\t\t... on ToolDeleteFailure "
      "{\n\t\t\t\t\tresult\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t\t",
      id);
}

Operation CreateOrganizationCreateOperation(const std::string& name) {
  return Operation{
      "\n\tmutation OrganizationCreate($name: String!) {\n\t\torganizationCreate(input: { name: "
      "$name }) "
      "{\n\t\t\tid\n\t\t\tname\n\t\t\tslug\n\t\t}\n\t}\n",
      nlohmann::json{{"name", name}},
      {}};
}

Operation QueryUserOperation() {
  return Operation{
      "\n\tquery Me {\n\t\tme {\n\t\t\tfullName\n\t\t\tmemberships "
      "{\n\t\t\t\trole\n\t\t\t\torganization "
      "{\n\t\t\t\t\tid\n\t\t\t\t\tname\n\t\t\t\t\tslug\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n\t",
      nullptr,
      {}};
}

Operation CreateBuildOperation(const File& zip, const std::string& app_id) {
  Operation op{
      "\n\t\tmutation BuildPush($file: Upload!, $appID: ID!) {\n\t\t\tbuildPush(file: $file, id: "
      "$appID) "
      "{\n\t\t\t\tbuildId\n\t\t\t}\n\t\t}\n\t",
      nlohmann::json{{"appID", app_id}},
      {}};
  // `$file` is declared in the document but is not among the variables above; the upload
  // registered under the same name supplies it. What is handed over is the descriptor, not the
  // content.
  op.AddUpload("file", FileUpload{zip.Name(), "application/zip", zip.Descriptor()});
  return op;
}

Operation CreateJobsByToolOperation(const std::string& id) {
  return WithId(
      "\n\t\tquery JobsByTool($id: ID!) {\n\t\t\tjobsByTool(id: $id) "
      "{\n\t\t\t\tid\n\t\t\t}\n\t\t}\n\t",
      id);
}

Operation CreateJobStopOperation(const std::string& id) {
  return WithId(
      "\n\t\tmutation JobStop($id: ID!) {\n\t\t\tjobStop(id: $id) "
      "{\n\t\t\t\tmessage\n\t\t\t}\n\t\t}\n\t",
      id);
}

// The variable key has to match the name in the document, including case: `$buildId` here,
// `$toolID` in the deploy document.
SubscriptionRequest BuildEventsSubscription(const std::string& build_id) {
  return {std::string("subscription ($buildId:ID!){buildEvents(buildId: $buildId)") +
              kBuildEventSelection + "}",
          nlohmann::json{{"buildId", build_id}}};
}

SubscriptionRequest DeployEventsSubscription(const std::string& tool_id) {
  return {std::string("subscription ($toolID:ID!){deployEvents(toolID: $toolID)") +
              kBuildEventSelection + "}",
          nlohmann::json{{"toolID", tool_id}}};
}

SubscriptionRequest LogsSubscription(const std::string& app_id) {
  return {"subscription ($appId:ID!){logs(appId: $appId){time,message}}",
          nlohmann::json{{"appId", app_id}}};
}

// ---------------------------------------------------------------------------------------------
// Records

Status DecodeJson(const json::Value& v, App& out) {
  json::ObjectReader r(v, "App");
  r.Field("id", out.id).Field("name", out.name).Field("description", out.description);
  r.Field("publicUrl", out.public_url).Field("sharedUrl", out.shared_url);
  // A null time is accepted by DecodeTime and leaves `created_at` as it was, the clock's epoch in
  // a fresh App; other non-string values fail with the field name given here.
  r.Custom("createdAt",
           [&out](const json::Value& t) { return DecodeTime(t, "App.createdAt", out.created_at); });
  return r.Finish();
}

Status DecodeJson(const json::Value& v, Organization& out) {
  json::ObjectReader r(v, "Organization");
  r.Field("id", out.id).Field("name", out.name).Field("slug", out.slug);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, OrganizationMembership& out) {
  json::ObjectReader r(v, "OrganizationMembership");
  r.Field("role", out.role).Field("organization", out.organization);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, User& out) {
  json::ObjectReader r(v, "User");
  r.Field("fullName", out.full_name).Field("memberships", out.memberships);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, ToolDeleteResult& out) {
  json::ObjectReader r(v, "ToolDeleteResult");
  r.Field("__typename", out.type_name).Field("result", out.result);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, Job& out) {
  json::ObjectReader r(v, "Job");
  r.Field("id", out.id);
  return r.Finish();
}

// ---------------------------------------------------------------------------------------------
// Operations

namespace {

/// Sends `op` and reads the answer's "data" member `field` into `out`.
template <typename T>
Status Send(const GraphQLClient& client, const Operation& op, std::string_view field, T& out) {
  // The callback writes straight into the caller's `out`, so a failure halfway through decoding
  // can leave it partly filled. SendFor hides that by returning the error in place of the value.
  return client.Execute(op, [&](const json::Value& data) {
    json::ObjectReader r(data, "response");
    r.Field(field, out);
    return r.Finish();
  });
}

template <typename T>
Result<T> SendFor(const GraphQLClient& client, const Operation& op, std::string_view field) {
  // Value-initialised, so that members the decoder leaves untouched still hold defined values.
  T out{};
  if (auto s = Send(client, op, field, out); !s) return Fail(s.error());
  return out;
}

}  // namespace

Result<App> CreateApp(const project::Tool& tool, const GraphQLClient& client) {
  // Filled by position: the values must keep the order in which Manifest declares its members. The
  // patterns at the end are the same for every app.
  project::Manifest manifest{
      tool.name,         tool.description, tool.library.key,
      tool.python,       tool.app_file,    tool.requirements_file,
      tool.library.port, tool.cover_image, std::vector<std::string>{"*venv", "venv*", ".git"}};
  // Encoding can fail, and then nothing is sent.
  auto encoded = project::ToJSON(manifest);
  if (!encoded) return Fail(encoded.error());
  return SendFor<App>(client, CreateAppCreateOperation(*encoded), "toolCreate");
}

Result<App> Query(const std::string& app_id, const GraphQLClient& client) {
  return SendFor<App>(client, QueryAppOperation(app_id), "tool");
}

Result<std::vector<App>> QueryList(const GraphQLClient& client) {
  return SendFor<std::vector<App>>(client, QueryAppListOperation(), "tools");
}

Result<App> Publish(const std::string& app_id, const GraphQLClient& client) {
  return SendFor<App>(client, CreateAppPublishOperation(app_id), "toolPublish");
}

Result<App> Unpublish(const std::string& app_id, const GraphQLClient& client) {
  return SendFor<App>(client, CreateAppUnpublishOperation(app_id), "toolUnpublish");
}

Result<ToolDeleteResult> Delete(const std::string& app_id, const GraphQLClient& client) {
  auto result = SendFor<ToolDeleteResult>(client, CreateAppDeleteOperation(app_id), "toolDelete");
  if (!result) return result;
  // ToolDeleteFailure counts as an answer, not as an error: the Result then holds a value, and the
  // caller has to look at `type_name` before reporting success.
  if (result->type_name != "ToolDeleteSuccess" && result->type_name != "ToolDeleteFailure") {
    return Fail("unexpected response from toolDelete mutation");
  }
  return result;
}

Result<Organization> CreateOrganization(const std::string& name, const GraphQLClient& client) {
  auto result =
      SendFor<Organization>(client, CreateOrganizationCreateOperation(name), "organizationCreate");
  // Compared by text, as the error comes out of the server's answer; returning the shared constant
  // lets callers recognise the refusal by identity. Other errors pass through unchanged.
  if (!result && result.error().Message() == ErrOrganizationNameInvalid.Message()) {
    return Fail(ErrOrganizationNameInvalid);
  }
  return result;
}

Result<User> QueryUser(const GraphQLClient& client) {
  return SendFor<User>(client, QueryUserOperation(), "me");
}

Result<std::string> Push(const File& zip, const std::string& app_id, const GraphQLClient& client) {
  struct BuildConfiguration {
    std::string build_id;
  } config;
  auto status = client.Execute(CreateBuildOperation(zip, app_id), [&](const json::Value& data) {
    json::ObjectReader r(data, "response");
    // `buildPush` holds an object of which one string is wanted, so a nested reader takes it out
    // in place, without a record type and DecodeJson overload of its own.
    r.Custom("buildPush", [&](const json::Value& v) {
      json::ObjectReader b(v, "BuildConfiguration");
      b.Field("buildId", config.build_id);
      return b.Finish();
    });
    return r.Finish();
  });
  if (!status) return Fail(status.error());
  return config.build_id;
}

Result<std::vector<Job>> JobsByTool(const std::string& app_id, const GraphQLClient& client) {
  return SendFor<std::vector<Job>>(client, CreateJobsByToolOperation(app_id), "jobsByTool");
}

Status JobStop(const std::string& job_id, const GraphQLClient& client) {
  // No reader is passed, so the `message` that the document selects is not decoded; the status
  // tells just whether Execute succeeded.
  return client.Execute(CreateJobStopOperation(job_id), nullptr);
}

}  // namespace qv::platform
