#pragma once

#include <string>

#include "common/error.h"

namespace qv {

/// A system library opened at run time rather than linked: for libraries that only some
/// commands need, whose loading (with what they need) would otherwise cost every start. The
/// library stays loaded for the rest of the program.
class SharedLibrary {
 public:
  /// Opens the library by its versioned name; the error says why it could not be loaded.
  static Result<SharedLibrary> Open(const char* name);

  /// Points `fn` at the function `symbol` (looked up in the library and what it depends on), or
  /// leaves it null and remembers that it is missing.
  template <typename Fn>
  void Bind(const char* symbol, Fn& fn) {
    fn = reinterpret_cast<Fn>(Find(symbol));
  }
  /// Whether every `Bind` found its function; the error names the first that did not.
  Status Complete() const;

 private:
  SharedLibrary(void* handle, const char* name) : handle_(handle), name_(name) {}
  void* Find(const char* symbol);

  void* handle_;
  const char* name_;
  std::string missing_;
};

}  // namespace qv
