#include "framework/gtk.hpp"
#include "lib/app.hpp"

int main() { return doravik_desktop_lib::app_main(fw::make_gtk_backend()); }
