#pragma once
// HTTPS GET for the update host: certificates always verified, redirects followed
// only to HTTPS addresses, the body streamed to the caller.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kx::update {

// The server answered with an error status (4xx, 5xx).
class HttpStatusError : public std::runtime_error {
 public:
  explicit HttpStatusError(long status)
      : std::runtime_error("HTTP " + std::to_string(status)), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// Name resolution, connection or TLS failed: the server was not reached.
class UnreachableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  long timeout_seconds = 15;         // for connecting and for any pause while reading
  std::string ca_file;               // when set, the only authority trusted for the host
};

// Called with each piece of the body; returning false aborts the transfer.
using BodySink = std::function<bool(const char* data, size_t size)>;
// Called once before the body with the announced length (-1 when unknown).
using LengthSink = std::function<void(int64_t length)>;

// Performs the request; throws HttpStatusError, UnreachableError or std::runtime_error.
void http_get(const HttpRequest& request, const BodySink& body, const LengthSink& length = {});

}  // namespace kx::update
