#include "update/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kx::update {

namespace {

void global_init() {
  // curl_global_init is not thread-safe in every libcurl build, so the first caller runs it while
  // concurrent callers wait here.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const BodySink* body = nullptr;
  const LengthSink* length = nullptr;
  bool length_reported = false;
  bool aborted_by_sink = false;
  long status = 0;
};

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->status = response_code(t->curl);
  if (t->status >= 400) return size * n;  // error pages are read and dropped
  if (!t->length_reported) {
    t->length_reported = true;
    curl_off_t len = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (*t->length) (*t->length)(len);
  }
  if (!(*t->body)(data, size * n)) {
    t->aborted_by_sink = true;
    // Accepting fewer bytes than offered makes libcurl stop with a write error; the flag lets
    // http_get tell this from a real failure.
    return 0;
  }
  return size * n;
}

bool unreachable(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return true;
    default:
      return false;
  }
}

// A time-out before the TLS handshake completed means the host never answered as a
// server: that is "not reachable", unlike a server that stalls after it was reached.
bool timed_out_before_handshake(CURL* curl, CURLcode rc) {
  if (rc != CURLE_OPERATION_TIMEDOUT) return false;
  curl_off_t handshake_done = 0;
  if (curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &handshake_done) != CURLE_OK) return false;
  return handshake_done == 0;
}

}  // namespace

void http_get(const HttpRequest& request, const BodySink& body, const LengthSink& length) {
  global_init();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("HTTP-Client konnte nicht angelegt werden");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  for (const auto& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) throw std::runtime_error("HTTP-Kopfzeilen konnten nicht gesetzt werden");
    headers.release();
    headers.reset(next);
  }
  Transfer t;
  t.curl = curl.get();
  t.body = &body;
  LengthSink no_length = [](int64_t) {};
  t.length = length ? &length : &no_length;
  char error[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Nothing but HTTPS, also after a redirect, and the certificate is always checked.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A configured authority is the only one trusted for the update host (pinned), on
  // Schannel as with OpenSSL: a company's TLS-inspecting root in the system's store then
  // cannot stand in for it. Without one the system's authorities decide.
  if (!request.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  long status = response_code(c);
  if (status >= 400) throw HttpStatusError(status);
  if (rc != CURLE_OK) {
    if (t.aborted_by_sink) throw std::runtime_error("Übertragung abgebrochen");
    std::string why = error[0] ? error : curl_easy_strerror(rc);
    if (unreachable(rc) || timed_out_before_handshake(c, rc)) throw UnreachableError(why);
    throw std::runtime_error(why);
  }
  if (!t.length_reported) (*t.length)(0);  // an empty body
}

}  // namespace kx::update
