#include "session/difference.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/log.h"

namespace qv::session {
namespace {

// Session-side lookups with the first-match rules of AppSession::GetElementByID,
// GetElementByNameAndParent and GetPath, in constant time per step.
class SessionIndex {
 public:
  explicit SessionIndex(const AppSession& session) : session_(session) {
    const auto& list = session.elements;
    by_id_.reserve(list.size());
    by_name_and_parent_.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      by_id_.try_emplace(IDText(list[i].id), i);
      by_name_and_parent_.try_emplace(key(list[i].parent_id, list[i].name), i);
    }
  }

  std::vector<std::string> PathOf(const AppSessionElement& element) const {
    std::vector<std::string> path{element.name};
    const AppSessionElement* current = &element;
    // Bounded like AppSession::GetPath, against parent links that form a cycle.
    while (current->parent_id && path.size() <= session_.elements.size()) {
      auto it = by_id_.find(*current->parent_id);
      if (it == by_id_.end()) break;
      current = &session_.elements[it->second];
      path.push_back(current->name);
    }
    std::reverse(path.begin(), path.end());
    return path;
  }

  const AppSessionElement* find(const std::vector<std::string>& path) const {
    const AppSessionElement* found = nullptr;
    for (const std::string& name : path) {
      std::optional<std::string> parent;
      if (found) parent = IDText(found->id);
      auto it = by_name_and_parent_.find(key(parent, name));
      if (it == by_name_and_parent_.end()) return nullptr;
      found = &session_.elements[it->second];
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
  std::unordered_map<std::string, size_t> by_id_;
  std::unordered_map<std::string, size_t> by_name_and_parent_;
};

// Definition-side lookups with the rules of AppDefinition::GetElementByPath: per list, the next
// list to search after a name (the children of its last matching container, or the same list).
class DefinitionIndex {
 public:
  explicit DefinitionIndex(const AppDefinition& definition) : definition_(definition) {}

  bool has(const std::vector<std::string>& path) {
    if (path.empty()) return false;
    const List* list = &definition_.elements;
    for (const std::string& name : path) {
      const auto& steps = StepsOf(list);
      auto it = steps.find(name);
      if (it == steps.end()) return false;
      list = it->second;
    }
    return true;
  }

 private:
  using List = std::vector<AppDefinitionElement>;

  const std::unordered_map<std::string, const List*>& StepsOf(const List* list) {
    auto [it, inserted] = lists_.try_emplace(list);
    if (inserted) {
      for (const AppDefinitionElement& e : *list) {
        auto [step, fresh] = it->second.try_emplace(e.name, list);
        if (e.Kind() == ElementKind::kContainer) step->second = &e.elements;
      }
    }
    return it->second;
  }

  const AppDefinition& definition_;
  std::unordered_map<const List*, std::unordered_map<std::string, const List*>> lists_;
};

// Visits a definition element: new elements go to Added (and their subtree with them),
// existing ones may go to Updated and have their children visited.
void Visit(const AppDefinitionElement& d, std::vector<std::string>& path,
           const AppSessionElement* parent, const SessionIndex& index, const AppSession& session,
           AppSessionDifference& out) {
  path.push_back(d.name);
  const AppSessionElement* existing = index.find(path);
  if (existing == nullptr) {
    auto created = d.CreateSessionElement();
    if (!created) {
      log::Info("could not create new added element", {{"error", created.error()}});
    } else {
      if (parent) created->parent_id = IDText(parent->id);
      created->app_session_id = session.id;
      out.added.push_back(std::move(*created));
    }
  } else {
    if (existing->label != d.label) {
      out.updated.push_back(*existing);
      out.updated.back().label = d.label;
    }
    for (const AppDefinitionElement& child : d.elements) {
      Visit(child, path, existing, index, session, out);
    }
  }
  path.pop_back();
}

}  // namespace

AppSessionDifference GetAppSessionDifference(const AppDefinition& definition,
                                             const AppSession& session) {
  AppSessionDifference out;
  SessionIndex index(session);
  DefinitionIndex definition_index(definition);
  for (const AppSessionElement& e : session.elements) {
    if (!definition_index.has(index.PathOf(e))) out.removed.push_back(e);
  }
  std::vector<std::string> path;
  for (const AppDefinitionElement& d : definition.elements) {
    Visit(d, path, nullptr, index, session, out);
  }
  return out;
}

}  // namespace qv::session
