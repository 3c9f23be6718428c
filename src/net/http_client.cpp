#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/c_handle.h"
#include "base/mutex.h"
#include "base/text.h"
#include "net/url_redaction.h"

namespace dh {
namespace {

using Steady = std::chrono::steady_clock;

constexpr long kReceiveBufferSize = 64 * 1024;
// Upper bound of one wait in the transfer loop. Cancellation also wakes the
// loop at once; the bound keeps deadlines and the header timer accurate.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// curl_global_init is not thread-safe; run it once before the first handle.
void globalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using EasyPtr = CHandle<CURL, curl_easy_cleanup>;
using MultiPtr = CHandle<CURLM, curl_multi_cleanup>;
using SlistPtr = CHandle<curl_slist, curl_slist_free_all>;

// The first non-empty value among the given environment variables.
std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

bool hasSchemeHttps(std::string_view url) { return HasPrefixFoldASCII(url, "https://"); }

using UrlPtr = CHandle<CURLU, curl_url_cleanup>;
using CurlTextPtr = CHandle<char, curl_free>;

// The host (IPv6 literals in brackets) and port of a URL as curl reads it;
// nothing when curl cannot parse it, which the request then reports.
std::optional<std::pair<std::string, std::string>> urlHostPort(const char* url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  CurlTextPtr hostText(host);
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlTextPtr portText(port);
  return std::make_pair(std::string(host), std::string(port));
}

bool isIPLiteral(const std::string& host) {
  if (host.starts_with('[')) return true;
  in_addr v4;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// Shared DNS cache and TLS sessions between all handles of one client. The
// share interface requires the caller to provide the locking.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(share_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return share_; }

 private:
  // curl takes and gives up a lock in two calls, beyond what the analysis
  // follows; the locks guard curl's shared data, none of ours.
  static void lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) DH_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->mutexFor(data).Lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) DH_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->mutexFor(data).Unlock();
  }
  Mutex& mutexFor(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    return locks_[i < kLocks ? i : 0];
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  Mutex locks_[kLocks];
};

// One reusable transfer slot: an easy handle and the multi handle that drives
// it. The multi handle keeps the connection cache, so a slot taken from the
// idle pool reuses the keep-alive connections of its earlier requests.
struct Session {
  MultiPtr multi;
  EasyPtr easy;
};

// Lets a cancellation callback wake the transfer loop. The callback may run
// on another thread after the request finished, so the loop detaches the
// multi handle under the lock before the session goes back to the pool.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}

  Mutex mu;
  CURLM* multi DH_GUARDED_BY(mu) = nullptr;
  void wake() DH_EXCLUDES(mu) {
    MutexLock lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void detach() DH_EXCLUDES(mu) {
    MutexLock lock(mu);
    multi = nullptr;
  }
};

// Per-request state reached from curl's callbacks.
struct Exchange {
  const HttpClient::HeadHandler* onHead = nullptr;
  const HttpClient::BodyHandler* onBody = nullptr;
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  RateLimiter* limiter = nullptr;
  bool limiterCancelled = false;  // the context ended a wait for the budget

  HttpResponseHead head;       // of the response being received
  bool headDelivered = false;  // onHead has been called
  bool bodyDeclined = false;   // onHead returned false
  bool hasLocation = false;    // the current response carries a Location header
  std::optional<Error> bodyError;

  // Response-header timer: armed when a request is about to be sent,
  // disarmed when a response's header block is complete.
  std::atomic<bool> awaitingHeaders{false};
  const Clock* clock = nullptr;  // the client's time source
  Steady::time_point requestSentAt{};
  // Stall timer: the time the last header block ended or the last body bytes
  // arrived; unset until a header block is complete.
  std::optional<Steady::time_point> lastDataAt;
  // Low-speed stretch: when the current one began (with the header block, then
  // each time one ended fast enough) and the body bytes since.
  std::optional<Steady::time_point> stretchStart;
  int64_t stretchBytes = 0;

