#include "support/release_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"

namespace dh::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The path part of a request target: no query, and no scheme and host when a
// proxy sent the absolute form.
std::string pathOf(std::string_view target) {
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  return std::string(target);
}

struct Route {
  std::shared_ptr<const std::string> body;  // in-memory content
  std::string diskPath;                     // or a file streamed from disk
  Behavior behavior;
};

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

struct ReleaseServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  uint16_t port = 0;
  int wakePipe[2] = {-1, -1};

  mutable Mutex mu;
  CondVar stopCv;
  bool stopping DH_GUARDED_BY(mu) = false;
  std::map<std::string, Route> routes DH_GUARDED_BY(mu);
  std::vector<RecordedRequest> requests DH_GUARDED_BY(mu);
  // connection number -> socket descriptor
  std::map<int, int> liveFds DH_GUARDED_BY(mu);
  // request target -> responses dropped
  std::map<std::string, int> dropsDone DH_GUARDED_BY(mu);
  // request target -> refusals answered
  std::map<std::string, int> refusalsDone DH_GUARDED_BY(mu);
  int connections DH_GUARDED_BY(mu) = 0;
  std::vector<std::thread> workers DH_GUARDED_BY(mu);
  std::thread acceptThread;

  void start() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    if (::pipe(wakePipe) != 0) std::abort();
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  void stop() {
    {
      MutexLock lock(mu);
      stopping = true;
      // Unblocks reads and writes of every connection thread.
      for (const auto& [id, fd] : liveFds) ::shutdown(fd, SHUT_RDWR);
    }
    stopCv.NotifyAll();
    char c = 0;
    (void)!::write(wakePipe[1], &c, 1);
    if (acceptThread.joinable()) acceptThread.join();
    std::vector<std::thread> toJoin;
    {
      MutexLock lock(mu);
      toJoin.swap(workers);
    }
    for (auto& t : toJoin) t.join();
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
  }

  bool isStopping() {
    MutexLock lock(mu);
    return stopping;
  }

  // Waits for d or until the server stops; false when stopping.
  bool sleepFor(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    MutexLock lock(mu);
    while (!stopping && stopCv.WaitUntil(lock, until)) {
    }
    return !stopping;
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{acceptor.native_handle(), POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0 || isStopping()) return;
      boost::system::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      if (ec) continue;
      MutexLock lock(mu);
      if (stopping) return;
      int id = ++connections;
      liveFds[id] = sock.native_handle();
      workers.emplace_back([this, id, s = std::move(sock)]() mutable { serveConnection(id, s); });
    }
  }

  void serveConnection(int id, tcp::socket& sock) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    if (tls) {
      asio::ssl::stream<tcp::socket&> stream(sock, *tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serveRequests(id, stream);
    } else {
      serveRequests(id, sock);
    }
    {
      MutexLock lock(mu);
      liveFds.erase(id);
    }
    sock.close(ec);
  }

  template <class Stream>
  void serveRequests(int id, Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(stream, buffer, req, ec);
      if (ec) return;
      RecordedRequest rec;
      rec.Method = std::string(req.method_string());
      rec.Target = std::string(req.target());
      rec.Connection = id;
      for (const auto& field : req) {
        rec.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      std::string path = pathOf(rec.Target);
      std::optional<Route> route;
      {
        MutexLock lock(mu);
        requests.push_back(rec);
        if (auto it = routes.find(path); it != routes.end()) route = it->second;
      }
      if (!respond(stream, req.method() == http::verb::head, route, rec) || !req.keep_alive()) {
        return;
      }
    }
  }

  template <class Stream>
  bool sendAll(Stream& stream, std::string_view data) {
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Writes one response; false when the connection must be closed afterwards.
  // "bytes=A-B" or "bytes=A-" against a file of `size` bytes.
  static bool parseRange(const std::string& v, int64_t size, int64_t& first, int64_t& last) {
    if (v.rfind("bytes=", 0) != 0) return false;
    std::string range = v.substr(6);
    size_t dash = range.find('-');
    if (dash == std::string::npos || dash == 0) return false;
    try {
      first = std::stoll(range.substr(0, dash));
      last = dash + 1 < range.size() ? std::stoll(range.substr(dash + 1)) : size - 1;
    } catch (...) {
      return false;
    }
    last = std::min(last, size - 1);
    return first >= 0 && first <= last;
  }

  template <class Stream>
  bool respond(Stream& stream, bool head, const std::optional<Route>& route,
               const RecordedRequest& rec) {
    Behavior b;
    std::shared_ptr<const std::string> memBody;
    std::string diskPath;
    if (!route) {
      b.StatusCode = 404;
      memBody = std::make_shared<const std::string>("404 page not found\n");
    } else {
      b = route->behavior;
      memBody = route->body;
      diskPath = route->diskPath;
    }
    if (route && b.Refusals >= 0 && b.StatusCode != 200) {
      MutexLock lock(mu);
      int& done = refusalsDone[rec.Target];
      if (done < b.Refusals) {
        ++done;
      } else {
        b.StatusCode = 200;
      }
    }
    if (!b.RedirectTo.empty()) {
      b.StatusCode = 302;
      memBody.reset();
      diskPath.clear();
    }

    if (b.StallPoint == Behavior::Stall::kBeforeHeaders) {
      while (sleepFor(std::chrono::milliseconds(1000))) {
      }
      return false;
    }

    std::ifstream disk;
    int64_t size = memBody ? static_cast<int64_t>(memBody->size()) : 0;
    if (!diskPath.empty()) {
      disk.open(diskPath, std::ios::binary | std::ios::ate);
      if (!disk) return false;
      size = static_cast<int64_t>(disk.tellg());
      disk.seekg(0);
    }

    // Ranges of a file that is served whole otherwise.
    int64_t rangeFirst = 0;
    int64_t rangeLength = size;
    bool ranged = false;
    std::string contentRange;
    const std::string rangeHeader = rec.Header("Range");
    const std::string ifRange = rec.Header("If-Range");
    if (b.StatusCode == 200 && b.RedirectTo.empty() && !rangeHeader.empty() &&
        b.Ranges != Behavior::Ranges::kIgnore && (ifRange.empty() || ifRange == b.ETag)) {
      int64_t first = 0, last = 0;
      if (b.Ranges == Behavior::Ranges::kRefuse || !parseRange(rangeHeader, size, first, last)) {
        b.StatusCode = 416;
        memBody = std::make_shared<const std::string>();
        diskPath.clear();
        size = 0;
        rangeLength = 0;
      } else {
        ranged = true;
        b.StatusCode = 206;
        rangeFirst = first;
        rangeLength = last - first + 1;
        int64_t shown = b.Ranges == Behavior::Ranges::kWrongContentRange ? first + 1 : first;
        contentRange = "bytes " + std::to_string(shown) + "-" +
                       std::to_string(shown + rangeLength - 1) + "/" + std::to_string(size);
      }
    }
    if (!b.ETag.empty()) b.Headers.emplace_back("ETag", b.ETag);
    if (ranged) b.Headers.emplace_back("Content-Range", contentRange);
    bool dropThis = b.DropAfterBytes >= 0;
    if (dropThis && b.Drops >= 0) {
      MutexLock lock(mu);
      int& done = dropsDone[rec.Target];
      dropThis = done < b.Drops;
      if (dropThis) ++done;
    }
    if (!dropThis) b.DropAfterBytes = -1;

    std::string reason(
        http::obsolete_reason(http::int_to_status(static_cast<unsigned>(b.StatusCode))));
    std::string hdr = "HTTP/1.1 " + std::to_string(b.StatusCode) + " " + reason + "\r\n";
    if (!b.RedirectTo.empty()) {
      std::string loc = b.RedirectTo;
      if (!loc.empty() && loc.front() == '/') loc = baseURL() + loc;
      hdr += "Location: " + loc + "\r\n";
    }
    bool keepOpen = true;
    switch (b.BodyFraming) {
      case Behavior::Framing::kContentLength: {
        int64_t declared = b.DeclaredLength >= 0 ? b.DeclaredLength : rangeLength;
        if (declared != rangeLength) keepOpen = false;
        hdr += "Content-Length: " + std::to_string(declared) + "\r\n";
        break;
      }
      case Behavior::Framing::kChunked:
        hdr += "Transfer-Encoding: chunked\r\n";
        break;
      case Behavior::Framing::kClose:
        hdr += "Connection: close\r\n";
        keepOpen = false;
        break;
    }
    for (const auto& [k, v] : b.Headers) hdr += k + ": " + v + "\r\n";
    hdr += "\r\n";
    if (!sendAll(stream, hdr)) return false;
    if (head) return keepOpen;

    if (b.StallPoint == Behavior::Stall::kAfterHeaders) {
      while (sleepFor(std::chrono::milliseconds(1000))) {
      }
      return false;
    }

    if (!memBody && rangeFirst > 0) disk.seekg(rangeFirst);
    int64_t limit = b.DropAfterBytes >= 0 ? std::min(b.DropAfterBytes, rangeLength) : rangeLength;
    size_t piece = b.TrickleBytes > 0 ? b.TrickleBytes : 64 * 1024;
    std::string buf(piece, '\0');
    int64_t sent = 0;
    bool chunked = b.BodyFraming == Behavior::Framing::kChunked;
    while (sent < limit) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), limit - sent));
      std::string_view data;
      if (memBody) {
        data = std::string_view(*memBody).substr(static_cast<size_t>(rangeFirst + sent), n);
      } else {
        disk.read(buf.data(), static_cast<std::streamsize>(n));
        if (disk.gcount() != static_cast<std::streamsize>(n)) return false;
        data = std::string_view(buf.data(), n);
      }
      std::string corrupted;
      int64_t flip = b.CorruptRangeByte - rangeFirst - sent;
      if (ranged && b.CorruptRangeByte >= 0 && flip >= 0 && flip < static_cast<int64_t>(n)) {
        corrupted.assign(data);
        corrupted[static_cast<size_t>(flip)] ^= 0x5a;
        data = corrupted;
      }
      if (chunked) {
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        if (!sendAll(stream, len) || !sendAll(stream, data) || !sendAll(stream, "\r\n")) {
          return false;
        }
      } else if (!sendAll(stream, data)) {
        return false;
      }
      sent += static_cast<int64_t>(n);
      if (b.TrickleEvery.count() > 0 && sent < limit && !sleepFor(b.TrickleEvery)) return false;
    }
    if (b.DropAfterBytes >= 0 && b.DropAfterBytes < rangeLength) return false;
    if (chunked && !sendAll(stream, "0\r\n\r\n")) return false;
    return keepOpen;
  }

  std::string baseURL() const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }
};

