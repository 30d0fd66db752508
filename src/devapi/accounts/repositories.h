/*
 * Defines the account records as plain values and the abstract repositories that read and change
 * them, with stubs for a server that has no database. A Tool contains its User, a User its
 * memberships, and a membership its Organization, so one Tool can carry the whole chain. Callers
 * work through the interfaces and get records by value: changing a returned record stores nothing,
 * and changes go through the Create, Update and Delete calls.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

/// The hosted platform's account, organization and tool records and their repositories.
/// The development server has no database: it supplies the stubs below, which abort.
namespace qv::devapi::accounts {

/// A member's role in an organization ("admin", "user").
using Role = std::string;

// Has three lookup keys: `id` for updates and deletion, `api_id` and `slug` for reads. It holds no
// list of members, which keeps the by-value nesting of these records free of a cycle.
struct Organization {
  std::uint64_t id = 0;
  std::string api_id;
  std::string name;
  std::string slug;
};

// The role belongs to the pairing, not to the user: one user can be "admin" in one organization
// and "user" in another.
struct OrganizationMembership {
  Role role;
  Organization organization;
};

struct User {
  std::uint64_t id = 0;
  std::string name;
  std::string email;
  // Absent is distinct from an empty string.
  std::optional<std::string> auth_id;
  // An empty vector does not say whether the user has no memberships or they were not filled in.
  std::vector<OrganizationMembership> memberships;
};

struct ToolManifest {
  std::string name;
  std::optional<std::string> description;
  std::string image;
  std::uint64_t port = 0;
  // `cpu` and `memory` are kept as text; nothing here parses them or fixes their units.
  std::string cpu;
  std::string memory;
};

struct Tool {
  std::uint64_t id = 0;
  std::string api_id;
  // A full copy rather than a reference or an ID, so it does not follow later changes to the user,
  // and copying a Tool copies the memberships too.
  User user;
  std::optional<std::string> shared_hash;
  std::optional<std::string> public_hash;
  // Kept apart from `public_hash`: the type allows either to be set without the other.
  bool is_public = false;
  ToolManifest manifest;
  // Reads as the clock's epoch until it is set.
  std::chrono::system_clock::time_point created_at;
};

class UserRepository {
 public:
  // Virtual, so that an implementation can be destroyed through a pointer to the interface. The
  // other repositories do the same.
  virtual ~UserRepository() = default;
  virtual Result<User> Create(const std::string& name, const std::string& email,
                              const std::optional<std::string>& auth_id) = 0;
  virtual Result<User> Read(std::uint64_t user_id) = 0;
  virtual Result<std::vector<User>> ReadAll() = 0;
  // Two layers: the Result carries a failed lookup, the optional inside it a lookup that worked
  // and found nobody. Check the outer one first.
  virtual Result<std::optional<User>> ReadOrNilByAuthId(const std::string& auth_id) = 0;
  // Has no error channel, unlike its neighbours: an implementation can report a failure just by
  // throwing, or it looks like having no role.
  virtual std::optional<Role> ReadRole(std::uint64_t user_id, std::uint64_t organization_id) = 0;
  virtual Result<User> ReadWithRelations(std::uint64_t user_id) = 0;
};

class ToolRepository {
 public:
  virtual ~ToolRepository() = default;
  // `shared_hash` is required here although Tool stores it as optional. No publishing state is
  // passed; that is set through UpdatePublishing.
  virtual Result<Tool> Create(std::uint64_t user_id, const std::string& api_id,
                              const std::string& shared_hash, const ToolManifest& manifest) = 0;
  // Keyed by the API ID, whereas the updates below take the numeric ID.
  virtual Status Delete(const std::string& api_id) = 0;
  virtual Result<Tool> Read(std::uint64_t tool_id) = 0;
  virtual Result<Tool> ReadByApiId(const std::string& api_id) = 0;
  virtual Result<Tool> ReadByPublicHash(const std::string& hash) = 0;
  virtual Result<Tool> ReadBySharedHash(const std::string& hash) = 0;
  virtual Result<std::vector<Tool>> ReadByUserId(std::uint64_t user_id) = 0;
  virtual Result<std::vector<Tool>> ReadPublic() = 0;
  // Takes a whole manifest, not a set of changed fields, so a caller changing one field passes the
  // others along as well.
  virtual Result<Tool> UpdateManifest(std::uint64_t tool_id, const ToolManifest& manifest) = 0;
  // Hash and flag travel in one call, so an implementation can change both together; the hash may
  // be absent.
  virtual Result<Tool> UpdatePublishing(std::uint64_t tool_id,
                                        const std::optional<std::string>& public_hash,
                                        bool is_public) = 0;
};

class OrganizationRepository {
 public:
  virtual ~OrganizationRepository() = default;
  // Takes a user and a role along with the organization's own fields, the parts that a membership
  // joins. The two adjacent strings, `name` and `slug`, have the same type, so swapping them
  // compiles.
  virtual Result<Organization> Create(const std::string& name, const std::string& slug,
                                      std::uint64_t user_id, const std::string& api_id,
                                      const Role& role) = 0;
  virtual Status Delete(std::uint64_t organization_id) = 0;
  virtual Result<std::vector<Organization>> ReadAll() = 0;
  virtual Result<Organization> ReadByApiId(const std::string& api_id) = 0;
  virtual Result<Organization> ReadBySlug(const std::string& slug) = 0;
  virtual Result<Organization> UpdateName(std::uint64_t organization_id,
                                          const std::string& name) = 0;
  virtual Result<Organization> UpdateSlug(std::uint64_t organization_id,
                                          const std::string& slug) = 0;
};

/// Every operation throws qv::Panic("not implemented") and never returns.
class StubUserRepository final : public UserRepository {
 public:
  Result<User> Create(const std::string&, const std::string&,
                      const std::optional<std::string>&) override;
  Result<User> Read(std::uint64_t) override;
  Result<std::vector<User>> ReadAll() override;
  Result<std::optional<User>> ReadOrNilByAuthId(const std::string&) override;
  // Returns the bare optional, as the interface does; the exception is the sole sign that nothing
  // was looked up.
  std::optional<Role> ReadRole(std::uint64_t, std::uint64_t) override;
  Result<User> ReadWithRelations(std::uint64_t) override;
};

/// Every operation throws qv::Panic("not implemented") and never returns.
class StubToolRepository final : public ToolRepository {
 public:
  Result<Tool> Create(std::uint64_t, const std::string&, const std::string&,
                      const ToolManifest&) override;
  Status Delete(const std::string&) override;
  Result<Tool> Read(std::uint64_t) override;
  Result<Tool> ReadByApiId(const std::string&) override;
  Result<Tool> ReadByPublicHash(const std::string&) override;
  Result<Tool> ReadBySharedHash(const std::string&) override;
  Result<std::vector<Tool>> ReadByUserId(std::uint64_t) override;
  Result<std::vector<Tool>> ReadPublic() override;
  Result<Tool> UpdateManifest(std::uint64_t, const ToolManifest&) override;
  Result<Tool> UpdatePublishing(std::uint64_t, const std::optional<std::string>&, bool) override;
};

/// Every operation throws qv::Panic("not implemented") and never returns.
class StubOrganizationRepository final : public OrganizationRepository {
 public:
  Result<Organization> Create(const std::string&, const std::string&, std::uint64_t,
                              const std::string&, const Role&) override;
  // The numeric ID, unlike the tool stub's string.
  Status Delete(std::uint64_t) override;
  Result<std::vector<Organization>> ReadAll() override;
  Result<Organization> ReadByApiId(const std::string&) override;
  Result<Organization> ReadBySlug(const std::string&) override;
  Result<Organization> UpdateName(std::uint64_t, const std::string&) override;
  Result<Organization> UpdateSlug(std::uint64_t, const std::string&) override;
};

}  // namespace qv::devapi::accounts
