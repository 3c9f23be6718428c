// The download limit: bytes per second through the HTTP client's shared
// budget, against a loopback server that sends as fast as it can. For each
// limit the transfer runs a while; every average over a 5 s stretch (slid in
// 100 ms steps) is compared with the limit. Also two transfers at once
// sharing one limit, and a limit changed in the middle of a transfer.
//
// Usage: rate_limit_bench [seconds-per-limit]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/http_client.h"
#include "net/rate_limiter.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Answers every connection with an endless body, written as fast as the
// client takes it, until the client goes.
class FloodServer {
 public:
  FloodServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FloodServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/flood"; }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    char req[4096];
    (void)::recv(c, req, sizeof req, 0);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\nConnection: close\r\n\r\n";
    (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    std::vector<char> buf(1 << 20, 'x');
    while (!stop_) {
      if (::send(c, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
    }
    ::close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// Bytes received so far, sampled every 100 ms by the measuring thread.
struct Counter {
  std::atomic<int64_t> bytes{0};
};

// Runs `transfers` downloads through one client for `seconds` and returns
// the counter samples (one per 100 ms). `during` runs once half-way.
std::vector<int64_t> measure(dh::RateLimiter& limiter, const std::string& url, int transfers,
                             double seconds, const std::function<void()>& during = {}) {
  dh::HttpClientOptions o;
  o.Limiter = &limiter;
  auto client = dh::NewHttpClient(o);
  Counter counter;
  dh::Context ctx = dh::Context::Background().WithCancel();
  std::vector<std::thread> running;
  for (int i = 0; i < transfers; ++i) {
    running.emplace_back([&] {
      dh::HttpRequest req;
      req.URL = url;
      (void)client->Do(ctx, req, {}, [&](const char*, size_t len) -> dh::Result<void> {
        counter.bytes += static_cast<int64_t>(len);
        return dh::Ok();
      });
    });
  }
  std::vector<int64_t> samples;
  const auto start = Steady::now();
  const int steps = static_cast<int>(seconds * 10);
  for (int i = 0; i <= steps; ++i) {
    std::this_thread::sleep_until(start + i * 100ms);
    samples.push_back(counter.bytes.load());
    if (i == steps / 2 && during) during();
  }
  ctx.Cancel();
  for (auto& t : running) t.join();
  return samples;
}

// The smallest and largest average over 5 s (50 samples apart) in samples
// [from, to), in bytes per second.
std::pair<double, double> windowRange(const std::vector<int64_t>& s, size_t from, size_t to) {
  double lo = 1e300, hi = 0;
  for (size_t i = from; i + 50 < to; ++i) {
    double rate = static_cast<double>(s[i + 50] - s[i]) / 5.0;
    lo = std::min(lo, rate);
    hi = std::max(hi, rate);
  }
  return {lo, hi};
}

bool report(const char* what, double limit, std::pair<double, double> r) {
  const double lo = (r.first / limit - 1) * 100, hi = (r.second / limit - 1) * 100;
  const bool ok = lo >= -10 && hi <= 10;
  std::printf(
      "%-34s limit %10.1f KiB/s  5 s averages %10.1f .. %10.1f KiB/s  (%+.1f %% .. %+.1f %%)  %s\n",
      what, limit / 1024, r.first / 1024, r.second / 1024, lo, hi, ok ? "ok" : "OUTSIDE 10 %");
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 11;
  FloodServer server;
  bool ok = true;
  for (int64_t kib : {256, 1024, 10 * 1024, 100 * 1024}) {
    dh::RateLimiter limiter;
    limiter.SetRate(kib * 1024);
    auto s = measure(limiter, server.URL(), 1, seconds);
    std::string what = "one transfer";
    ok &= report(what.c_str(), static_cast<double>(kib) * 1024, windowRange(s, 0, s.size()));
  }
  {
    dh::RateLimiter limiter;
    limiter.SetRate(4096 * 1024);
    auto s = measure(limiter, server.URL(), 3, seconds);
    ok &= report("three transfers sharing the limit", 4096.0 * 1024, windowRange(s, 0, s.size()));
  }
  {
    // 1 MiB/s, then 8 MiB/s from half-way: each half measured on its own
    // (from 2 s after the change, the time a saved setting may take).
    dh::RateLimiter limiter;
    limiter.SetRate(1024 * 1024);
    const double twice = std::max(seconds * 2, 16.0);
    auto s = measure(limiter, server.URL(), 1, twice, [&] { limiter.SetRate(8 * 1024 * 1024); });
    const size_t half = s.size() / 2;
    ok &= report("changed mid-transfer: before", 1024.0 * 1024, windowRange(s, 0, half + 1));
    ok &= report("changed mid-transfer: after", 8192.0 * 1024, windowRange(s, half + 20, s.size()));
  }
  return ok ? 0 : 1;
}
