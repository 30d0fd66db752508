/*
 * Plain value records, abstract interfaces that create, look up and change them, and one stub for
 * each interface. The records nest by value: a Tool carries its User, and each of that user's
 * Memberships carries an Organization, so copying a Tool copies the whole chain. The interfaces
 * report failure through Result or Status, except for ReadRole, which has no room for an error.
 * Code written against the interfaces can be built and given the stubs; the panic comes only when
 * an operation is called, not when a stub is constructed.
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
namespace qv::session {

/// A member's role in an organization ("admin", "user").
using Role = std::string;

struct Organization {
  std::uint64_t ID = 0;
  std::string ApiID;
  std::string Name;
  std::string Slug;
};

// Holds no user: whose membership this is follows only from the User whose list contains it.
struct OrganizationMembership {
  // The qualifier is needed because the member has the same name as its type. Without it, Role
  // would change its meaning inside the class, which compilers may reject.
  session::Role Role;
  session::Organization Organization;
};

struct User {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Email;
  std::optional<std::string> AuthID;
  std::vector<OrganizationMembership> Memberships;
};

struct ToolManifest {
  std::string Name;
  std::optional<std::string> Description;
  std::string Image;
  std::uint64_t Port = 0;
  std::string CPU;
  std::string Memory;
};

// The User is a copy inside the record, so a change made to another copy of that user does not
// show up here. As a member by value it needs the full definition of User above this point.
struct Tool {
  std::uint64_t ID = 0;
  std::string ApiID;
  session::User User;
  std::optional<std::string> SharedHash;
  std::optional<std::string> PublicHash;
  // The type does not tie this flag to PublicHash: false together with a hash can be represented,
  // so neither can be derived from the other. UpdatePublishing takes both in one call.
  bool Public = false;
  ToolManifest Manifest;
  // Has no "not set" state: a default-constructed Tool holds the clock's epoch here, which looks
  // like a real time.
  std::chrono::system_clock::time_point CreatedAt;
};

class UserRepository {
 public:
  // Virtual so that deleting an implementation through a pointer to this interface runs the
  // implementation's own destructor; without it that would be undefined behavior.
  virtual ~UserRepository() = default;
  virtual Result<User> Create(const std::string& name, const std::string& email,
                              const std::optional<std::string>& authID) = 0;
  virtual Result<User> Read(std::uint64_t userID) = 0;
  virtual Result<std::vector<User>> ReadAll() = 0;
  // Three outcomes to tell apart: an error, success with an empty optional, and success with a
  // user. Checking the Result alone does not prove that there is a user.
  virtual Result<std::optional<User>> ReadOrNilByAuthId(const std::string& authID) = 0;
  // An empty optional is the only negative answer, so a failure cannot be reported as a value.
  // Both arguments have the same type, so the compiler accepts them swapped: the user comes first.
  virtual std::optional<Role> ReadRole(std::uint64_t userID, std::uint64_t organizationID) = 0;
  virtual Result<User> ReadWithRelations(std::uint64_t userID) = 0;
};

class ToolRepository {
 public:
  virtual ~ToolRepository() = default;
  virtual Result<Tool> Create(std::uint64_t userID, const std::string& apiID,
                              const std::string& sharedHash, const ToolManifest& manifest) = 0;
  virtual Status Delete(const std::string& apiID) = 0;
  virtual Result<Tool> Read(std::uint64_t toolID) = 0;
  virtual Result<Tool> ReadByApiId(const std::string& apiID) = 0;
  virtual Result<Tool> ReadByPublicHash(const std::string& hash) = 0;
  virtual Result<Tool> ReadBySharedHash(const std::string& hash) = 0;
  virtual Result<std::vector<Tool>> ReadByUserId(std::uint64_t userID) = 0;
  virtual Result<std::vector<Tool>> ReadPublic() = 0;
  virtual Result<Tool> UpdateManifest(std::uint64_t toolID, const ToolManifest& manifest) = 0;
  virtual Result<Tool> UpdatePublishing(std::uint64_t toolID,
                                        const std::optional<std::string>& publicHash,
                                        bool isPublic) = 0;
};

class OrganizationRepository {
 public:
  virtual ~OrganizationRepository() = default;
  // Role is an alias of std::string, so four of the five arguments are texts and the compiler does
  // not notice when two of them change places.
  virtual Result<Organization> Create(const std::string& name, const std::string& slug,
                                      std::uint64_t userID, const std::string& apiID,
                                      const Role& role) = 0;
  virtual Status Delete(std::uint64_t organizationID) = 0;
  virtual Result<std::vector<Organization>> ReadAll() = 0;
  virtual Result<Organization> ReadByApiId(const std::string& apiID) = 0;
  virtual Result<Organization> ReadBySlug(const std::string& slug) = 0;
  virtual Result<Organization> UpdateName(std::uint64_t organizationID,
                                          const std::string& name) = 0;
  virtual Result<Organization> UpdateSlug(std::uint64_t organizationID,
                                          const std::string& slug) = 0;
};

/// Every operation throws qv::Panic("not implemented") and never returns.
class StubUserRepository final : public UserRepository {
 public:
  // With override, a signature changed only in the interface fails to compile here. A pure virtual
  // function added there needs an override in the stub too, or the stub becomes abstract and can
  // no longer be created.
  Result<User> Create(const std::string&, const std::string&,
                      const std::optional<std::string>&) override;
  Result<User> Read(std::uint64_t) override;
  Result<std::vector<User>> ReadAll() override;
  Result<std::optional<User>> ReadOrNilByAuthId(const std::string&) override;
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
  // Takes the numeric ID, whereas the tool repository's Delete takes the text identifier.
  Status Delete(std::uint64_t) override;
  Result<std::vector<Organization>> ReadAll() override;
  Result<Organization> ReadByApiId(const std::string&) override;
  Result<Organization> ReadBySlug(const std::string&) override;
  Result<Organization> UpdateName(std::uint64_t, const std::string&) override;
  Result<Organization> UpdateSlug(std::uint64_t, const std::string&) override;
};

}  // namespace qv::session
