/*
 * Groups the locations of an argument list by name and reports each name that occurs more than
 * once. The list is judged on its own, with no state kept between lists.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.4.2 Argument Uniqueness.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterArguments(const std::vector<ast::Argument>& args) override {
    // A vector searched linearly keeps names in the order they first appear, and so the errors as
    // well.
    std::vector<std::pair<std::string_view, std::vector<ast::Location>>> groups;
    for (const auto& a : args) {
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == a.name.value; });
      if (it == groups.end()) {
        groups.push_back({a.name.value, {a.name.loc}});
      } else {
        it->second.push_back(a.name.loc);
      }
    }
    for (const auto& [name, locs] : groups) {
      // One error per name with all its locations: three uses of id give one error with three
      // places.
      if (locs.size() > 1)
        c_.Report(fmt::format("There can be only one argument named \"{}\".", name), locs);
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> UniqueArgumentNames(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
