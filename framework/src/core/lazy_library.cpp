/*
 * Opens a shared library under the first name that loads and publishes its handle only after each
 * listed symbol was found.
 */
#include "core/lazy_library.hpp"

#include <dlfcn.h>

namespace fw::detail {

LazyLibrary::LazyLibrary(std::initializer_list<const char*> sonames, std::initializer_list<const char*> symbols)
    : sonames_(sonames), symbols_(symbols) {}

bool LazyLibrary::ready(std::string* why) {
  // A failure is final too: later calls report the stored error without trying again. Concurrent
  // callers wait here, so the reads below need no further lock.
  std::call_once(once_, [this] {
    void* handle = nullptr;
    for (const char* name : sonames_) {
      handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle) break;
      const char* e = ::dlerror();
      error_ = e ? e : std::string("cannot load ") + name;
    }
    if (!handle) return;
    for (const char* s : symbols_) {
      if (!::dlsym(handle, s)) {
        error_ = std::string(sonames_.front()) + " lacks " + s;
        return;  // kept loaded: a library is never unloaded
      }
    }
    // Drops the error left by an earlier name when a later one loaded.
    error_.clear();
    handle_ = handle;
  });
  if (!handle_ && why) *why = error_;
  return handle_ != nullptr;
}

void* LazyLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace fw::detail
