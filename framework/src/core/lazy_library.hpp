// Libraries that only rare work needs (the updater's HTTPS, archives and signatures), loaded on
// first use instead of at process start. Each library linked into the executable, with the ones
// it pulls in, adds to what the dynamic linker does before main on every launch; these are used
// by an update check or install, if ever.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace fw::detail {

class LazyLibrary {
 public:
  // `sonames` are tried in order; `symbols` are every function the callers use, and the library
  // counts as loaded only when all of them are there.
  LazyLibrary(std::initializer_list<const char*> sonames, std::initializer_list<const char*> symbols);
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Loads the library on the first call, from any thread, and says whether it can be used; the
  // reason goes to *why when it cannot. Never unloaded.
  bool ready(std::string* why = nullptr);
  // A listed function, once ready() has said true.
  void* symbol(const char* name) const;

 private:
  std::vector<const char*> sonames_, symbols_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

template <typename F>
F lazy_function(const LazyLibrary& library, const char* name) {
  return reinterpret_cast<F>(library.symbol(name));
}

}  // namespace fw::detail

// The function `fn` of a LazyLibrary, typed as its header declares it: FW_LAZY(lib, fn)(args...).
#define FW_LAZY(library, fn) (::fw::detail::lazy_function<decltype(&::fn)>((library), #fn))
