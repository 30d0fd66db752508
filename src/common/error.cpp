/*
 * Builds errors as immutable shared nodes, so copies keep one identity; recognising a wrapped
 * error compares node pointers along the cause chain, never message text.
 */
#include "common/error.h"

namespace qv {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), std::make_shared<const Error>(cause)}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace qv
