#include "lib/app.hpp"

int main() { return doravik_desktop_lib::app_main(); }
