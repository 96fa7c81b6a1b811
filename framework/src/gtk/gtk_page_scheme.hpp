// What the window and the command bridge share of the application's URI schemes
// (gtk_page_scheme.cpp): the page scheme's URLs, and the one way a scheme request is answered.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gtk/gtk_backend.hpp"

namespace fw::gtk {

// ASCII lower case: the schemes and hosts of URLs compare without case.
std::string lower(std::string s);
// Whether the URL is one of the application's own pages (fw://…).
bool is_page_scheme_url(const std::string& url);
// "index.html" → "fw://localhost/index.html"; absolute URLs unchanged.
std::string resolve_window_url(const std::string& url);

// Sends a complete response that owns `body` (no copy: pixel answers run to many megabytes);
// `headers` pairs are added to it.
void respond(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
             const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace fw::gtk
