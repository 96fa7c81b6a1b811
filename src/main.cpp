#include "lib/app.hpp"

int main() { doravik_desktop_lib::app_main(); }
