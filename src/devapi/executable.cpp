#include "devapi/executable.h"

#include <fmt/format.h>

#include "common/json_string.h"
#include "common/rfc3339.h"
#include "devapi/schema.h"
#include "http/multipart.h"

namespace qv::devapi {

namespace {

using graphql::ResolveInfo;
using graphql::Value;

// Shared by the field and the operation form of the directive, so that both fail with the same
// text.
constexpr const char* kClientNotImplemented = "directive client is not implemented";

// Gives a reference in both cases, so callers need no null check. The fallback object is one per
// thread: a reference to it must not be kept past the next call of Ctx on that thread, which
// overwrites it.
RequestContext& Ctx(const ResolveInfo& info) {
  if (auto* c = info.context.As<RequestContext>()) return *c;
  // Requests that bypass the service (engine tests) carry no request layers: no caller.
  thread_local RequestContext bare;
  // Cleared on each use, so that nothing set by an earlier call on this thread leaks into this
  // one. Only stop is carried over from the engine's context.
  bare = RequestContext{};
  bare.stop = info.context.stop;
  return bare;
}

// A missing pointer and a null both become the empty string, so the result cannot be told apart
// from a given "". Members where that difference matters are read with OptionalText instead.
std::string Text(const Value* v) {
  return v && !v->IsNull() ? std::string(v->AsString()) : std::string();
}
std::string Arg(const ResolveInfo& info, std::string_view name) { return Text(info.Arg(name)); }

// Keeps the difference that Text drops: an absent or null member gives nullopt, while a given ""
// gives an engaged, empty string.
std::optional<std::string> OptionalText(const Value& map, std::string_view name) {
  const Value* v = map.Member(name);
  if (!v || v->IsNull()) return std::nullopt;
  return std::string(v->AsString());
}

// The same rule for numbers: a given 0 is engaged and so stays distinct from a member that was
// left out.
std::optional<double> OptionalFloat(const Value& map, std::string_view name) {
  const Value* v = map.Member(name);
  if (!v || v->IsNull()) return std::nullopt;
  return v->AsFloat();
}

// An absent argument throws, because a plain reference return has no room for an Error. For the
// argument "file" the text is "missing upload file".
const http::Upload& UploadArg(const ResolveInfo& info, std::string_view name) {
  const Value* v = info.Arg(name);
  if (!v) throw Panic(fmt::format("missing upload {}", name));
  return v->As<http::Upload>();
}

// Converts the items in order. An empty vector gives an empty list, not null.
template <typename T>
Value ToValues(const std::vector<T>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(ToValue(item));
  return Value::List(std::move(out));
}

template <typename T>
Result<Value> Answer(Result<T> result) {
  if (!result) return std::unexpected(result.error());
  if constexpr (requires { ToValues(*result); }) {
    return ToValues(*result);
  } else {
    return ToValue(*result);
  }
}

#define QV_TRY(expr) \
  if (auto s = (expr); !s) return std::unexpected(s.error())

// The fields of the element types, read from the element's record (model.cpp keeps elements as
// records). The record lives as long as its value, which outlives its fields' completion, so
// texts are lent rather than copied. The engine picks the type by the record's own TypeName, so
// the record holds the alternative that names it.
template <typename T, typename Read>
Status Bind(graphql::Executor& ex, std::string_view type, std::string_view name, Read read) {
  return ex.Resolve(type, name, [read](const ResolveInfo& i) -> Result<Value> {
    return read(std::get<T>(i.parent.As<Element>().fields));
  });
}

Status BindInterfaceFields(graphql::Executor& ex, std::string_view type) {
  auto bind = [&](std::string_view name, auto read) {
    return ex.Resolve(type, name, [read](const ResolveInfo& i) -> Result<Value> {
      return read(i.parent.As<Element>());
    });
  };
  QV_TRY(bind("id", [](const Element& e) { return Value::StringView(e.id); }));
  QV_TRY(bind("name", [](const Element& e) { return Value::StringView(e.name); }));
  QV_TRY(bind("label", [](const Element& e) { return Value::StringView(e.label); }));
  return bind("graphContext", [](const Element& e) { return ToValue(e.graph_context); });
}

Status BindElementFields(graphql::Executor& ex) {
  for (std::string_view type : {"Container", "SliderElement", "HTMLElement", "Button", "TextField",
                                "NumberField", "ElementList", "ElementSelect"}) {
    QV_TRY(BindInterfaceFields(ex, type));
  }
  QV_TRY(Bind<SliderElement>(ex, "SliderElement", "value",
                             [](const SliderElement& e) { return Value::Float(e.value); }));
  QV_TRY(Bind<SliderElement>(ex, "SliderElement", "minValue",
                             [](const SliderElement& e) { return Value::Float(e.min_value); }));
  QV_TRY(Bind<SliderElement>(ex, "SliderElement", "maxValue",
                             [](const SliderElement& e) { return Value::Float(e.max_value); }));
  QV_TRY(Bind<HTMLElement>(ex, "HTMLElement", "html",
                           [](const HTMLElement& e) { return Value::StringView(e.html); }));
  QV_TRY(Bind<Button>(ex, "Button", "value",
                      [](const Button& e) { return Value::StringView(e.value); }));
  QV_TRY(Bind<TextField>(ex, "TextField", "value",
                         [](const TextField& e) { return Value::StringView(e.value); }));
  QV_TRY(Bind<NumberField>(ex, "NumberField", "value",
                           [](const NumberField& e) { return Value::Float(e.value); }));
  QV_TRY(Bind<ElementSelect>(ex, "ElementSelect", "selectedOption",
                             [](const ElementSelect& e) { return ToValue(e.selected_option); }));
  return {};
}

// The API's own scalars. Files arrive through the multipart request's map, never as JSON values;
// times are Int nanoseconds since the epoch (TimeValue), written as RFC 3339 text in UTC.
Status BindScalars(graphql::Executor& ex) {
  QV_TRY(ex.Scalar("Upload", graphql::ScalarHooks{
                                 .serialize = [](const Value&, std::string&) -> Status {
                                   return std::unexpected(Error("Upload is an input-only scalar"));
                                 },
                                 .parse = [](const nlohmann::ordered_json& v) -> Result<Value> {
                                   return std::unexpected(
                                       Error(fmt::format("{} is not an Upload", v.type_name())));
                                 },
                                 .parse_literal = [](const graphql::ast::Value&) -> Result<Value> {
                                   return std::unexpected(
                                       Error("an Upload cannot be written in the document"));
                                 },
                             }));
  return ex.Scalar("Time", graphql::ScalarHooks{
                               .serialize = [](const Value& v, std::string& out) -> Status {
                                 if (v.kind() != Value::Kind::kInt)
                                   return Fail("time values must be nanoseconds since the epoch");
                                 json::AppendString(out, FormatRFC3339(std::chrono::sys_time(
                                                             std::chrono::nanoseconds(v.AsInt()))));
                                 return {};
                               },
                           });
}

Status BindQueries(graphql::Executor& ex, Resolver* r) {
  QV_TRY(ex.Resolve("Query", "toolSession", [r](const ResolveInfo& i) {
    return Answer(r->Query().ToolSession(Ctx(i), Arg(i, "id")));
  }));
  QV_TRY(ex.Resolve("Query", "me",
                    [r](const ResolveInfo& i) { return Answer(r->Query().Me(Ctx(i))); }));
  QV_TRY(ex.Resolve("Query", "publicTools",
                    [r](const ResolveInfo& i) { return Answer(r->Query().PublicTools(Ctx(i))); }));
  QV_TRY(ex.Resolve("Query", "tool", [r](const ResolveInfo& i) {
    return Answer(r->Query().Tool(Ctx(i), Arg(i, "id")));
  }));
  QV_TRY(ex.Resolve("Query", "tools",
                    [r](const ResolveInfo& i) { return Answer(r->Query().Tools(Ctx(i))); }));
  QV_TRY(ex.Resolve("Query", "job", [r](const ResolveInfo& i) {
    return Answer(r->Query().Job(Ctx(i), Arg(i, "id")));
  }));
  QV_TRY(ex.Resolve("Query", "jobsByTool", [r](const ResolveInfo& i) {
    return Answer(r->Query().JobsByTool(Ctx(i), Arg(i, "id")));
  }));
  QV_TRY(ex.Resolve("Query", "jobs",
                    [r](const ResolveInfo& i) { return Answer(r->Query().Jobs(Ctx(i))); }));

  return {};
}

Status BindSessionMutations(graphql::Executor& ex, Resolver* r) {
  QV_TRY(ex.Resolve("Mutation", "toolSessionCreate", [r](const ResolveInfo& i) {
    return Answer(r->Mutation().ToolSessionCreate(Ctx(i)));
  }));
  QV_TRY(ex.Resolve("Mutation", "elementUpdate", [r](const ResolveInfo& i) {
    const Value& in = *i.Arg("element");
    ElementInput element{.element_id = Text(in.Member("elementID")),
                         .text_value = OptionalText(in, "textValue"),
                         .number_value = OptionalFloat(in, "numberValue"),
                         .html_value = OptionalText(in, "htmlValue"),
                         .slider_value = OptionalFloat(in, "sliderValue")};
    return Answer(
        r->Mutation().ElementUpdate(Ctx(i), Arg(i, "toolSessionId"), Arg(i, "clientId"), element));
  }));
  QV_TRY(ex.Resolve("Mutation", "elementTrigger", [r](const ResolveInfo& i) {
    return Answer(r->Mutation().ElementTrigger(Ctx(i), Arg(i, "toolSessionId"), Arg(i, "clientId"),
                                               Arg(i, "actionElementId")));
  }));
  QV_TRY(ex.Resolve("Mutation", "elementSelectionUpdate", [r](const ResolveInfo& i) {
    const Value& in = *i.Arg("elementSelection");
    ElementSelectInput selection{Text(in.Member("selectElementID")),
                                 Text(in.Member("selectedOptionID"))};
    return Answer(r->Mutation().ElementSelectionUpdate(Ctx(i), Arg(i, "clientId"), selection));
  }));
  QV_TRY(ex.Resolve("Mutation", "listElementAdd", [r](const ResolveInfo& i) {
    std::optional<ListElementInput> list;
    if (const Value* in = i.Arg("listElement"); in && !in->IsNull())
      list = ListElementInput{Text(in->Member("listElementID"))};
    return Answer(r->Mutation().ListElementAdd(Ctx(i), Arg(i, "clientId"), list));
  }));
  QV_TRY(ex.Resolve("Mutation", "listElementRemove", [r](const ResolveInfo& i) {
    return Answer(
        r->Mutation().ListElementRemove(Ctx(i), Arg(i, "clientId"), Arg(i, "listItemID")));
  }));

  return {};
}

// Account, tool, job and build mutations.
Status BindPlatformMutations(graphql::Executor& ex, Resolver* r) {
  QV_TRY(ex.Resolve("Mutation", "organizationCreate", [r](const ResolveInfo& i) {
    NewOrganization input{Text(i.Arg("input")->Member("name"))};
    return Answer(r->Mutation().OrganizationCreate(Ctx(i), input));
  }));
  QV_TRY(ex.Resolve("Mutation", "organizationRename", [r](const ResolveInfo& i) {
    return Answer(r->Mutation().OrganizationRename(Ctx(i), Arg(i, "id"), Arg(i, "name")));
  }));
  QV_TRY(ex.Resolve("Mutation", "toolCreate", [r](const ResolveInfo& i) {
    const Value& in = *i.Arg("input");
    NewTool input{Text(in.Member("userId")), Text(in.Member("manifest"))};
    return Answer(r->Mutation().ToolCreate(Ctx(i), input));
  }));
  QV_TRY(ex.Resolve("Mutation", "toolPublish", [r](const ResolveInfo& i) {
    return Answer(r->Mutation().ToolPublish(Ctx(i), Arg(i, "id")));
  }));
  QV_TRY(ex.Resolve("Mutation", "toolUnpublish", [r](const ResolveInfo& i) {
    return Answer(r->Mutation().ToolUnpublish(Ctx(i), Arg(i, "id")));
  }));
  QV_TRY(ex.Resolve("Mutation", "toolDelete", [r](const ResolveInfo& i) {
    return Answer(r->Mutation().ToolDelete(Ctx(i), Arg(i, "id")));
  }));
  QV_TRY(ex.Resolve("Mutation", "organizationAppDeploy", [r](const ResolveInfo& i) {
    return Answer(r->Mutation().OrganizationAppDeploy(
        Ctx(i), Arg(i, "appId"), Arg(i, "organizationSlug"), UploadArg(i, "appArchive")));
  }));
  QV_TRY(ex.Resolve("Mutation", "jobStart", [r](const ResolveInfo& i) {
    ToolHashType type(Arg(i, "hashType"));
    return Answer(r->Mutation().JobStart(Ctx(i), Arg(i, "toolHash"), type));
  }));
  QV_TRY(ex.Resolve("Mutation", "jobStop", [r](const ResolveInfo& i) {
    return Answer(r->Mutation().JobStop(Ctx(i), Arg(i, "id")));
  }));
  QV_TRY(ex.Resolve("Mutation", "buildPush", [r](const ResolveInfo& i) {
    return Answer(r->Mutation().BuildPush(Ctx(i), UploadArg(i, "file"), Arg(i, "id")));
  }));

  return {};
}

Status BindSubscriptions(graphql::Executor& ex, Resolver* r) {
  QV_TRY(ex.Subscribe("toolSessionEvent", [r](const ResolveInfo& i) {
    return r->Subscription().ToolSessionEvent(Ctx(i), Arg(i, "toolSessionId"), Arg(i, "clientId"));
  }));
  QV_TRY(ex.Subscribe("buildEvents", [r](const ResolveInfo& i) {
    return r->Subscription().BuildEvents(Ctx(i), Arg(i, "buildId"));
  }));
  QV_TRY(ex.Subscribe("deployEvents", [r](const ResolveInfo& i) {
    return r->Subscription().DeployEvents(Ctx(i), Arg(i, "toolID"));
  }));
  QV_TRY(ex.Subscribe("logs", [r](const ResolveInfo& i) {
    return r->Subscription().Logs(Ctx(i), Arg(i, "appId"));
  }));

  return {};
}

void BindDirectives(graphql::Executor& ex, const ExecutableOptions& options) {
  if (options.with_has_role) {
    ex.Directive(
        "hasRole",
        graphql::FieldDirective([](const ResolveInfo& i, const Value& args,
                                   const std::function<Result<Value>()>& next) -> Result<Value> {
          const Value* role = args.Member("role");
          auto required =
              AuthRole::UnmarshalGQL(role ? nlohmann::ordered_json(std::string(role->AsString()))
                                          : nlohmann::ordered_json());
          if (!required) return std::unexpected(required.error());
          return HasRole(Ctx(i), i.parent, next, *required);
        }));
  } else {
    ex.Directive(
        "hasRole",
        graphql::FieldDirective([](const ResolveInfo&, const Value&,
                                   const std::function<Result<Value>()>&) -> Result<Value> {
          return std::unexpected(Error("directive hasRole is not implemented"));
        }));
  }
  ex.Directive("client",
               graphql::FieldDirective([](const ResolveInfo&, const Value&,
                                          const std::function<Result<Value>()>&) -> Result<Value> {
                 return std::unexpected(Error(kClientNotImplemented));
               }));
  ex.Directive("client", graphql::OperationDirective([](graphql::Context&, const Value&) -> Status {
                 return std::unexpected(Error(kClientNotImplemented));
               }));
}

}  // namespace

Result<std::shared_ptr<graphql::Executor>> NewExecutableSchema(Resolver& root,
                                                               ExecutableOptions options) {
  auto schema = LoadSchema();
  if (!schema) return std::unexpected(schema.error());
  auto ex = std::make_shared<graphql::Executor>(*schema);
  QV_TRY(BindElementFields(*ex));
  QV_TRY(BindQueries(*ex, &root));
  QV_TRY(BindSessionMutations(*ex, &root));
  QV_TRY(BindPlatformMutations(*ex, &root));
  QV_TRY(BindSubscriptions(*ex, &root));
  BindDirectives(*ex, options);
  QV_TRY(BindScalars(*ex));
  return ex;
}

}  // namespace qv::devapi
