#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/rate_limiter.h"

namespace dh {

struct HttpRequest {
  std::string Method = "GET";  // "GET" or "HEAD"
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  // When set, called on the requesting thread each time the exchange has
  // waited a poll slice (50 ms) with nothing arriving: a caller that reports
  // progress learns that time passes without bytes (a stalled server).
  std::function<void()> OnIdle{};
};

struct HttpResponseHead {
  long Status = 0;
  std::string StatusText;      // the whole status as received, code included: "404 Not Found"
  int64_t ContentLength = -1;  // -1 when the response declares none
  // Validators and range answer of the final response, as received (empty
  // when absent): "ETag", "Last-Modified", "Content-Range", "Retry-After".
  std::string ETag;
  std::string LastModified;
  std::string ContentRange;
  std::string RetryAfter;
};

// The limits of an HttpClient. The defaults are the launcher's; tests pass
// shorter ones.
struct HttpClientOptions {
  // TCP connect and TLS handshake of one connection, together.
  std::chrono::milliseconds ConnectTimeout{15000};
  // From sending a request until its response's header block is complete.
  std::chrono::milliseconds ResponseHeaderTimeout{30000};
  // TCP keep-alive: idle time before the first probe and between probes.
  std::chrono::seconds KeepAliveInterval{30};
  // Pooled connections older than this are not reused.
  std::chrono::seconds IdleConnectionMaxAge{90};
  long MaxRedirects = 10;
  // A response that delivers no byte for this long after its header block
  // (a server that stopped sending mid-body) fails.
  std::chrono::milliseconds StallTimeout{60000};
  // A body that brings less than LowSpeedLimit bytes per second on average
  // over a stretch of LowSpeedTime (counted in consecutive stretches from its
  // header block on) fails as a stalled one does: a server that drips a byte
  // now and then never reaches the stall limit. A transfer that keeps above
  // it runs for however long it takes. LowSpeedLimit 0: no such limit.
  int64_t LowSpeedLimit = 1024;
  std::chrono::milliseconds LowSpeedTime{60000};
  // The clock the response-header and stall limits are measured on; nullptr:
  // SteadyClock(). Tests pass one they move themselves. It must outlive the
  // client.
  const Clock* TimeSource = nullptr;
  // Looks up the addresses of a host name. Empty: the system resolver. When
  // set, the request URL's host name is looked up through it alone: a name it
  // refuses, and any other name reached on the way (a redirect to another
  // host), fails as unresolvable without reaching the system resolver; IP
  // literals need no lookup. Called on the requesting thread, from several
  // at once. Tests use it.
  std::function<Result<std::vector<std::string>>(const std::string& host)> Resolver{};
  // The budget every response body of this client is taken from before it is
  // handed on (its rate may change while transfers run); nullptr: no limit.
  // It must outlive the client.
  RateLimiter* Limiter = nullptr;
};

// The shared HTTP client of an Updater (libcurl). Safe to use from several
// threads at once; connections are pooled and reused.
//
// Proxies come from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (either letter case),
// the limits of HttpClientOptions (by default connect and TLS handshake 15 s,
// response headers 30 s after the request was sent, idle pooled connections
// closed after 90 s, at most 10 redirects, 60 s without a byte of the body
// or under 1 KiB/s over 60 s),
// no overall time-out, HTTP/1.1,
// TLS verified against the system trust store (or SSL_CERT_FILE /
// SSL_CERT_DIR when set).
//
// The proxy and trust variables are read on every request, so a change of
// the environment applies to the next request. For each scheme the
// lower-case variable wins over the upper-case one when both are set.
class HttpClient {
 public:
  // Called once with the final response's status and headers, before any body.
  // Returning false ends the exchange without reading the body; Do then
  // succeeds with that head.
  using HeadHandler = std::function<bool(const HttpResponseHead&)>;
  // Called with each piece of the body, in order. An error aborts the
  // transfer and is what Do returns.
  using BodyHandler = std::function<Result<void>(const char* data, size_t len)>;

  virtual ~HttpClient() = default;

  // Sends one request under ctx (cancellation or the deadline aborts a
  // connect, a handshake or a stalled read within 100 ms, with the context's
  // error as the cause). Transport failures are returned as errors; any HTTP
  // status is a success at this level. onBody may be empty for HEAD or when
  // onHead declines the body.
  virtual Result<HttpResponseHead> Do(const Context& ctx, const HttpRequest& req,
                                      const HeadHandler& onHead, const BodyHandler& onBody) = 0;
};

// A libcurl client with the given limits.
std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options = {});

}  // namespace dh
