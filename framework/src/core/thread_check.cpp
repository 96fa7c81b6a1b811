/*
 * Ends the program when a backend call comes off the main thread, after naming the call's position
 * and backend on stderr.
 */
#include "core/thread_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace fw::detail {

void main_thread_check_failed(const Backend& backend, const char* function, const char* file, int line) {
  std::fprintf(stderr, "[fw] %s:%d: %s (%s backend) called off the main thread\n", file, line, function,
               backend.name().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fw::detail
