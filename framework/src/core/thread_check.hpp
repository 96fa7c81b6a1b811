// Debug-build check that a backend operation runs on the main thread, which owns every window,
// webview, menu and tray object of the toolkit. A call from another thread would touch toolkit
// state unsynchronised and fail far from its cause; here it stops the program at the call.
// Compiled out under NDEBUG (the shipped and the tested RelWithDebInfo builds).
#pragma once

#include "framework/backend.hpp"

namespace fw::detail {

[[noreturn]] void main_thread_check_failed(const Backend& backend, const char* function, const char* file, int line);

}  // namespace fw::detail

#ifdef NDEBUG
#define FW_DCHECK_MAIN_THREAD(backend) static_cast<void>(0)
#else
#define FW_DCHECK_MAIN_THREAD(backend)                                                              \
  do {                                                                                              \
    const ::fw::Backend& fw_dcheck_backend_ = (backend);                                            \
    if (!fw_dcheck_backend_.on_main_thread())                                                       \
      ::fw::detail::main_thread_check_failed(fw_dcheck_backend_, __func__, __FILE__, __LINE__);     \
  } while (false)
#endif
