/*
 * Keeps one session in memory behind a mutex, whatever ID a read asks for. New elements are
 * numbered while still nested, then flattened through GetAllChildren into the session's list.
 * Reads return either a full copy or a shared snapshot, which is built on demand and dropped by
 * every successful change.
 */
#include "session/memory_store.h"

#include <algorithm>

#include "common/panic.h"

namespace qv::session {

const Error ErrSessionNotCreated("session not created yet");

// Takes no lock itself; Create and AddElement reach it with the mutex held.
std::uint64_t InMemoryAppSessionRepository::GetNewElementId() { return next_element_id_++; }

// Pre-order over the definition's tree; only containers are descended into.
void InMemoryAppSessionRepository::SetSessionIDs(std::vector<AppSessionElement>& elements) {
  for (AppSessionElement& e : elements) {
    e.id = GetNewElementId();
    if (e.kind == ElementKind::kContainer) SetSessionIDs(e.elements);
  }
}

// Pre-order over whatever the caller built; every element's children are numbered and linked.
void InMemoryAppSessionRepository::AssignElementIds(AppSessionElement& element) {
  element.id = GetNewElementId();
  const std::string parent_id = IDText(element.id);
  for (AppSessionElement& child : element.elements) {
    child.parent_id = parent_id;
    AssignElementIds(child);
  }
}

Result<AppSession> InMemoryAppSessionRepository::Create(const AppDefinition& definition) {
  // Built outside the lock: making the elements may log.
  AppSession session = definition.CreateSession();
  std::lock_guard lock(mutex_);
  // Numbering comes before flattening, because GetAllChildren derives each parent link from these
  // IDs.
  SetSessionIDs(session.elements);
  // Fixed before the list grows; otherwise appended descendants would be expanded again and listed
  // twice. With numbering from 1, A{B{C}}, D gets IDs A1, B2, C3, D4 and ends up as A, D, B, C.
  const size_t top_level = session.elements.size();
  for (size_t i = 0; i < top_level; ++i) {
    std::vector<AppSessionElement> descendants = session.elements[i].GetAllChildren();
    std::move(descendants.begin(), descendants.end(), std::back_inserter(session.elements));
  }
  session_ = session;
  // Readers still holding the old snapshot keep it unchanged; the next ReadShared builds a new
  // one.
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
  for (AppSessionElement& e : session_->elements) {
    if (e.id == element.id) {
      // Replaces the whole entry, parent link and children included, not just its value.
      e = element;
      shared_.reset();
      return {};
    }
  }
  return Fail("tool session element does not exist");
}

Result<AppSessionElement> InMemoryAppSessionRepository::AddElement(
    const AppSessionElement& element) {
  // IDs are written into this copy, so the caller learns them from the returned element only.
  AppSessionElement copy = element;
  std::lock_guard lock(mutex_);
  if (!session_) return Fail(ErrSessionNotCreated);
  AssignElementIds(copy);
  std::vector<AppSessionElement> descendants = copy.GetAllChildren();
  session_->elements.push_back(copy);
  std::move(descendants.begin(), descendants.end(), std::back_inserter(session_->elements));
  shared_.reset();
  return copy;
}

Status InMemoryAppSessionRepository::RemoveElement(const AppSessionElement& element) {
  std::lock_guard lock(mutex_);
  if (!session_) return Fail(ErrSessionNotCreated);
  // Compares the element's own ID only; entries of its descendants stay in the list.
  auto removed = std::erase_if(session_->elements,
                               [&](const AppSessionElement& e) { return e.id == element.id; });
  if (removed == 0) return Fail("cannot remove element that does not exist");
  shared_.reset();
  return {};
}

Status InMemoryAppSessionRepository::Delete(std::uint64_t) { throw Panic("not implemented"); }

}  // namespace qv::session
