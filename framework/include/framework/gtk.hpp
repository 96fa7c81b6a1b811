// The GTK3 + WebKitGTK backend, which the shipped program's entry hands to the Builder. Declares
// no toolkit type: the program including it still includes no GTK header.
#pragma once

#include <memory>

namespace fw {

class Backend;

std::shared_ptr<Backend> make_gtk_backend();

}  // namespace fw
