#pragma once

#include <stdexcept>
#include <string>

namespace qv {

/// A programming error or an operation that exists only to satisfy an interface.
/// The GraphQL executor catches it per field; anywhere else it ends the program.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Ends the current command with an exit status. Thrown by the fatal logger and by
/// command handlers; only the program's entry point catches it.
struct ExitRequest {
  int status;
};

}  // namespace qv
