#include "session/difference.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/log.h"

namespace qv::session {
namespace {

// Session-side lookups with the first-match rules of AppSession::GetElementByID,
// getElementByNameAndParent and GetPath, in constant time per step.
class SessionIndex {
 public:
  explicit SessionIndex(const AppSession& session) : session_(session) {
    const auto& list = session.Elements;
    byID_.reserve(list.size());
    byNameAndParent_.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      byID_.try_emplace(IDText(list[i].ID), i);
      byNameAndParent_.try_emplace(key(list[i].ParentID, list[i].Name), i);
    }
  }

  std::vector<std::string> pathOf(const AppSessionElement& element) const {
    std::vector<std::string> path{element.Name};
    const AppSessionElement* current = &element;
    // Bounded like AppSession::GetPath, against parent links that form a cycle.
    while (current->ParentID && path.size() <= session_.Elements.size()) {
      auto it = byID_.find(*current->ParentID);
      if (it == byID_.end()) break;
      current = &session_.Elements[it->second];
      path.push_back(current->Name);
    }
    std::reverse(path.begin(), path.end());
    return path;
  }

  const AppSessionElement* find(const std::vector<std::string>& path) const {
    const AppSessionElement* found = nullptr;
    for (const std::string& name : path) {
      std::optional<std::string> parent;
      if (found) parent = IDText(found->ID);
      auto it = byNameAndParent_.find(key(parent, name));
      if (it == byNameAndParent_.end()) return nullptr;
      found = &session_.Elements[it->second];
    }
    return found;
  }

 private:
  // Absent and present parents never collide: a present one always carries its marker.
  static std::string key(const std::optional<std::string>& parent, const std::string& name) {
    std::string k = parent ? "p" + std::to_string(parent->size()) + ":" + *parent : "-";
    k += '|';
    k += name;
    return k;
  }

  const AppSession& session_;
  std::unordered_map<std::string, size_t> byID_;
  std::unordered_map<std::string, size_t> byNameAndParent_;
};

// Definition-side lookups with the rules of AppDefinition::GetElementByPath: per list, the next
// list to search after a name (the children of its last matching container, or the same list).
class DefinitionIndex {
 public:
  explicit DefinitionIndex(const AppDefinition& definition) : definition_(definition) {}

  bool has(const std::vector<std::string>& path) {
    if (path.empty()) return false;
    const List* list = &definition_.Elements;
    for (const std::string& name : path) {
      const auto& steps = stepsOf(list);
      auto it = steps.find(name);
      if (it == steps.end()) return false;
      list = it->second;
    }
    return true;
  }

 private:
  using List = std::vector<AppDefinitionElement>;

  const std::unordered_map<std::string, const List*>& stepsOf(const List* list) {
    auto [it, inserted] = lists_.try_emplace(list);
    if (inserted) {
      for (const AppDefinitionElement& e : *list) {
        auto [step, fresh] = it->second.try_emplace(e.Name, list);
        if (e.Kind() == ElementKind::kContainer) step->second = &e.Elements;
      }
    }
    return it->second;
  }

  const AppDefinition& definition_;
  std::unordered_map<const List*, std::unordered_map<std::string, const List*>> lists_;
};

// Visits a definition element: new elements go to Added (and their subtree with them),
// existing ones may go to Updated and have their children visited.
void visit(const AppDefinitionElement& d, std::vector<std::string>& path,
           const AppSessionElement* parent, const SessionIndex& index, const AppSession& session,
           AppSessionDifference& out) {
  path.push_back(d.Name);
  const AppSessionElement* existing = index.find(path);
  if (existing == nullptr) {
    auto created = d.CreateSessionElement();
    if (!created) {
      log::Info("could not create new added element", {{"error", created.error()}});
    } else {
      if (parent) created->ParentID = IDText(parent->ID);
      created->AppSessionID = session.ID;
      out.Added.push_back(std::move(*created));
    }
  } else {
    if (existing->Label != d.Label) {
      out.Updated.push_back(*existing);
      out.Updated.back().Label = d.Label;
    }
    for (const AppDefinitionElement& child : d.Elements) {
      visit(child, path, existing, index, session, out);
    }
  }
  path.pop_back();
}

}  // namespace

AppSessionDifference GetAppSessionDifference(const AppDefinition& definition,
                                             const AppSession& session) {
  AppSessionDifference out;
  SessionIndex index(session);
  DefinitionIndex definitionIndex(definition);
  for (const AppSessionElement& e : session.Elements) {
    if (!definitionIndex.has(index.pathOf(e))) out.Removed.push_back(e);
  }
  std::vector<std::string> path;
  for (const AppDefinitionElement& d : definition.Elements) {
    visit(d, path, nullptr, index, session, out);
  }
  return out;
}

}  // namespace qv::session
