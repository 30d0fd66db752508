#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// Incremental delivery: a mutation's root fields run one after another and a subscription's
// events are single responses, so neither root selection may be deferred.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterDirective(const ast::Directive& d, const char*) override {
    if (d.name.value != "defer") return;
    const NamedType* parent = c_.ParentType();
    if (!parent) return;
    if (parent == c_.schema().MutationType()) {
      c_.Report(
          fmt::format("Defer directive cannot be used on root mutation type \"{}\".", parent->name),
          {d.loc});
    } else if (parent == c_.schema().SubscriptionType()) {
      c_.Report(fmt::format("Defer directive cannot be used on root subscription type \"{}\".",
                            parent->name),
                {d.loc});
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> DeferDirectiveOnRootField(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