  // Calls onHead with the final response's head, once.
  bool deliverHead() {
    if (headDelivered) return !bodyDeclined;
    headDelivered = true;
    curl_off_t len = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) len = -1;
    head.ContentLength = len >= 0 ? static_cast<int64_t>(len) : -1;
    long code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) {
      head.Status = code;
    }
    if (*onHead && !(*onHead)(head)) bodyDeclined = true;
    return !bodyDeclined;
  }
};

// "60 s" for whole seconds, "250 ms" otherwise.
std::string describeDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// "1 KiB/s" for whole KiB, "300 bytes/s" otherwise.
std::string describeRate(int64_t bytesPerSecond) {
  if (bytesPerSecond % 1024 == 0) return std::to_string(bytesPerSecond / 1024) + " KiB/s";
  return std::to_string(bytesPerSecond) + " bytes/s";
}

// Header lines of every response in a redirect chain arrive here; the status
// line of each resets the recorded head, so the last one wins.
size_t onHeaderLine(char* data, size_t size, size_t nitems, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * nitems;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    ex->head = HttpResponseHead{};
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    ex->head.StatusText = std::string(rest);
    long code = 0;
    for (char c : rest.substr(0, 3)) {
      if (c < '0' || c > '9') break;
      code = code * 10 + (c - '0');
    }
    ex->head.Status = code;
    ex->hasLocation = false;
  } else if (line.empty()) {
    ex->awaitingHeaders.store(false, std::memory_order_relaxed);
    ex->lastDataAt = ex->clock->Now();
    ex->stretchStart = ex->lastDataAt;
    ex->stretchBytes = 0;
    // The end of a header block. Unless curl is about to follow a redirect
    // (or this was an interim 1xx answer) this is the final response: hand
    // its head over now, so that a caller sees it even if no body follows.
    long code = ex->head.Status;
    bool interim = code >= 100 && code < 200;
    bool followed = ex->hasLocation &&
                    (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
    if (!interim && !followed && !ex->deliverHead()) return 0;
  } else if (line.size() > 9 && HasPrefixFoldASCII(line, "location:")) {
    ex->hasLocation = true;
  } else {
    // The few headers a resumed or ranged download needs.
    static constexpr std::pair<std::string_view, std::string HttpResponseHead::*> kKept[] = {
        {"etag:", &HttpResponseHead::ETag},
        {"last-modified:", &HttpResponseHead::LastModified},
        {"content-range:", &HttpResponseHead::ContentRange},
        {"retry-after:", &HttpResponseHead::RetryAfter},
    };
    for (const auto& [name, field] : kKept) {
      if (HasPrefixFoldASCII(line, name)) {
        std::string_view value = line.substr(name.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
          value.remove_suffix(1);
        ex->head.*field = std::string(value);
      }
    }
  }
  return len;
}

size_t onBodyData(char* data, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * nmemb;
  ex->lastDataAt = ex->clock->Now();
  ex->stretchBytes += static_cast<int64_t>(len);
  if (!ex->deliverHead()) return CURL_WRITEFUNC_ERROR;
  if (len == 0 || !*ex->onBody) return len;
  // With no limit at the moment there is nothing to wait for; a limit set
  // later applies from the next piece on.
  if (ex->limiter != nullptr && !ex->limiter->Unlimited()) {
    // The wait for the budget holds the body back (the socket is not read
    // meanwhile) and counts as data arriving, not as a stall; nor is the
    // time it takes counted against the low-speed rule, which is about the
    // server, not about a limit of our own.
    const Steady::time_point waitFrom = ex->clock->Now();
    if (!ex->limiter->Take(*ex->ctx, len)) {
      ex->limiterCancelled = true;
      return CURL_WRITEFUNC_ERROR;
    }
    ex->lastDataAt = ex->clock->Now();
    if (ex->stretchStart) *ex->stretchStart += *ex->lastDataAt - waitFrom;
  }
  Result<void> r = (*ex->onBody)(data, len);
  if (!r) {
    ex->bodyError = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Called for every request of a redirect chain, after the connection is set
// up and just before the request goes out.
int onRequestReady(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  ex->requestSentAt = ex->clock->Now();
  ex->awaitingHeaders.store(true, std::memory_order_relaxed);
  return CURL_PREREQFUNC_OK;
}

// With a resolver of our own, names it answered are in curl's DNS cache and
// never get here; an IP literal needs no lookup; any other name is refused
// here, so it never reaches the system resolver.
int onResolveStart(void*, void*, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  char* url = nullptr;
  if (curl_easy_getinfo(ex->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    return 1;
  }
  auto hostPort = urlHostPort(url);
  return hostPort && isIPLiteral(hostPort->first) ? 0 : 1;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(const HttpClientOptions& options) : options_(options) { globalInitOnce(); }

  Result<HttpResponseHead> Do(const Context& ctx, const HttpRequest& req, const HeadHandler& onHead,
                              const BodyHandler& onBody) override {
    if (auto err = ctx.Err()) return Fail(Error::Wrap(describe(req), *err));
    std::unique_ptr<Session> s = acquire();
    if (!s) return Fail(describe(req) + ": cannot create transfer handle");
    bool reusable = false;
    Result<HttpResponseHead> r = perform(*s, ctx, req, onHead, onBody, reusable);
    // A handle that took part in an exchange that did not complete is closed,
    // never pooled: libcurl may keep state from the failed transfer (after a
    // refused scheme or a malformed URL it refuses options on the next one).
    if (reusable) release(std::move(s));
    return r;
  }

 private:
  // The request as every error names it: its URL without credentials.
  // Ends the current low-speed stretch once it is LowSpeedTime long: the
  // reason to fail when it brought too few bytes, else nothing, and the next
  // stretch begins.
  std::optional<std::string> tooSlow(Exchange& ex) const {
    if (options_.LowSpeedLimit <= 0 || !ex.stretchStart ||
        ex.awaitingHeaders.load(std::memory_order_relaxed)) {
      return std::nullopt;
    }
    const Steady::time_point now = ex.clock->Now();
    if (now - *ex.stretchStart < options_.LowSpeedTime) return std::nullopt;
    const double need = static_cast<double>(options_.LowSpeedLimit) *
                        std::chrono::duration<double>(options_.LowSpeedTime).count();
    if (static_cast<double>(ex.stretchBytes) < need) {
      return "less than " + describeRate(options_.LowSpeedLimit) + " received over " +
             describeDuration(options_.LowSpeedTime);
    }
    ex.stretchStart = now;
    ex.stretchBytes = 0;
    return std::nullopt;
  }

  static std::string describe(const HttpRequest& req) {
    return (req.Method.empty() ? std::string("GET") : req.Method) + " " + Quote(RedactURL(req.URL));
  }

  std::unique_ptr<Session> acquire() DH_EXCLUDES(poolMu_) {
    {
      MutexLock lock(poolMu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Session>();
    s->multi.reset(curl_multi_init());
    s->easy.reset(curl_easy_init());
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  void release(std::unique_ptr<Session> s) DH_EXCLUDES(poolMu_) {
    MutexLock lock(poolMu_);
    // A handful of idle slots covers the launcher's concurrency; extra ones
    // are closed rather than kept around.
    if (idle_.size() < kMaxIdleSessions) idle_.push_back(std::move(s));
  }

  // Options are set afresh on every request; the proxy and trust settings are
  // read from the environment here, per request.
  Result<void> configure(CURL* h, const HttpRequest& req, Exchange& ex, curl_slist* headers,
                         curl_slist* resolved, char* errorBuffer) {
    curl_easy_reset(h);
    auto set = [&](CURLoption opt, auto value) -> bool {
      return curl_easy_setopt(h, opt, value) == CURLE_OK;
    };
    bool ok = true;
    ok &= set(CURLOPT_URL, req.URL.c_str());
    ok &= set(CURLOPT_SHARE, share_.get());
    ok &= set(CURLOPT_NOSIGNAL, 1L);
    ok &= set(CURLOPT_ERRORBUFFER, errorBuffer);
    ok &= set(CURLOPT_PROTOCOLS_STR, "http,https");
    ok &= set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    ok &= set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    ok &= set(CURLOPT_FOLLOWLOCATION, 1L);
    ok &= set(CURLOPT_MAXREDIRS, options_.MaxRedirects);
    ok &= set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout.count()));
    ok &= set(CURLOPT_TCP_KEEPALIVE, 1L);
    ok &= set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.KeepAliveInterval.count()));
    ok &= set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.KeepAliveInterval.count()));
    ok &= set(CURLOPT_MAXAGE_CONN, static_cast<long>(options_.IdleConnectionMaxAge.count()));
    ok &= set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    ok &= set(CURLOPT_SSL_VERIFYPEER, 1L);
    ok &= set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (std::string f = firstEnv({"SSL_CERT_FILE"}); !f.empty())
      ok &= set(CURLOPT_CAINFO, f.c_str());
    if (std::string d = firstEnv({"SSL_CERT_DIR"}); !d.empty())
      ok &= set(CURLOPT_CAPATH, d.c_str());

    // libcurl itself ignores upper-case HTTP_PROXY; apply the usual convention
    // explicitly (lower-case first, upper-case when it is absent). An empty
    // proxy string turns proxying off rather than consulting the environment.
    std::string proxy = hasSchemeHttps(req.URL) ? firstEnv({"https_proxy", "HTTPS_PROXY"})
                                                : firstEnv({"http_proxy", "HTTP_PROXY"});
    std::string noProxy = firstEnv({"no_proxy", "NO_PROXY"});
    ok &= set(CURLOPT_PROXY, proxy.c_str());
    ok &= set(CURLOPT_NOPROXY, noProxy.c_str());
    // The answer to a tunnel's CONNECT is not the response; keep it away from
    // the header callback.
    ok &= set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (req.Method == "HEAD") {
      ok &= set(CURLOPT_NOBODY, 1L);
    } else if (req.Method.empty() || req.Method == "GET") {
      ok &= set(CURLOPT_HTTPGET, 1L);
    } else {
      return Fail("unsupported method " + Quote(req.Method));
    }
    if (headers != nullptr) ok &= set(CURLOPT_HTTPHEADER, headers);
    ok &= set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
    ok &= set(CURLOPT_HEADERDATA, &ex);
    ok &= set(CURLOPT_WRITEFUNCTION, &onBodyData);
    ok &= set(CURLOPT_WRITEDATA, &ex);
    ok &= set(CURLOPT_PREREQFUNCTION, &onRequestReady);
    ok &= set(CURLOPT_PREREQDATA, &ex);
    if (options_.Resolver) {
      if (resolved != nullptr) ok &= set(CURLOPT_RESOLVE, resolved);
      ok &= set(CURLOPT_RESOLVER_START_FUNCTION, &onResolveStart);
      ok &= set(CURLOPT_RESOLVER_START_DATA, &ex);
    }
    if (!ok) return Fail("invalid request options");
    return Ok();
  }

  // The DNS-cache entry for the URL's host from the own resolver: its
  // addresses ("host:port:addr,addr"), or the removal of an earlier entry
  // ("-host:port") when it refuses the name. Empty without an own resolver,
  // for IP literals and for URLs curl cannot parse.
  std::string resolveEntry(const HttpRequest& req) const {
    if (!options_.Resolver) return {};
    auto hostPort = urlHostPort(req.URL.c_str());
    if (!hostPort || isIPLiteral(hostPort->first)) return {};
    const auto& [host, port] = *hostPort;
    auto addresses = options_.Resolver(host);
    std::string joined;
    if (addresses) {
      for (const std::string& a : *addresses) {
        if (a.empty()) continue;
        if (!joined.empty()) joined += ',';
        joined += a.find(':') != std::string::npos ? "[" + a + "]" : a;
      }
    }
    if (joined.empty()) return "-" + host + ":" + port;
    return host + ":" + port + ":" + joined;
  }

  // reusable is set when the exchange completed and the handle may be pooled.
  Result<HttpResponseHead> perform(Session& s, const Context& ctx, const HttpRequest& req,
                                   const HeadHandler& onHead, const BodyHandler& onBody,
                                   bool& reusable) {
    CURL* h = s.easy.get();
    CURLM* m = s.multi.get();
    Exchange ex;
    ex.onHead = &onHead;
    ex.onBody = &onBody;
    ex.easy = h;
    ex.ctx = &ctx;
    ex.limiter = options_.Limiter;
    ex.clock = options_.TimeSource != nullptr ? options_.TimeSource : &SteadyClock();

    SlistPtr headers;
    for (const auto& [name, value] : req.Headers) {
      std::string line = name + ": " + value;
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next == nullptr) return Fail(describe(req) + ": out of memory");
      (void)headers.release();
      headers.reset(next);
    }
    SlistPtr resolved;
    if (std::string entry = resolveEntry(req); !entry.empty()) {
      resolved.reset(curl_slist_append(nullptr, entry.c_str()));
      if (!resolved) return Fail(describe(req) + ": out of memory");
    }
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    if (auto r = configure(h, req, ex, headers.get(), resolved.get(), errorBuffer); !r) {
      curl_easy_reset(h);
      return Fail(Error::Wrap(describe(req), r.error()));
    }

    if (curl_multi_add_handle(m, h) != CURLM_OK) {
      curl_easy_reset(h);
      return Fail(describe(req) + ": cannot start transfer");
    }
    auto waker = std::make_shared<Waker>(m);
    Context::Registration reg = ctx.OnCancel([waker] { waker->wake(); });

    std::optional<Error> loopError;
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        loopError = Error(describe(req) + ": " + curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (auto err = ctx.Err()) {
        loopError = Error::Wrap(describe(req), *err);
        break;
      }
      if (ex.awaitingHeaders.load(std::memory_order_relaxed) &&
          ex.clock->Now() - ex.requestSentAt >= options_.ResponseHeaderTimeout) {
        loopError = Error(describe(req) + ": timeout awaiting response headers");
        break;
      }
      if (!ex.awaitingHeaders.load(std::memory_order_relaxed) && ex.lastDataAt &&
          ex.clock->Now() - *ex.lastDataAt >= options_.StallTimeout) {
        loopError = Error(describe(req) + ": no data received for " +
                          describeDuration(options_.StallTimeout));
        break;
      }
      if (auto slow = tooSlow(ex)) {
        loopError = Error(describe(req) + ": " + *slow);
        break;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
      if (auto left = ctx.Remaining()) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*left));
      }
      int active = 0;
      mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), &active);
      if (mc != CURLM_OK) {
        loopError = Error(describe(req) + ": " + curl_multi_strerror(mc));
        break;
      }
      if (active == 0 && req.OnIdle) req.OnIdle();
    }
    waker->detach();
    curl_multi_remove_handle(m, h);

    Result<HttpResponseHead> out = ex.head;
    if (ex.limiterCancelled) {
      out = Fail(Error::Wrap(describe(req), ctx.Err().value_or(CanceledError())));
    } else if (loopError) {
      out = Fail(*loopError);
    } else if (ex.bodyError) {
      out = Fail(*ex.bodyError);
    } else if (result == CURLE_WRITE_ERROR && ex.bodyDeclined) {
      out = ex.head;
    } else if (result != CURLE_OK) {
      std::string detail =
          errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(result);
      const bool unreached = result == CURLE_COULDNT_RESOLVE_HOST ||
                             result == CURLE_COULDNT_RESOLVE_PROXY ||
                             result == CURLE_COULDNT_CONNECT;
      out = Fail(Error(describe(req) + ": " + detail,
                       unreached ? ErrorKind::kUnreachable : ErrorKind::kOther));
    } else {
      // A response without a body (or a HEAD) still gets its head delivered.
      (void)ex.deliverHead();
      out = ex.head;
      reusable = true;
    }
    // Drop references to this request's buffers before the handle is pooled.
    curl_easy_reset(h);
    return out;
  }

  static constexpr size_t kMaxIdleSessions = 8;
  const HttpClientOptions options_;
  Share share_;
  Mutex poolMu_;
  std::vector<std::unique_ptr<Session>> idle_ DH_GUARDED_BY(poolMu_);
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  return std::make_shared<CurlClient>(options);
}

}  // namespace dh
