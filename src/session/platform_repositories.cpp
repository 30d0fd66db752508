/*
 * Gives the three stub repositories bodies that all end in one helper, which throws instead of
 * returning. No argument is looked at and no state is kept, so the outcome does not depend on the
 * input or on the order of calls. The exception passes around the Result and Status return types:
 * a caller that only checks those for an error does not see it.
 */
#include "session/platform_repositories.h"

#include "common/panic.h"

namespace qv::session {
namespace {

// The [[noreturn]] mark tells the compiler that control does not come back, so the bodies below
// need no return statement, whatever their return type. If this ever returned, they would run off
// the end of a non-void function, which is undefined behavior.
[[noreturn]] void notImplemented() { throw Panic("not implemented"); }

}  // namespace

Result<User> StubUserRepository::Create(const std::string&, const std::string&,
                                        const std::optional<std::string>&) { notImplemented(); }
Result<User> StubUserRepository::Read(std::uint64_t) { notImplemented(); }
Result<std::vector<User>> StubUserRepository::ReadAll() { notImplemented(); }
// Throws even though the return type has a value for "no such user": an empty optional would claim
// that a lookup took place.
Result<std::optional<User>> StubUserRepository::ReadOrNilByAuthId(const std::string&) {
  notImplemented();
}
std::optional<Role> StubUserRepository::ReadRole(std::uint64_t, std::uint64_t) { notImplemented(); }
Result<User> StubUserRepository::ReadWithRelations(std::uint64_t) { notImplemented(); }

Result<Tool> StubToolRepository::Create(std::uint64_t, const std::string&, const std::string&,
                                        const ToolManifest&) { notImplemented(); }
Status StubToolRepository::Delete(const std::string&) { notImplemented(); }
Result<Tool> StubToolRepository::Read(std::uint64_t) { notImplemented(); }
Result<Tool> StubToolRepository::ReadByApiId(const std::string&) { notImplemented(); }
Result<Tool> StubToolRepository::ReadByPublicHash(const std::string&) { notImplemented(); }
Result<Tool> StubToolRepository::ReadBySharedHash(const std::string&) { notImplemented(); }
Result<std::vector<Tool>> StubToolRepository::ReadByUserId(std::uint64_t) { notImplemented(); }
Result<std::vector<Tool>> StubToolRepository::ReadPublic() { notImplemented(); }
Result<Tool> StubToolRepository::UpdateManifest(std::uint64_t, const ToolManifest&) {
  notImplemented();
}
Result<Tool> StubToolRepository::UpdatePublishing(std::uint64_t,
                                                  const std::optional<std::string>&, bool) {
  notImplemented();
}

Result<Organization> StubOrganizationRepository::Create(const std::string&, const std::string&,
                                                        std::uint64_t, const std::string&,
                                                        const Role&) { notImplemented(); }
Status StubOrganizationRepository::Delete(std::uint64_t) { notImplemented(); }
// An empty list would read as a successful answer with no organizations in it; the throw keeps the
// two apart.
Result<std::vector<Organization>> StubOrganizationRepository::ReadAll() { notImplemented(); }
Result<Organization> StubOrganizationRepository::ReadByApiId(const std::string&) {
  notImplemented();
}
Result<Organization> StubOrganizationRepository::ReadBySlug(const std::string&) {
  notImplemented();
}
Result<Organization> StubOrganizationRepository::UpdateName(std::uint64_t, const std::string&) {
  notImplemented();
}
Result<Organization> StubOrganizationRepository::UpdateSlug(std::uint64_t, const std::string&) {
  notImplemented();
}

}  // namespace qv::session
