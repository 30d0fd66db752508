#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "graphql/execution/value.h"

/// The API's object records, one field per schema field, and their conversion into the values
/// the GraphQL engine completes.
namespace qv::devapi {

struct Element;
using ElementPtr = std::shared_ptr<const Element>;

/// Where an element stands: its graph parent (a Container, ElementList or ElementSelect, whose
/// own context carries the chain upwards) and the elements it affects and is affected by.
struct ElementGraphContext {
  ElementPtr parent;
  // These pointers own too: elements that list each other here would keep one another alive for
  // good.
  std::vector<ElementPtr> affected_by;
  std::vector<ElementPtr> affects;
};

// The fields of each concrete element type beyond the `Element` interface's.
struct Container {};
struct SliderElement {
  double value = 0;
  double min_value = 0;
  double max_value = 0;
};
struct HTMLElement {
  std::string html;
};
struct Button {
  std::string value;
};
struct TextField {
  std::string value;
};
struct NumberField {
  double value = 0;
};
struct ElementList {};
struct ElementSelect {
  ElementPtr selected_option;
};
/// A closed set, as the session's element changes are: one alternative per schema type.
using ElementFields = std::variant<Container, SliderElement, HTMLElement, Button, TextField,
                                   NumberField, ElementList, ElementSelect>;

/// An `Element` record: the interface's fields and those of its concrete type.
struct Element {
  std::string id;
  std::string name;
  std::string label;
  ElementGraphContext graph_context;
  ElementFields fields;

  /// The concrete schema type, named by the alternative `fields` holds.
  std::string_view TypeName() const;
};

struct ToolSession {
  std::string id;
  std::string name;
  std::vector<ElementPtr> all_elements;
  bool is_active = false;
  // Belongs to one answer and not to the session: ToolSessionFromDomain makes a new one each time.
  std::string client_id;
  std::string title;
};

struct ToolSessionElementAdded {
  ElementPtr element;
};
struct ToolSessionElementRemoved {
  ElementPtr element;
};
struct ToolSessionElementUpdated {
  ElementPtr element;
};
struct ToolSessionActionTriggered {
  ElementPtr element;  // a Button
};
using ToolSessionEvent = std::variant<ToolSessionElementAdded, ToolSessionElementRemoved,
                                      ToolSessionElementUpdated, ToolSessionActionTriggered>;

// --- Accounts, tools, jobs, builds, logs ---

struct Organization {
  std::string id;
  std::string name;
  std::string slug;
};

// Carries the ID back, so a client can see which one was not found.
struct OrganizationNotFound {
  std::string id;
};

struct OrganizationRenameFailure {
  std::string result;
};

using OrganizationRenameResult =
    std::variant<Organization, OrganizationNotFound, OrganizationRenameFailure>;

// Holds a copy of the organization, so a User stays valid without any other record.
struct OrganizationMembership {
  devapi::Organization organization;
  std::string role;  // a valid `Role` value
};

struct User {
  std::string full_name;
  std::vector<OrganizationMembership> memberships;
};

using Time = std::chrono::system_clock::time_point;

struct Tool {
  std::string id;
  std::string name;
  // Here and in the records below, an empty optional is sent as null, while a plain string is
  // always sent as text.
  std::optional<std::string> description;
  devapi::User user;
  std::optional<std::string> public_url;
  std::optional<std::string> shared_url;
  Time created_at;
};

/// Same fields as Tool; the platform answers deployments with it.
struct App : Tool {};

struct PublicTool {
  User developer;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> picture_url;
  std::string public_url;
};

struct ToolDeleteSuccess {
  std::string result;
};
struct ToolDeleteFailure {
  std::string result;
};
using ToolDeleteResult = std::variant<ToolDeleteSuccess, ToolDeleteFailure>;

struct AppDeploy {
  // Converted through its Tool base, so the type name has to be given by hand there.
  devapi::App app;
  std::string build_id;
};

struct Job {
  std::string id;
  std::optional<std::string> status;
  std::optional<std::string> proxy_url;
  devapi::User user;
  Time created_at;
};

struct StopJobPayload {
  std::string message;
};

struct BuildConfiguration {
  std::string build_id;
};

// The three build records differ only in type, which becomes the tag of the value sent. Merging
// them would lose the outcome.
struct BuildEventSuccess {
  std::string result;
};
struct BuildEventFailure {
  std::string result;
};
struct BuildEventInfo {
  std::string result;
};
using BuildEvent = std::variant<BuildEventSuccess, BuildEventFailure, BuildEventInfo>;

struct LogMessage {
  devapi::Time time;
  std::string message;
};

// --- Input records ---

struct ElementInput {
  // The members are filled with designated initializers, which must follow the order of
  // declaration, so moving one here breaks that code.
  std::string element_id;
  // For this and the three below, empty means left out or null, while "" or 0 is a value that was
  // really given.
  std::optional<std::string> text_value;
  std::optional<double> number_value;
  std::optional<std::string> html_value;
  std::optional<double> slider_value;
};

struct ElementSelectInput {
  // Filled by position from two strings, so changing the order of the members would swap the IDs
  // without a compile error.
  std::string select_element_id;
  std::string selected_option_id;
};

struct ListElementInput {
  std::string list_element_id;
};

struct NewOrganization {
  std::string name;
};

struct NewTool {
  // Also filled by position, user ID first and then the manifest.
  std::string user_id;
  std::string manifest;
};

// --- Enumerations ---

/// An enumeration value kept as its text; `kValues` lists the schema's values in order.
template <typename Derived>
class EnumText {
 public:
  // Holds the empty text, which is in none of the lists below, so a default-built value is not
  // valid.
  EnumText() = default;
  // Stores any text without checking it. Code that needs a listed value calls IsValid or goes
  // through UnmarshalGQL.
  explicit EnumText(std::string value) : value_(std::move(value)) {}

