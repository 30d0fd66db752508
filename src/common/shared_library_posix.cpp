#include <dlfcn.h>

#include "common/shared_library.h"

namespace qv {

Result<SharedLibrary> SharedLibrary::Open(const char* name) {
  // Local: its symbols never stand in for the program's own (some of which wrap them).
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Fail(Errorf("cannot load {}: {}", name, why != nullptr ? why : "unknown error"));
  }
  return SharedLibrary(handle, name);
}

void* SharedLibrary::Find(const char* symbol) {
  void* found = dlsym(handle_, symbol);
  if (found == nullptr && missing_.empty()) missing_ = symbol;
  return found;
}

Status SharedLibrary::Complete() const {
  if (!missing_.empty()) return Fail(Errorf("{} lacks {}", name_, missing_));
  return {};
}

}  // namespace qv
