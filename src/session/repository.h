#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "session/app_definition.h"
#include "session/app_session.h"

namespace qv::session {

/// Read or change attempted before any session was created. The app runner creates the session
/// whenever reading it fails, which before its first read of the app is this error.
extern const Error ErrSessionNotCreated;  // "session not created yet"

/// Where app sessions live. The service and the API are written against this interface.
class AppSessionRepository {
 public:
  virtual ~AppSessionRepository() = default;

  virtual Result<AppSession> Create(const AppDefinition& definition) = 0;
  virtual Result<AppSession> Read(std::uint64_t id) = 0;
  /// The session as a value shared by all who read it until it next changes: for readers that
  /// read far more often than it changes (every subscriber maps every event against it).
  virtual Result<std::shared_ptr<const AppSession>> ReadShared(std::uint64_t id) {
    auto session = Read(id);
    if (!session) return Fail(session.error());
    return std::make_shared<const AppSession>(std::move(*session));
  }
  /// Replaces the stored element that has the same ID, as a whole.
  virtual Status UpdateElement(const AppSessionElement& element) = 0;
  /// Stores the element and its descendants with fresh identifiers; returns what was stored.
  virtual Result<AppSessionElement> AddElement(const AppSessionElement& element) = 0;
  /// Removes the stored element that has the same ID; descendants are left alone.
  virtual Status RemoveElement(const AppSessionElement& element) = 0;
  virtual Status Delete(std::uint64_t id) = 0;
};

}  // namespace qv::session
