// HTTPS requests of the updater, through libcurl (loaded on first use).
// The calls go through function pointers: the type-checking wrapper macros would hide them.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/lazy_library.hpp"
#include "core/updater_detail.hpp"

namespace fw::detail {

namespace {

// The function-local static is built on the first call, once even when several threads arrive
// together. The list holds the names this file uses through CURL_FN, so keep the two in step.
LazyLibrary& curl_library() {
  static LazyLibrary library({"libcurl.so.4"}, {
      "curl_easy_cleanup", "curl_easy_getinfo", "curl_easy_init", "curl_easy_perform", "curl_easy_setopt",
      "curl_easy_strerror", "curl_free", "curl_global_init", "curl_url", "curl_url_cleanup", "curl_url_get",
      "curl_url_set"});
  return library;
}
#define CURL_FN(fn) FW_LAZY(curl_library(), fn)

// curl_global_init has to finish before other curl calls, and call_once makes concurrent callers
// wait for the one that runs it. Both callers check ready() first, since this call needs the
// loaded library too.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { CURL_FN(curl_global_init)(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { CURL_FN(curl_easy_cleanup)(h); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* h) const { CURL_FN(curl_url_cleanup)(h); }
};

// State shared between one https_get call and its on_body callbacks. The two flags record why
// on_body stopped, because curl reports both cases as the same write error.
struct Transfer {
  const std::function<bool(std::string_view)>* sink;
  uint64_t max_bytes = 0;
  uint64_t received = 0;
  bool too_large = false;
  bool sink_failed = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Counted before the sink sees the piece: with max_bytes 100 and 90 received, a piece of 20
  // makes 110 and is dropped whole. A limit of 0 turns the check off.
  t->received += n;
  if (t->max_bytes && t->received > t->max_bytes) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!(*t->sink)(std::string_view(data, n))) {
    t->sink_failed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// CURLOPT_LOW_SPEED_TIME takes whole seconds and reads 0 as no limit, so a plain division would
// turn 500 ms into none. Here (500 + 999) / 1000 gives 1, and 2000 ms stays 2.
long as_seconds_rounded_up(std::chrono::milliseconds ms) {
  return static_cast<long>((ms.count() + 999) / 1000);
}

}  // namespace

bool is_https_address(const std::string& url) {
  // False also when libcurl cannot be loaded; https_get reports that case itself before it asks
  // here.
  if (!curl_library().ready()) return false;
  init_curl_once();
  std::unique_ptr<CURLU, CurlUrlDeleter> u(CURL_FN(curl_url)());
  // With flags 0 curl guesses no scheme, so a bare host and path is refused.
  if (!u || CURL_FN(curl_url_set)(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = CURL_FN(curl_url_get)(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            CURL_FN(curl_url_get)(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme &&
            std::string_view(scheme) == "https" && host && *host;
  // curl allocated these strings. curl_free accepts null, which host still is when reading the
  // scheme failed.
  CURL_FN(curl_free)(scheme);
  CURL_FN(curl_free)(host);
  return ok;
}

Status https_get(const HttpsRequest& request, const std::function<bool(std::string_view)>& sink,
                 std::string* sink_error) {
  if (std::string why; !curl_library().ready(&why))
    return make_error("could not start an HTTPS request for " + request.what + ": " + why);
  init_curl_once();
  if (!is_https_address(request.url)) return make_error(request.what + " address is not an HTTPS address: " + request.url);
  std::unique_ptr<CURL, CurlDeleter> h(CURL_FN(curl_easy_init)());
  if (!h) return make_error("could not start an HTTPS request for " + request.what);
  CURL* c = h.get();
  // Starts empty so that the error branches can tell whether curl wrote a message; otherwise they
  // use the general text for the result code.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t{&sink, request.max_bytes};

  CURL_FN(curl_easy_setopt)(c, CURLOPT_URL, request.url.c_str());
  CURL_FN(curl_easy_setopt)(c, CURLOPT_ERRORBUFFER, errbuf);
  CURL_FN(curl_easy_setopt)(c, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for name look-ups
  CURL_FN(curl_easy_setopt)(c, CURLOPT_PROTOCOLS_STR, "https");
  CURL_FN(curl_easy_setopt)(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  CURL_FN(curl_easy_setopt)(c, CURLOPT_FOLLOWLOCATION, 1L);
  CURL_FN(curl_easy_setopt)(c, CURLOPT_MAXREDIRS, 5L);
  CURL_FN(curl_easy_setopt)(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  CURL_FN(curl_easy_setopt)(c, CURLOPT_USERAGENT, "fw-updater/1");
  CURL_FN(curl_easy_setopt)(c, CURLOPT_WRITEFUNCTION, &on_body);
  CURL_FN(curl_easy_setopt)(c, CURLOPT_WRITEDATA, &t);
  // Lets curl refuse by the announced size; a response that announces none is caught by the count
  // in on_body.
  if (request.max_bytes) CURL_FN(curl_easy_setopt)(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  // The file takes the place of the default bundle; the system's certificate directory stays.
  if (request.ca_file) CURL_FN(curl_easy_setopt)(c, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.connect_limit.count() > 0)
    CURL_FN(curl_easy_setopt)(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  if (request.total_limit.count() > 0)
    CURL_FN(curl_easy_setopt)(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
  if (request.stall_limit.count() > 0) {
    CURL_FN(curl_easy_setopt)(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    CURL_FN(curl_easy_setopt)(c, CURLOPT_LOW_SPEED_TIME, as_seconds_rounded_up(request.stall_limit));
  }

  CURLcode rc = CURL_FN(curl_easy_perform)(c);
  // Tested before the general result, because a stop by on_body comes back as a write error that
  // would hide the reason.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return make_error(request.what + " at " + request.url + " is larger than " + std::to_string(request.max_bytes) +
                      " bytes");
  if (t.sink_failed) return make_error(sink_error && !sink_error->empty() ? *sink_error : "could not store " + request.what);
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return make_error("the request for " + request.what + " at " + request.url + " timed out (" +
                      one_line(errbuf[0] ? errbuf : CURL_FN(curl_easy_strerror)(rc)) + ")");
  if (rc != CURLE_OK)
    return make_error("the request for " + request.what + " at " + request.url + " failed: " +
                      one_line(errbuf[0] ? errbuf : CURL_FN(curl_easy_strerror)(rc)));
  long code = 0;
  CURL_FN(curl_easy_getinfo)(c, CURLINFO_RESPONSE_CODE, &code);
  // For curl an HTTP error status is still a completed transfer, so the body of an error page has
  // already gone to the sink. What the sink stored counts only when this function succeeds.
  if (code < 200 || code > 299)
    return make_error("the request for " + request.what + " at " + request.url + " was answered with HTTP status " +
                      std::to_string(code));
  return {};
}

}  // namespace fw::detail
