#include "devapi/model.h"

namespace qv::devapi {

using graphql::Value;

namespace {

Value Text(const std::string& s) { return Value::String(s); }

template <typename T>
Value Optional(const std::optional<T>& v) {
  if (!v) return Value::Null();
  if constexpr (std::is_same_v<T, std::string>) {
    return Value::String(*v);
  } else {
    return Value::Float(*v);
  }
}

Value ElementValues(const std::vector<ElementPtr>& elements) {
  std::vector<Value> items;
  items.reserve(elements.size());
  for (const auto& e : elements) items.push_back(ToValue(e));
  return Value::List(std::move(items));
}

Value ResultRecord(const std::string& result, std::string_view type) {
  return Value::Map({{"result", Text(result)}}, type);
}

}  // namespace

Value TimeValue(Time time) {
  return Value::Int(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

Value ToValue(const ElementGraphContext& context) {
  Value parent;
  if (context.Parent) {
    // Every graph parent is also an element; its own context carries the chain upwards.
    if (const auto* element = dynamic_cast<const Element*>(context.Parent.get())) parent = ToValue(*element);
  }
  return Value::Map({{"parent", std::move(parent)},
                     {"affectedBy", ElementValues(context.AffectedBy)},
                     {"affects", ElementValues(context.Affects)}},
                    "ElementGraphContext");
}

Value ToValue(const Element& element) {
  Value::Members m;
  m.reserve(7);
  m.emplace_back("id", Text(element.ID));
  m.emplace_back("name", Text(element.Name));
  m.emplace_back("label", Text(element.Label));
  m.emplace_back("graphContext", ToValue(element.GraphContext));
  if (const auto* slider = dynamic_cast<const SliderElement*>(&element)) {
    m.emplace_back("value", Value::Float(slider->Value));
    m.emplace_back("minValue", Value::Float(slider->MinValue));
    m.emplace_back("maxValue", Value::Float(slider->MaxValue));
  } else if (const auto* html = dynamic_cast<const HTMLElement*>(&element)) {
    m.emplace_back("html", Text(html->HTML));
  } else if (const auto* button = dynamic_cast<const Button*>(&element)) {
    m.emplace_back("value", Text(button->Value));
  } else if (const auto* text = dynamic_cast<const TextField*>(&element)) {
    m.emplace_back("value", Text(text->Value));
  } else if (const auto* number = dynamic_cast<const NumberField*>(&element)) {
    m.emplace_back("value", Value::Float(number->Value));
  } else if (const auto* select = dynamic_cast<const ElementSelect*>(&element)) {
    m.emplace_back("selectedOption", ToValue(select->SelectedOption));
  }
  return Value::Map(std::move(m), element.TypeName());
}

Value ToValue(const ElementPtr& element) { return element ? ToValue(*element) : Value::Null(); }

Value ToValue(const ToolSession& session) {
  return Value::Map({{"id", Text(session.ID)},
                     {"name", Text(session.Name)},
                     {"allElements", ElementValues(session.AllElements)},
                     {"isActive", Value::Boolean(session.IsActive)},
                     {"clientID", Text(session.ClientID)},
                     {"title", Text(session.Title)}},
                    "ToolSession");
}

Value ToValue(const ToolSessionEvent& event) {
  return std::visit(
      [](const auto& e) -> Value {
        using T = std::decay_t<decltype(e)>;
        std::string_view type;
        if constexpr (std::is_same_v<T, ToolSessionElementAdded>) type = "ToolSessionElementAdded";
        if constexpr (std::is_same_v<T, ToolSessionElementRemoved>) type = "ToolSessionElementRemoved";
        if constexpr (std::is_same_v<T, ToolSessionElementUpdated>) type = "ToolSessionElementUpdated";
        if constexpr (std::is_same_v<T, ToolSessionActionTriggered>) type = "ToolSessionActionTriggered";
        return Value::Map({{"element", e.Element ? ToValue(*e.Element) : Value::Null()}}, type);
      },
      event);
}

Value ToValue(const Organization& organization) {
  return Value::Map({{"id", Text(organization.ID)},
                     {"name", Text(organization.Name)},
                     {"slug", Text(organization.Slug)}},
                    "Organization");
}

Value ToValue(const OrganizationRenameResult& result) {
  if (const auto* o = std::get_if<Organization>(&result)) return ToValue(*o);
  if (const auto* n = std::get_if<OrganizationNotFound>(&result)) {
    return Value::Map({{"id", Text(n->ID)}}, "OrganizationNotFound");
  }
  return ResultRecord(std::get<OrganizationRenameFailure>(result).Result, "OrganizationRenameFailure");
}

Value ToValue(const User& user) {
  std::vector<Value> memberships;
  for (const auto& m : user.Memberships) {
    memberships.push_back(Value::Map(
        {{"organization", ToValue(m.Organization)}, {"role", Value::Enum(m.Role)}},
        "OrganizationMembership"));
  }
  return Value::Map({{"fullName", Text(user.FullName)}, {"memberships", Value::List(std::move(memberships))}},
                    "User");
}

Value ToValue(const Tool& tool, std::string_view type_name) {
  return Value::Map({{"id", Text(tool.ID)},
                     {"name", Text(tool.Name)},
                     {"description", Optional(tool.Description)},
                     {"user", ToValue(tool.User)},
                     {"publicUrl", Optional(tool.PublicUrl)},
                     {"sharedUrl", Optional(tool.SharedUrl)},
                     {"createdAt", TimeValue(tool.CreatedAt)}},
                    type_name);
}

Value ToValue(const PublicTool& tool) {
  return Value::Map({{"developer", ToValue(tool.Developer)},
                     {"name", Text(tool.Name)},
                     {"description", Optional(tool.Description)},
                     {"pictureUrl", Optional(tool.PictureUrl)},
                     {"publicUrl", Text(tool.PublicUrl)}},
                    "PublicTool");
}

Value ToValue(const ToolDeleteResult& result) {
  if (const auto* s = std::get_if<ToolDeleteSuccess>(&result)) return ResultRecord(s->Result, "ToolDeleteSuccess");
  return ResultRecord(std::get<ToolDeleteFailure>(result).Result, "ToolDeleteFailure");
}

Value ToValue(const AppDeploy& deploy) {
  return Value::Map({{"app", ToValue(deploy.App, "App")}, {"buildId", Text(deploy.BuildID)}}, "AppDeploy");
}

Value ToValue(const Job& job) {
  return Value::Map({{"id", Text(job.ID)},
                     {"status", Optional(job.Status)},
                     {"proxyUrl", Optional(job.ProxyUrl)},
                     {"user", ToValue(job.User)},
                     {"createdAt", TimeValue(job.CreatedAt)}},
                    "Job");
}

Value ToValue(const StopJobPayload& payload) {
  return Value::Map({{"message", Text(payload.Message)}}, "StopJobPayload");
}

Value ToValue(const BuildConfiguration& configuration) {
  return Value::Map({{"buildId", Text(configuration.BuildID)}}, "buildConfiguration");
}

Value ToValue(const BuildEvent& event) {
  if (const auto* s = std::get_if<BuildEventSuccess>(&event)) return ResultRecord(s->Result, "BuildEventSuccess");
  if (const auto* f = std::get_if<BuildEventFailure>(&event)) return ResultRecord(f->Result, "BuildEventFailure");
  return ResultRecord(std::get<BuildEventInfo>(event).Result, "BuildEventInfo");
}

Value ToValue(const LogMessage& message) {
  return Value::Map({{"time", TimeValue(message.Time)}, {"message", Text(message.Message)}}, "LogMessage");
}

}  // namespace qv::devapi