  // Compares exactly, with case: "ADMIN" is a Role, "admin" is not.
  bool IsValid() const {
    for (std::string_view v : Derived::kValues) {
      if (v == value_) return true;
    }
    return false;
  }
  const std::string& String() const { return value_; }
  /// The value as a quoted JSON text.
  std::string MarshalGQL() const { return nlohmann::json(value_).dump(); }
  /// Accepts only a text naming one of the values.
  static Result<Derived> UnmarshalGQL(const nlohmann::ordered_json& v) {
    // Tested first because get<std::string> throws on any other JSON type.
    if (!v.is_string()) return Fail("enums must be strings");
    // Needs the text constructor in the derived class, which is why each one inherits the
    // constructors of EnumText. For a Role, "OWNER" ends in "OWNER is not a valid Role".
    Derived out(v.get<std::string>());
    if (!out.IsValid())
      return Fail(fmt::format("{} is not a valid {}", out.String(), Derived::kName));
    return out;
  }
  // Compares the texts only, so two values outside the list are equal when their texts are.
  bool operator==(const EnumText&) const = default;

 private:
  std::string value_;
};

// Passes itself to the base, which reads kName and kValues from it. A separate type from Role, so
// the two cannot be mixed up although both list "ADMIN" and "USER".
class AuthRole : public EnumText<AuthRole> {
 public:
  using EnumText::EnumText;
  static constexpr std::string_view kName = "AuthRole";
  static constexpr std::string_view kValues[] = {"AUTHENTICATED", "ADMIN", "USER"};
};

class Role : public EnumText<Role> {
 public:
  using EnumText::EnumText;
  static constexpr std::string_view kName = "Role";
  static constexpr std::string_view kValues[] = {"ADMIN", "USER"};
};

class ToolHashType : public EnumText<ToolHashType> {
 public:
  using EnumText::EnumText;
  static constexpr std::string_view kName = "ToolHashType";
  // Lower case, unlike the two role lists, and matched exactly: "PUBLIC" is not valid.
  static constexpr std::string_view kValues[] = {"public", "shared"};
};

// --- Engine values ---
// Records become maps named by their schema type, which the engine's default field resolution
// reads by field name; elements stay records, read by the resolvers BindElementFields
// registers. Absent optionals and null pointers become null.

graphql::Value ToValue(const ElementPtr& element);
graphql::Value ToValue(const ElementGraphContext& context);
graphql::Value ToValue(const ToolSession& session);
graphql::Value ToValue(const ToolSessionEvent& event);
graphql::Value ToValue(const Organization& organization);
graphql::Value ToValue(const OrganizationRenameResult& result);
graphql::Value ToValue(const User& user);
graphql::Value ToValue(const Tool& tool, std::string_view type_name = "Tool");
graphql::Value ToValue(const PublicTool& tool);
graphql::Value ToValue(const ToolDeleteResult& result);
graphql::Value ToValue(const AppDeploy& deploy);
graphql::Value ToValue(const Job& job);
graphql::Value ToValue(const StopJobPayload& payload);
graphql::Value ToValue(const BuildConfiguration& configuration);
graphql::Value ToValue(const BuildEvent& event);
graphql::Value ToValue(const LogMessage& message);
/// A point in time as the engine's Time scalar takes it.
graphql::Value TimeValue(Time time);

}  // namespace qv::devapi
