/*
 * Implements the stub repositories so that each operation ends in the same thrown Panic, whatever
 * its arguments. No stub returns a Result or touches any state, so a caller that checks for errors
 * in the returned value will not see this one: it travels as an exception.
 */
#include "devapi/accounts/repositories.h"

#include "common/panic.h"

namespace qv::devapi::accounts {
namespace {

// The noreturn mark lets the functions below, which promise a value, end without a return
// statement. It must keep throwing on every path: returning from a noreturn function is undefined
// behaviour.
[[noreturn]] void NotImplemented() { throw Panic("not implemented"); }

}  // namespace

// Parameters are left unnamed because none is read.
Result<User> StubUserRepository::Create(const std::string&, const std::string&,
                                        const std::optional<std::string>&) {
  NotImplemented();
}
Result<User> StubUserRepository::Read(std::uint64_t) { NotImplemented(); }
Result<std::vector<User>> StubUserRepository::ReadAll() { NotImplemented(); }
Result<std::optional<User>> StubUserRepository::ReadOrNilByAuthId(const std::string&) {
  NotImplemented();
}
// The return type here has no place for an error, so an empty optional would read as "no role";
// throwing keeps the two apart.
std::optional<Role> StubUserRepository::ReadRole(std::uint64_t, std::uint64_t) { NotImplemented(); }
Result<User> StubUserRepository::ReadWithRelations(std::uint64_t) { NotImplemented(); }

Result<Tool> StubToolRepository::Create(std::uint64_t, const std::string&, const std::string&,
                                        const ToolManifest&) {
  NotImplemented();
}
// Takes the API ID, while the organization stub's Delete takes the numeric ID.
Status StubToolRepository::Delete(const std::string&) { NotImplemented(); }
Result<Tool> StubToolRepository::Read(std::uint64_t) { NotImplemented(); }
Result<Tool> StubToolRepository::ReadByApiId(const std::string&) { NotImplemented(); }
Result<Tool> StubToolRepository::ReadByPublicHash(const std::string&) { NotImplemented(); }
Result<Tool> StubToolRepository::ReadBySharedHash(const std::string&) { NotImplemented(); }
Result<std::vector<Tool>> StubToolRepository::ReadByUserId(std::uint64_t) { NotImplemented(); }
Result<std::vector<Tool>> StubToolRepository::ReadPublic() { NotImplemented(); }
Result<Tool> StubToolRepository::UpdateManifest(std::uint64_t, const ToolManifest&) {
  NotImplemented();
}
// An override must match the interface's parameter types exactly, so a signature change in the
// header has to be repeated here.
Result<Tool> StubToolRepository::UpdatePublishing(std::uint64_t, const std::optional<std::string>&,
                                                  bool) {
  NotImplemented();
}

Result<Organization> StubOrganizationRepository::Create(const std::string&, const std::string&,
                                                        std::uint64_t, const std::string&,
                                                        const Role&) {
  NotImplemented();
}
Status StubOrganizationRepository::Delete(std::uint64_t) { NotImplemented(); }
Result<std::vector<Organization>> StubOrganizationRepository::ReadAll() { NotImplemented(); }
Result<Organization> StubOrganizationRepository::ReadByApiId(const std::string&) {
  NotImplemented();
}
Result<Organization> StubOrganizationRepository::ReadBySlug(const std::string&) {
  NotImplemented();
}
Result<Organization> StubOrganizationRepository::UpdateName(std::uint64_t, const std::string&) {
  NotImplemented();
}
Result<Organization> StubOrganizationRepository::UpdateSlug(std::uint64_t, const std::string&) {
  NotImplemented();
}

}  // namespace qv::devapi::accounts
