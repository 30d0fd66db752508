#include "session/memory_store.h"

#include <algorithm>

#include "common/panic.h"

namespace qv::session {

const Error ErrSessionNotCreated("session not created yet");

std::uint64_t InMemoryAppSessionRepository::getNewElementID() { return nextElementID_++; }

// Pre-order over the definition's tree; only containers are descended into.
void InMemoryAppSessionRepository::setSessionIDs(std::vector<AppSessionElement>& elements) {
  for (AppSessionElement& e : elements) {
    e.ID = getNewElementID();
    if (e.kind == ElementKind::kContainer) setSessionIDs(e.Elements);
  }
}

// Pre-order over whatever the caller built; every element's children are numbered and linked.
void InMemoryAppSessionRepository::assignElementIds(AppSessionElement& element) {
  element.ID = getNewElementID();
  const std::string parentID = IDText(element.ID);
  for (AppSessionElement& child : element.Elements) {
    child.ParentID = parentID;
    assignElementIds(child);
  }
}

Result<AppSession> InMemoryAppSessionRepository::Create(const AppDefinition& definition) {
  // Built outside the lock: making the elements may log.
  AppSession session = definition.CreateSession();
  std::lock_guard lock(mutex_);
  setSessionIDs(session.Elements);
  const size_t topLevel = session.Elements.size();
  for (size_t i = 0; i < topLevel; ++i) {
    std::vector<AppSessionElement> descendants = session.Elements[i].GetAllChildren();
    std::move(descendants.begin(), descendants.end(), std::back_inserter(session.Elements));
  }
  session_ = session;
  shared_.reset();
  return session;
}

Result<AppSession> InMemoryAppSessionRepository::Read(std::uint64_t) {
  std::lock_guard lock(mutex_);
  if (!session_) return Fail(ErrSessionNotCreated);
  return *session_;
}

Result<std::shared_ptr<const AppSession>> InMemoryAppSessionRepository::ReadShared(std::uint64_t) {
  std::lock_guard lock(mutex_);
  if (!session_) return Fail(ErrSessionNotCreated);
  if (!shared_) shared_ = std::make_shared<const AppSession>(*session_);
  return shared_;
}

Status InMemoryAppSessionRepository::UpdateElement(const AppSessionElement& element) {
  std::lock_guard lock(mutex_);
  if (!session_) return Fail(ErrSessionNotCreated);
  for (AppSessionElement& e : session_->Elements) {
    if (e.ID == element.ID) {
      e = element;
      shared_.reset();
      return {};
    }
  }
  return Fail("tool session element does not exist");
}

Result<AppSessionElement> InMemoryAppSessionRepository::AddElement(
    const AppSessionElement& element) {
  AppSessionElement copy = element;
  std::lock_guard lock(mutex_);
  if (!session_) return Fail(ErrSessionNotCreated);
  assignElementIds(copy);
  std::vector<AppSessionElement> descendants = copy.GetAllChildren();
  session_->Elements.push_back(copy);
  std::move(descendants.begin(), descendants.end(), std::back_inserter(session_->Elements));
  shared_.reset();
  return copy;
}

Status InMemoryAppSessionRepository::RemoveElement(const AppSessionElement& element) {
  std::lock_guard lock(mutex_);
  if (!session_) return Fail(ErrSessionNotCreated);
  auto removed = std::erase_if(session_->Elements,
                               [&](const AppSessionElement& e) { return e.ID == element.ID; });
  if (removed == 0) return Fail("cannot remove element that does not exist");
  shared_.reset();
  return {};
}

Status InMemoryAppSessionRepository::Delete(std::uint64_t) { throw Panic("not implemented"); }

}  // namespace qv::session
