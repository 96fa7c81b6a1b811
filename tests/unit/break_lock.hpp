// Leaves a state object's lock broken, as a failure while it was held would.
#pragma once

#include <stdexcept>

template <class Guarded>
void break_lock(Guarded& guarded) {
  try {
    auto lock = guarded.lock();
    throw std::runtime_error("failure while the state is held");
  } catch (const std::runtime_error&) {
  }
}
