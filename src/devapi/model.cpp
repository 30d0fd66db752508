#include "devapi/model.h"

namespace qv::devapi {

using graphql::Value;

namespace {

Value Text(const std::string& s) { return Value::String(s); }

// An empty optional becomes null, not "" or 0. Any type other than std::string goes through
// Value::Float, so it has to be a number.
template <typename T>
Value Optional(const std::optional<T>& v) {
  if (!v) return Value::Null();
  if constexpr (std::is_same_v<T, std::string>) {
    return Value::String(*v);
  } else {
    return Value::Float(*v);
  }
}

// A null pointer in the vector becomes a null item, so positions and length are kept.
Value ElementValues(const std::vector<ElementPtr>& elements) {
  std::vector<Value> items;
  items.reserve(elements.size());
  for (const auto& e : elements) items.push_back(ToValue(e));
  return Value::List(std::move(items));
}

// For the records whose only member is result; the type tag is then the one thing that tells them
// apart.
Value ResultRecord(const std::string& result, std::string_view type) {
  return Value::Map({{"result", Text(result)}}, type);
}

}  // namespace

// Nanoseconds since the clock's epoch: one second after it gives 1000000000. A signed 64-bit count
// reaches about 292 years either way.
Value TimeValue(Time time) {
  return Value::Int(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

std::string_view Element::TypeName() const {
  // In the order of ElementFields' alternatives.
  static constexpr std::string_view kNames[] = {"Container",   "SliderElement", "HTMLElement",
                                                "Button",      "TextField",     "NumberField",
                                                "ElementList", "ElementSelect"};
  static_assert(std::size(kNames) == std::variant_size_v<ElementFields>);
  return kNames[fields.index()];
}

Value ToValue(const ElementGraphContext& context) {
  return Value::Map({{"parent", ToValue(context.parent)},
                     {"affectedBy", ElementValues(context.affected_by)},
                     {"affects", ElementValues(context.affects)}},
                    "ElementGraphContext");
}

// The record itself, not a copy of its fields: its resolvers (executable.cpp) lend its texts,
// so a long list of elements costs one small value each beside the answer.
Value ToValue(const ElementPtr& element) {
  return element ? Value::Object<Element>(element, element->TypeName()) : Value::Null();
}

Value ToValue(const ToolSession& session) {
  return Value::Map({{"id", Text(session.id)},
                     {"name", Text(session.name)},
                     {"allElements", ElementValues(session.all_elements)},
                     {"isActive", Value::Boolean(session.is_active)},
                     {"clientID", Text(session.client_id)},
                     {"title", Text(session.title)}},
                    "ToolSession");
}

Value ToValue(const ToolSessionEvent& event) {
  return std::visit(
      [](const auto& e) -> Value {
        using T = std::decay_t<decltype(e)>;
        std::string_view type;
        if constexpr (std::is_same_v<T, ToolSessionElementAdded>) type = "ToolSessionElementAdded";
        if constexpr (std::is_same_v<T, ToolSessionElementRemoved>)
          type = "ToolSessionElementRemoved";
        if constexpr (std::is_same_v<T, ToolSessionElementUpdated>)
          type = "ToolSessionElementUpdated";
        if constexpr (std::is_same_v<T, ToolSessionActionTriggered>)
          type = "ToolSessionActionTriggered";
        return Value::Map({{"element", ToValue(e.element)}}, type);
      },
      event);
}

Value ToValue(const Organization& organization) {
  return Value::Map({{"id", Text(organization.id)},
                     {"name", Text(organization.name)},
                     {"slug", Text(organization.slug)}},
                    "Organization");
}

// The last alternative is taken with std::get, so one added to the variant later would compile and
// then throw std::bad_variant_access here. The same holds for the other result and build unions
// below.
Value ToValue(const OrganizationRenameResult& result) {
  if (const auto* o = std::get_if<Organization>(&result)) return ToValue(*o);
  if (const auto* n = std::get_if<OrganizationNotFound>(&result)) {
    return Value::Map({{"id", Text(n->id)}}, "OrganizationNotFound");
  }
  return ResultRecord(std::get<OrganizationRenameFailure>(result).result,
                      "OrganizationRenameFailure");
}

Value ToValue(const User& user) {
  std::vector<Value> memberships;
  for (const auto& m : user.memberships) {
    // The role goes out as an enum value, not as a string. A user without memberships gets an
    // empty list.
    memberships.push_back(
        Value::Map({{"organization", ToValue(m.organization)}, {"role", Value::Enum(m.role)}},
                   "OrganizationMembership"));
  }
  return Value::Map(
      {{"fullName", Text(user.full_name)}, {"memberships", Value::List(std::move(memberships))}},
      "User");
}

// The tag is a parameter because App has the same members and shares this conversion.
Value ToValue(const Tool& tool, std::string_view type_name) {
  return Value::Map({{"id", Text(tool.id)},
                     {"name", Text(tool.name)},
                     {"description", Optional(tool.description)},
                     {"user", ToValue(tool.user)},
                     {"publicUrl", Optional(tool.public_url)},
                     {"sharedUrl", Optional(tool.shared_url)},
                     {"createdAt", TimeValue(tool.created_at)}},
                    type_name);
}

Value ToValue(const PublicTool& tool) {
  // publicUrl is a plain string here, so unlike in Tool it is not turned into null.
  return Value::Map({{"developer", ToValue(tool.developer)},
                     {"name", Text(tool.name)},
                     {"description", Optional(tool.description)},
                     {"pictureUrl", Optional(tool.picture_url)},
                     {"publicUrl", Text(tool.public_url)}},
                    "PublicTool");
}

Value ToValue(const ToolDeleteResult& result) {
  if (const auto* s = std::get_if<ToolDeleteSuccess>(&result))
    return ResultRecord(s->result, "ToolDeleteSuccess");
  return ResultRecord(std::get<ToolDeleteFailure>(result).result, "ToolDeleteFailure");
}

Value ToValue(const AppDeploy& deploy) {
  // The app is passed as its Tool base, which carries no type of its own. Without the explicit
  // "App" the default tag "Tool" would be used.
  return Value::Map({{"app", ToValue(deploy.app, "App")}, {"buildId", Text(deploy.build_id)}},
                    "AppDeploy");
}

// An absent status or proxyUrl is sent as null, so a reader can tell it from an empty text.
Value ToValue(const Job& job) {
  return Value::Map({{"id", Text(job.id)},
                     {"status", Optional(job.status)},
                     {"proxyUrl", Optional(job.proxy_url)},
                     {"user", ToValue(job.user)},
                     {"createdAt", TimeValue(job.created_at)}},
                    "Job");
}

Value ToValue(const StopJobPayload& payload) {
  return Value::Map({{"message", Text(payload.message)}}, "StopJobPayload");
}

Value ToValue(const BuildConfiguration& configuration) {
  // The tag starts with a lower-case b, unlike the struct. Nothing links the two at compile time,
  // so renaming one leaves the other as it is.
  return Value::Map({{"buildId", Text(configuration.build_id)}}, "buildConfiguration");
}

// All three alternatives carry the same single member, so the tag is what tells a client how the
// build stands.
Value ToValue(const BuildEvent& event) {
  if (const auto* s = std::get_if<BuildEventSuccess>(&event))
    return ResultRecord(s->result, "BuildEventSuccess");
  if (const auto* f = std::get_if<BuildEventFailure>(&event))
    return ResultRecord(f->result, "BuildEventFailure");
  return ResultRecord(std::get<BuildEventInfo>(event).result, "BuildEventInfo");
}

Value ToValue(const LogMessage& message) {
  return Value::Map({{"time", TimeValue(message.time)}, {"message", Text(message.message)}},
                    "LogMessage");
}

}  // namespace qv::devapi