ReleaseServer::ReleaseServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

ReleaseServer::ReleaseServer(const TlsFiles& tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls.emplace(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain_file(tls.CertFile);
  impl_->tls->use_private_key_file(tls.KeyFile, asio::ssl::context::pem);
  impl_->start();
}

ReleaseServer::~ReleaseServer() { impl_->stop(); }

void ReleaseServer::AddFile(const std::string& path, std::string body) {
  MutexLock lock(impl_->mu);
  Route& r = impl_->routes[path];
  r.body = std::make_shared<const std::string>(std::move(body));
  r.diskPath.clear();
}

void ReleaseServer::AddDiskFile(const std::string& path, const std::string& filePath) {
  MutexLock lock(impl_->mu);
  Route& r = impl_->routes[path];
  r.body.reset();
  r.diskPath = filePath;
}

void ReleaseServer::SetBehavior(const std::string& path, Behavior behavior) {
  MutexLock lock(impl_->mu);
  impl_->routes[path].behavior = std::move(behavior);
}

std::string ReleaseServer::URL(std::string_view path) const {
  return impl_->baseURL() + std::string(path);
}

uint16_t ReleaseServer::Port() const { return impl_->port; }

std::vector<RecordedRequest> ReleaseServer::Requests() const {
  MutexLock lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> ReleaseServer::RequestsFor(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    if (pathOf(r.Target) == path) out.push_back(std::move(r));
  }
  return out;
}

int ReleaseServer::ConnectionCount() const {
  MutexLock lock(impl_->mu);
  return impl_->connections;
}

}  // namespace dh::test
