#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "graphql/execution/value.h"

/// The API's object records, one field per schema field, and their conversion into the values
/// the GraphQL engine completes.
namespace qv::devapi {

class Element;
using ElementPtr = std::shared_ptr<const Element>;

/// An element that other elements are nested in (Container, ElementList, ElementSelect).
class ElementGraphParent {
 public:
  virtual ~ElementGraphParent() = default;
  virtual const std::string& GetID() const = 0;
  /// The concrete schema type.
  virtual std::string_view TypeName() const = 0;
};
using ElementGraphParentPtr = std::shared_ptr<const ElementGraphParent>;

struct ElementGraphContext {
  ElementGraphParentPtr Parent;
  std::vector<ElementPtr> AffectedBy;
  std::vector<ElementPtr> Affects;
};

/// The `Element` interface; each concrete record knows its schema type.
class Element {
 public:
  virtual ~Element() = default;
  virtual std::string_view TypeName() const = 0;

  virtual const std::string& GetID() const { return ID; }
  const std::string& GetName() const { return Name; }
  const std::string& GetLabel() const { return Label; }
  const ElementGraphContext& GetGraphContext() const { return GraphContext; }

  std::string ID;
  std::string Name;
  std::string Label;
  ElementGraphContext GraphContext;
};

class Container final : public Element, public ElementGraphParent {
 public:
  std::string_view TypeName() const override { return "Container"; }
  const std::string& GetID() const override { return ID; }
};

class SliderElement final : public Element {
 public:
  std::string_view TypeName() const override { return "SliderElement"; }
  double Value = 0;
  double MinValue = 0;
  double MaxValue = 0;
};

class HTMLElement final : public Element {
 public:
  std::string_view TypeName() const override { return "HTMLElement"; }
  std::string HTML;
};

class Button final : public Element {
 public:
  std::string_view TypeName() const override { return "Button"; }
  std::string Value;
};

class TextField final : public Element {
 public:
  std::string_view TypeName() const override { return "TextField"; }
  std::string Value;
};

class NumberField final : public Element {
 public:
  std::string_view TypeName() const override { return "NumberField"; }
  double Value = 0;
};

class ElementList final : public Element, public ElementGraphParent {
 public:
  std::string_view TypeName() const override { return "ElementList"; }
  const std::string& GetID() const override { return ID; }
};

class ElementSelect final : public Element, public ElementGraphParent {
 public:
  std::string_view TypeName() const override { return "ElementSelect"; }
  const std::string& GetID() const override { return ID; }
  ElementPtr SelectedOption;
};

struct ToolSession {
  std::string ID;
  std::string Name;
  std::vector<ElementPtr> AllElements;
  bool IsActive = false;
  std::string ClientID;
  std::string Title;
};

struct ToolSessionElementAdded {
  ElementPtr Element;
};
struct ToolSessionElementRemoved {
  ElementPtr Element;
};
struct ToolSessionElementUpdated {
  ElementPtr Element;
};
struct ToolSessionActionTriggered {
  std::shared_ptr<const Button> Element;
};
using ToolSessionEvent = std::variant<ToolSessionElementAdded, ToolSessionElementRemoved,
                                      ToolSessionElementUpdated, ToolSessionActionTriggered>;

// --- Accounts, tools, jobs, builds, logs ---

struct Organization {
  std::string ID;
  std::string Name;
  std::string Slug;
};

struct OrganizationNotFound {
  std::string ID;
};

struct OrganizationRenameFailure {
  std::string Result;
};

using OrganizationRenameResult =
    std::variant<Organization, OrganizationNotFound, OrganizationRenameFailure>;

struct OrganizationMembership {
  devapi::Organization Organization;
  std::string Role;  // a valid `Role` value
};

struct User {
  std::string FullName;
  std::vector<OrganizationMembership> Memberships;
};

using Time = std::chrono::system_clock::time_point;

struct Tool {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  devapi::User User;
  std::optional<std::string> PublicUrl;
  std::optional<std::string> SharedUrl;
  Time CreatedAt;
};

/// Same fields as Tool; the platform answers deployments with it.
struct App : Tool {};

struct PublicTool {
  User Developer;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> PictureUrl;
  std::string PublicUrl;
};

struct ToolDeleteSuccess {
  std::string Result;
};
struct ToolDeleteFailure {
  std::string Result;
};
using ToolDeleteResult = std::variant<ToolDeleteSuccess, ToolDeleteFailure>;

struct AppDeploy {
  devapi::App App;
  std::string BuildID;
};

struct Job {
  std::string ID;
  std::optional<std::string> Status;
  std::optional<std::string> ProxyUrl;
  devapi::User User;
  Time CreatedAt;
};

struct StopJobPayload {
  std::string Message;
};

struct BuildConfiguration {
  std::string BuildID;
};

struct BuildEventSuccess {
  std::string Result;
};
struct BuildEventFailure {
  std::string Result;
};
struct BuildEventInfo {
  std::string Result;
};
using BuildEvent = std::variant<BuildEventSuccess, BuildEventFailure, BuildEventInfo>;

struct LogMessage {
  devapi::Time Time;
  std::string Message;
};

// --- Input records ---

struct ElementInput {
  std::string ElementID;
  std::optional<std::string> TextValue;
  std::optional<double> NumberValue;
  std::optional<std::string> HTMLValue;
  std::optional<double> SliderValue;
};

struct ElementSelectInput {
  std::string SelectElementID;
  std::string SelectedOptionID;
};

struct ListElementInput {
  std::string ListElementID;
};

struct NewOrganization {
  std::string Name;
};

struct NewTool {
  std::string UserID;
  std::string Manifest;
};

// --- Enumerations ---

/// An enumeration value kept as its text; `Values` lists the schema's values in order.
template <typename Derived>
class EnumText {
 public:
  EnumText() = default;
  explicit EnumText(std::string value) : value_(std::move(value)) {}

  bool IsValid() const {
    for (std::string_view v : Derived::Values) {
      if (v == value_) return true;
    }
    return false;
  }
  const std::string& String() const { return value_; }
  /// The value as a quoted JSON text.
  std::string MarshalGQL() const { return nlohmann::json(value_).dump(); }
  /// Accepts only a text naming one of the values.
  static Result<Derived> UnmarshalGQL(const nlohmann::ordered_json& v) {
    if (!v.is_string()) return Fail("enums must be strings");
    Derived out(v.get<std::string>());
    if (!out.IsValid()) return Fail(fmt::format("{} is not a valid {}", out.String(), Derived::Name));
    return out;
  }
  bool operator==(const EnumText&) const = default;

 private:
  std::string value_;
};

class AuthRole : public EnumText<AuthRole> {
 public:
  using EnumText::EnumText;
  static constexpr std::string_view Name = "AuthRole";
  static constexpr std::string_view Values[] = {"AUTHENTICATED", "ADMIN", "USER"};
};

class Role : public EnumText<Role> {
 public:
  using EnumText::EnumText;
  static constexpr std::string_view Name = "Role";
  static constexpr std::string_view Values[] = {"ADMIN", "USER"};
};

class ToolHashType : public EnumText<ToolHashType> {
 public:
  using EnumText::EnumText;
  static constexpr std::string_view Name = "ToolHashType";
  static constexpr std::string_view Values[] = {"public", "shared"};
};

// --- Engine values ---
// Records become maps named by their schema type, which the engine's default field resolution
// reads by field name. Absent optionals and null pointers become null.

graphql::Value ToValue(const Element& element);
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
