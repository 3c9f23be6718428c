// The `serve` subcommand: a small static HTTP/1.1 server for a release
// directory. One thread runs every connection asynchronously; file bodies are
// streamed from disk, never held in memory.

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "base/text.h"
#include "platform/files.h"
#include "release_tool.h"
#include "static_files.h"

namespace dh::release {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr const char* kServerName = "duskharbor-release";

void fail(beast::error_code ec, const char* what) {
  // Peers going away are routine for a file server; report everything else.
  if (ec == asio::error::operation_aborted || ec == http::error::end_of_stream ||
      ec == beast::error::timeout || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::eof) {
    return;
  }
  std::fprintf(stderr, "duskharbor-release: %s: %s\n", what, ec.message().c_str());
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  // rate: bytes per second for file bodies, 0 for no limit.
  Session(tcp::socket socket, const StaticFiles& files, uint64_t rate)
      : stream_(std::move(socket)), files_(files), rate_(rate), timer_(stream_.get_executor()) {}

  void Start() { readRequest(); }

 private:
  void readRequest() {
    request_ = {};
    stream_.expires_after(kReadTimeout);
    http::async_read(
        stream_, buffer_, request_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      fail(ec, "read");
      return close();
    }
    FileLookup found = files_.Lookup(request_.method_string(), request_.target());
    const bool keepAlive = request_.keep_alive();
    const unsigned version = request_.version();

    if (found.status != 200) {
      http::response<http::string_body> res{static_cast<http::status>(found.status), version};
      res.set(http::field::server, kServerName);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      if (found.status == 405) res.set(http::field::allow, "GET, HEAD");
      if (request_.method() != http::verb::head) {
        res.body() = std::string(http::obsolete_reason(res.result())) + "\n";
      }
      res.keep_alive(keepAlive);
      res.prepare_payload();
      if (request_.method() == http::verb::head) res.content_length(0);
      return send(std::move(res));
    }

    if (request_.method() == http::verb::head) {
      http::response<http::empty_body> res{http::status::ok, version};
      res.set(http::field::server, kServerName);
      res.set(http::field::content_type, found.contentType);
      res.content_length(static_cast<uint64_t>(found.size));
      res.keep_alive(keepAlive);
      return send(std::move(res));
    }

    http::response<http::file_body> res{http::status::ok, version};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, found.contentType);
    beast::file file;
    file.native_handle(found.file.release());
    res.body().reset(std::move(file), ec);
    if (ec) {
      fail(ec, "open body");
      return close();
    }
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (rate_ > 0) return sendPaced(std::move(res));
    send(std::move(res));
  }

  // Writes a file response in slices spaced so the average stays at the
  // configured rate, which lets a demo show a download's progress on loopback.
  void sendPaced(http::response<http::file_body>&& res) {
    paced_ = std::make_shared<http::response<http::file_body>>(std::move(res));
    serializer_ = std::make_shared<http::response_serializer<http::file_body>>(*paced_);
    pacedStart_ = std::chrono::steady_clock::now();
    pacedSent_ = 0;
    stream_.expires_never();
    writeSlice();
  }

  void writeSlice() {
    serializer_->limit(std::max<uint64_t>(rate_ / 20, 1));
    http::async_write_some(
        stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, size_t n) {
          self->pacedSent_ += n;
          if (ec || self->serializer_->is_done()) {
            bool keepAlive = self->paced_->keep_alive();
            self->serializer_.reset();
            self->paced_.reset();
            return self->onWrite(ec, keepAlive);
          }
          auto due = self->pacedStart_ +
                     std::chrono::microseconds(self->pacedSent_ * 1000000 / self->rate_);
          self->timer_.expires_at(due);
          self->timer_.async_wait([self](beast::error_code) { self->writeSlice(); });
        });
  }

  // Keeps the response alive until it is written.
  template <class Body>
  void send(http::response<Body>&& res) {
    auto owned = std::make_shared<http::response<Body>>(std::move(res));
    const bool keepAlive = owned->keep_alive();
    // A large body may take long on a slow link; only reads are timed.
    stream_.expires_never();
    http::async_write(stream_, *owned,
                      [self = shared_from_this(), owned, keepAlive](beast::error_code ec, size_t) {
                        self->onWrite(ec, keepAlive);
                      });
  }

  void onWrite(beast::error_code ec, bool keepAlive) {
    if (ec) {
      fail(ec, "write");
      return close();
    }
    if (!keepAlive) return close();
    readRequest();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  const StaticFiles& files_;
  const uint64_t rate_;
  asio::steady_timer timer_;
  std::shared_ptr<http::response<http::file_body>> paced_;
  std::shared_ptr<http::response_serializer<http::file_body>> serializer_;
  std::chrono::steady_clock::time_point pacedStart_;
  uint64_t pacedSent_ = 0;
};

class Listener {
 public:
  Listener(asio::io_context& ioc, const StaticFiles& files, uint64_t rate)
      : acceptor_(ioc), files_(files), rate_(rate) {}

  Result<void> Listen(const tcp::endpoint& at) {
    beast::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail("listen on " + at.address().to_string() + ": " + ec.message());
    return Ok();
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        fail(ec, "accept");
      } else {
        std::make_shared<Session>(std::move(socket), files_, rate_)->Start();
      }
      Accept();
    });
  }

  void Close() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  tcp::acceptor acceptor_;
  const StaticFiles& files_;
  const uint64_t rate_;
};

Result<tcp::endpoint> endpointFor(asio::io_context& ioc, const std::string& host,
                                  unsigned short port) {
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(address, port);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec || results.empty()) {
    return Fail("resolve " + Quote(host) + ": " + (ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

}  // namespace

int RunServeCommand(const std::vector<std::string>& args) {
  auto opts = ParseOptions(args, {"dir", "port", "host", "port-file", "rate"});
  if (!opts) return UsageError(opts.error().message());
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
  if (!files) return Failure("serve: " + files.error().message());

  try {
    asio::io_context ioc(1);
    auto at = endpointFor(ioc, host, static_cast<unsigned short>(port));
    if (!at) return Failure("serve: " + at.error().message());

    Listener listener(ioc, *files, rate);
    if (auto r = listener.Listen(*at); !r) return Failure("serve: " + r.error().message());
    const unsigned short bound = listener.Port();

    if (!portFile.empty()) {
      // Written whole by one rename, so a reader polling for it never sees a
      // partial number.
      if (auto r = atomicWriteFile(portFile, std::to_string(bound) + "\n", 0644); !r) {
        return Failure("serve: " + r.error().message());
      }
    }
    const std::string shownHost =
        at->address().is_v6() ? "[" + at->address().to_string() + "]" : at->address().to_string();
    std::printf("serving %s at http://%s:%u/\n", dir.c_str(), shownHost.c_str(),
                static_cast<unsigned>(bound));
    std::fflush(stdout);

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) {
      listener.Close();
      ioc.stop();
    });
    std::signal(SIGPIPE, SIG_IGN);

    listener.Accept();
    ioc.run();
  } catch (const std::exception& e) {
    return Failure(std::string("serve: ") + e.what());
  }
  return kExitOk;
}

}  // namespace dh::release
