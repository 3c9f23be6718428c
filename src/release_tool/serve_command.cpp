// The `serve` subcommand: a small static HTTP/1.1 server for a release
// directory, on the shared HTTP server core (a thread per connection). File
// bodies are streamed from disk, never held in memory.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "base/text.h"
#include "net/http_server.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "release_tool.h"
#include "static_files.h"

namespace dh::release {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadHeaderTimeout = std::chrono::seconds(30);
constexpr auto kShutdownGrace = std::chrono::seconds(2);
constexpr const char* kServerName = "duskharbor-release";

// Writes an open file as the body, in slices spaced so the average stays at
// `rate` bytes per second when it is not 0 (so a demo shows a download's
// progress on loopback).
void streamFile(ResponseStream& out, const Context& ctx, int fd, uint64_t rate) {
  const size_t slice = rate > 0 ? static_cast<size_t>(std::max<uint64_t>(rate / 20, 1)) : 65536;
  std::string buf(std::min<size_t>(slice, 65536), '\0');
  const auto start = Clock::now();
  uint64_t sent = 0;
  while (!ctx.Done()) {
    size_t want = buf.size();
    if (rate > 0) want = std::min<size_t>(want, slice);
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!out.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    sent += static_cast<uint64_t>(n);
    if (rate > 0) {
      auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
      auto wait = due - Clock::now();
      if (wait > Clock::duration::zero()) ctx.WaitFor(wait);
    }
  }
}

ServerResponse serveFile(const StaticFiles& files, uint64_t rate, const ServerRequest& req) {
  FileLookup found = files.Lookup(req.Method, req.Target);
  ServerResponse res;
  res.Headers.Set("Server", kServerName);
  if (found.Status != 200) {
    res.Status = static_cast<int>(found.Status);
    res.Headers.Set("Content-Type", "text/plain; charset=utf-8");
    if (found.Status == 405) res.Headers.Set("Allow", "GET, HEAD");
    res.Body = std::string(StatusReason(res.Status)) + "\n";
    return res;
  }
  res.Headers.Set("Content-Type", found.ContentType);
  res.Headers.Set("Content-Length", std::to_string(found.Size));
  auto file = std::make_shared<UniqueFd>(std::move(found.File));
  res.Stream = [file, rate, ctx = req.Context](ResponseStream& out) {
    streamFile(out, ctx, file->get(), rate);
  };
  return res;
}

// A numeric address for host: itself when it is one, else the first address
// the resolver gives.
Result<std::string> numericAddress(const std::string& host) {
  unsigned char probe[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, host.c_str(), probe) == 1 ||
      ::inet_pton(AF_INET6, host.c_str(), probe) == 1) {
    return host;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return Fail("resolve " + Quote(host) + ": " + (rc != 0 ? ::gai_strerror(rc) : "no address"));
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr =
      found->ai_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  ::inet_ntop(found->ai_family, addr, text, sizeof text);
  ::freeaddrinfo(found);
  return std::string(text);
}

}  // namespace

int RunServeCommand(const std::vector<std::string>& args) {
  auto opts = ParseOptions(args, {"dir", "port", "host", "port-file", "rate"});
  if (!opts) return UsageError(opts.error().Message());
  auto get = [&](const std::string& name, const std::string& fallback = "") {
    auto it = opts->find(name);
    return it == opts->end() ? fallback : TrimSpace(it->second);
  };
  const std::string dir = get("dir");
  if (dir.empty()) return UsageError("serve: --dir is required");
  const std::string host = get("host", "127.0.0.1");
  if (host.empty()) return UsageError("serve: --host must not be empty");
  const std::string portText = get("port", "0");
  unsigned long port = 0;
  {
    char* end = nullptr;
    errno = 0;
    port = std::strtoul(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || errno != 0 || port > 65535 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
      return UsageError("serve: --port must be a number from 0 to 65535");
    }
  }
  const std::string portFile = get("port-file");
  const std::string rateText = get("rate", "0");
  if (rateText.empty() || rateText.size() > 15 ||
      rateText.find_first_not_of("0123456789") != std::string::npos) {
    return UsageError("serve: --rate must be a number of bytes per second (0: no limit)");
  }
  const uint64_t rate = std::stoull(rateText);

  auto files = StaticFiles::Open(dir);
  if (!files) return Failure("serve: " + files.error().Message());
  auto address = numericAddress(host);
  if (!address) return Failure("serve: " + address.error().Message());

  // Installed before the port is published, so that a SIGINT or SIGTERM sent
  // as soon as it can be read stops the server cleanly; later ones are
  // swallowed while it shuts down.
  const Context stop = Context::Background().WithCancel();
  auto signals = SignalGuard::CancelOnSignal(stop);
  if (!signals) return Failure("serve: " + signals.error().Message());
  std::signal(SIGPIPE, SIG_IGN);

  HttpServerOptions options;
  options.ReadHeaderTimeout = kReadHeaderTimeout;
  const StaticFiles& served = *files;
  HttpServer server(
      [&served, rate](const ServerRequest& req) { return serveFile(served, rate, req); }, options);
  if (auto r = server.Listen(*address, static_cast<uint16_t>(port)); !r) {
    return Failure("serve: " + r.error().Message());
  }
  const unsigned short bound = server.Port();
  std::printf("serving %s at http://%s/\n", dir.c_str(), server.Address().c_str());
  std::fflush(stdout);
  if (!portFile.empty()) {
    // Written whole by one rename, so a reader polling for it never sees a
    // partial number; written after the serving line, so its appearance
    // means that the server is announced.
    if (auto r = atomicWriteFile(portFile, std::to_string(bound) + "\n", 0644); !r) {
      return Failure("serve: " + r.error().Message());
    }
  }

  server.Serve([](const Error& e) {
    std::fprintf(stderr, "duskharbor-release: serve: %s\n", e.Message().c_str());
  });
  while (!stop.WaitFor(std::chrono::hours(1))) {
  }
  (void)server.Shutdown(Context::Background().WithTimeout(kShutdownGrace));
  return kExitOk;
}

}  // namespace dh::release
