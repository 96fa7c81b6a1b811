/*
 * Starts the program by handing a GTK backend to app_main.
 */
#include "app/app.hpp"
#include "framework/gtk.hpp"

int main() { return doravik_desktop_lib::app_main(fw::make_gtk_backend()); }
