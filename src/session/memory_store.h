#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "session/repository.h"

namespace qv::session {

/// Holds the one session of a development run in memory and numbers its elements.
///
/// The held session's top-level list carries every element exactly once, descendants after
/// the top-level ones, each naming its container through ParentID. Identifiers come from one
/// counter that starts at 0, only grows, and survives a second Create.
/// Every operation runs under one lock; Create and Read hand out copies.
class InMemoryAppSessionRepository final : public AppSessionRepository {
 public:
  Result<AppSession> Create(const AppDefinition& definition) override;
  /// The id is ignored: there is only one session.
  Result<AppSession> Read(std::uint64_t id) override;
  /// One copy per change of the session, however many read it.
  Result<std::shared_ptr<const AppSession>> ReadShared(std::uint64_t id) override;
  Status UpdateElement(const AppSessionElement& element) override;
  Result<AppSessionElement> AddElement(const AppSessionElement& element) override;
  Status RemoveElement(const AppSessionElement& element) override;
  /// Aborts (qv::Panic "not implemented").
  Status Delete(std::uint64_t id) override;

 private:
  std::uint64_t GetNewElementId();
  void SetSessionIDs(std::vector<AppSessionElement>& elements);
  void AssignElementIds(AppSessionElement& element);

  std::mutex mutex_;  // guards session_, shared_ and next_element_id_
  std::optional<AppSession> session_;
  std::shared_ptr<const AppSession> shared_;  // a copy of session_ since its last change, or none
  std::uint64_t next_element_id_ = 0;
};

}  // namespace qv::session
