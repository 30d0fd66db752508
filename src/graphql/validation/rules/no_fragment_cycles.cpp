/*
 * Finds fragments that spread themselves, directly or through others, by a depth-first walk from
 * each fragment definition. Names already walked are remembered for the whole document, so no
 * fragment is walked twice. The current path of spreads, with the position where each fragment on
 * it starts, tells a cycle from a fragment merely met before.
 */
#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.5.2.2 Fragment spreads must not form cycles.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterFragment(const ast::FragmentDefinition& f) override { Detect(f); }

 private:
  void Detect(const ast::FragmentDefinition& fragment) {
    const std::string& name = fragment.name.value;
    if (!visited_.insert(name).second) return;
    auto spreads = c_.FragmentSpreads(fragment.selection_set);
    if (spreads.empty()) return;
    index_[name] = path_.size();
    for (const auto* spread : spreads) {
      const std::string& target = spread->name.value;
      auto cycle = index_.find(target);
      path_.push_back(spread);
      if (cycle == index_.end()) {
        if (const auto* next = c_.Fragment(target)) Detect(*next);
      } else {
        std::string via;
        std::vector<ast::Location> locs;
        // If A spreads B and B spreads A, A starts at 0, so both spreads are located and the text
        // reads: via "B". The closing spread is left out of it, being the target itself.
        for (std::size_t i = cycle->second; i < path_.size(); ++i) {
          locs.push_back(path_[i]->loc);
          if (i + 1 < path_.size())
            via += (via.empty() ? "\"" : ", \"") + path_[i]->name.value + "\"";
        }
        c_.Report(fmt::format("Cannot spread fragment \"{}\" within itself{}.", target,
                              via.empty() ? "" : " via " + via),
                  locs);
      }
      path_.pop_back();
    }
    // Once off the path, a later spread of this fragment is no cycle.
    index_.erase(name);
  }

  Context& c_;
  std::unordered_set<std::string> visited_;
  std::vector<const ast::Selection*> path_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

std::unique_ptr<Visitor> NoFragmentCycles(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
