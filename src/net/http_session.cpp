#include "net/http_session.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional/optional.hpp>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/text.h"
#include "net/socket_io.h"

namespace dh {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How long a closing connection keeps reading what the peer still sends, so
// that the peer receives our last reply instead of a reset.
constexpr auto kLingerLimit = std::chrono::milliseconds(500);

// Beast's synchronous read-stream interface over a socket, with an optional
// deadline for every read.
class SocketReader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}
  void setDeadline(std::optional<SteadyTime> d) { deadline_ = d; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    auto it = asio::buffer_sequence_begin(buffers);
    auto end = asio::buffer_sequence_end(buffers);
    while (it != end && asio::mutable_buffer(*it).size() == 0) ++it;
    if (it == end) return 0;
    asio::mutable_buffer target(*it);
    Received r = ReceiveSome(fd_, target.data(), target.size(), deadline_);
    if (r.TimedOut) {
      ec = beast::error::timeout;
    } else if (r.End) {
      ec = asio::error::eof;
    } else if (r.Err != 0) {
      ec = beast::error_code(r.Err, beast::system_category());
    }
    return r.Bytes;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::optional<SteadyTime> deadline_;
};

// A request body as a string that grows with the bytes that arrive. Unlike
// Beast's string body it reserves nothing for a declared length, so a peer
// that announces a large body and sends none of it holds no memory.
struct GrowingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// A Content-Length value: decimal digits only; nothing when it is not one.
std::optional<int64_t> parseLength(std::string_view text) {
  int64_t n = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

ServerResponse internalError() {
  ServerResponse r;
  r.Status = 500;
  r.Headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.Body = "500 Internal Server Error\n";
  return r;
}

std::string hexSize(size_t n) {
  std::string s;
  do {
    s.insert(s.begin(), kHexDigits[n % 16]);
    n /= 16;
  } while (n != 0);
  return s;
}

// How reading a request ended, when it did not give a request.
enum class ReadEnd { kRequest, kReplied, kSilent };

class Session {
 public:
  Session(std::shared_ptr<Connection> c, const SessionSetup& setup)
      : c_(std::move(c)), s_(setup), options_(setup.Options) {}

  void run() {
    // Bytes received and not yet parsed. Its limit caps what may pile up
    // unparsed: a head, a chunk-size line, a chunked body's trailer.
    beast::flat_buffer buffer(std::max<size_t>(options_.MaxHeaderBytes, 1024));
    SocketReader reader(c_->Fd());
    const auto acceptedAt = Clock::now();
    bool first = true;
    for (;;) {
      std::optional<SteadyTime> deadline;
      if (first) deadline = acceptedAt + options_.ReadHeaderTimeout;
      if (buffer.size() == 0) {
        // Idle until the next request begins.
        if (WaitReadable(c_->Fd(), deadline) != Wait::kReady) return;
      }
      if (!s_.Host.Enter(*c_, Phase::kReading)) return;
      if (!first) deadline = Clock::now() + options_.ReadHeaderTimeout;
      first = false;

      http::request_parser<GrowingBody> parser;
      if (readRequest(reader, buffer, parser, *deadline) != ReadEnd::kRequest) return;
      if (!s_.Host.Enter(*c_, Phase::kHandling)) return;

      auto& msg = parser.get();
      ServerRequest req;
      req.Method = std::string(msg.method_string());
      req.Target = std::string(msg.target());
      req.Path = req.Target.substr(0, req.Target.find_first_of("?#"));
      req.Version = msg.version() == 10 ? 10 : 11;
      for (const auto& f : msg) {
        req.Headers.Add(std::string(f.name_string()), std::string(f.value()));
      }
      req.Body = std::move(msg.body());
      req.Context = s_.Requests.WithCancel();
      req.LocalPort = s_.LocalPort;
      bool keepAlive = msg.keep_alive();

      ServerResponse res;
      {
        auto watch = s_.Watcher.Add(c_->Fd(), req.Context);
        try {
          res = s_.Handler(req);
        } catch (...) {
          res = internalError();
        }
        if (res.PeerKnown) s_.Host.MarkKnown(*c_);
        // A streamed body's declared length must be a length.
        if (res.Stream && res.Headers.Has("Content-Length") &&
            !parseLength(res.Headers.Get("Content-Length"))) {
          res = internalError();
        }
        keepAlive = writeResponse(req, res, keepAlive);
      }
      // The request is over: anything waiting on its context is released.
      req.Context.Cancel();
      if (res.AfterSend) res.AfterSend();
      if (!s_.Host.Enter(*c_, Phase::kIdle)) return;
      if (!keepAlive || c_->WasAborted()) return;
    }
  }

 private:
  class StreamWriter;

  // Reads one request into parser: its head by headDeadline, its body within
  // the read-body limit after that. A request that cannot be read is
  // answered here (or not at all: a head that timed out, a peer that left).
  ReadEnd readRequest(SocketReader& reader, beast::flat_buffer& buffer,
                      http::request_parser<GrowingBody>& parser, SteadyTime headDeadline) {
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(options_.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(options_.MaxBodyBytes);
    beast::error_code ec;
    reader.setDeadline(headDeadline);
    try {
      http::read_header(reader, buffer, parser, ec);
      if (ec) return replyToReadError(ec, false);
      if (!parser.is_done()) {
        const auto& head = parser.get();
        if (head.version() == 11 &&
            EqualFoldASCII(std::string_view(head[http::field::expect]), "100-continue")) {
          if (!SendAll(c_->Fd(), "HTTP/1.1 100 Continue\r\n\r\n")) return ReadEnd::kSilent;
        }
        reader.setDeadline(Clock::now() + options_.ReadBodyTimeout);
        http::read(reader, buffer, parser, ec);
        if (ec) return replyToReadError(ec, true);
      }
    } catch (const std::length_error&) {
      // A header or trailer field longer than the parser can hold.
      sendPlainError(431);
      return ReadEnd::kReplied;
    }
    reader.setDeadline(std::nullopt);
    return ReadEnd::kRequest;
  }

  ReadEnd replyToReadError(const beast::error_code& ec, bool inBody) {
    int status = 0;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      status = 431;
    } else if (ec == http::error::body_limit) {
      status = 413;
    } else if (ec == beast::error::timeout) {
      // A head that timed out ends without a reply; a body gets 408.
      if (inBody) status = 408;
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      status = 400;
    }
    // Otherwise a peer that went away, a reset: no reply.
    if (status == 0) return ReadEnd::kSilent;
    sendPlainError(status);
    return ReadEnd::kReplied;
  }

  // Sends a short plain-text error before closing the connection.
  void sendPlainError(int status) {
    SendAll(c_->Fd(), PlainErrorReply(status, options_.ErrorReply));
  }

  // Writes the response; returns whether the connection may carry another request.
  bool writeResponse(const ServerRequest& req, ServerResponse& res, bool keepAlive);

  // Sends to the peer. What the socket takes at once is no wait; once it is
  // full the peer is not reading (fast enough), and until the rest has gone
  // the connection counts as waiting on its peer, which the cap may close.
  bool sendToPeer(std::string_view data) {
    std::optional<size_t> sent = SendAvailable(c_->Fd(), data);
    if (!sent) return false;
    data.remove_prefix(*sent);
    if (data.empty()) return true;
    if (!s_.Host.Enter(*c_, Phase::kSending)) return false;
    const bool rest = SendAll(c_->Fd(), data);
    return s_.Host.Enter(*c_, Phase::kHandling) && rest;
  }

  std::shared_ptr<Connection> c_;
  const SessionSetup& s_;
  const HttpServerOptions& options_;
};

class Session::StreamWriter : public ResponseStream {
 public:
  StreamWriter(Session* session, Context ctx, std::string head, bool chunked)
      : session_(session), ctx_(std::move(ctx)), head_(std::move(head)), chunked_(chunked) {}

  bool Write(std::string_view data) override {
    if (failed_) return false;
    std::string out;
    if (!headSent_) {
      out = std::move(head_);
      headSent_ = true;
    }
    if (!data.empty()) {
      if (chunked_) {
        out += hexSize(data.size());
        out += "\r\n";
        out.append(data);
        out += "\r\n";
      } else {
        out.append(data);
      }
      sent_ += data.size();
    }
    if (out.empty()) return true;
    if (!session_->sendToPeer(out)) {
      failed_ = true;
      ctx_.Cancel();
      return false;
    }
    return true;
  }

  std::function<void()> Aborter() override {
    return [c = session_->c_] { c->Abort(); };
  }

  // Ends the body; false when the connection cannot carry another request.
  bool finish(int64_t declaredLength) {
    if (!headSent_ && !Write({})) return false;
    if (failed_) return false;
    if (chunked_) return session_->sendToPeer("0\r\n\r\n");
    return declaredLength >= 0 && static_cast<int64_t>(sent_) == declaredLength;
  }

 private:
  Session* session_;
  Context ctx_;
  std::string head_;
  bool chunked_;
  bool headSent_ = false;
  bool failed_ = false;
  size_t sent_ = 0;
};

bool Session::writeResponse(const ServerRequest& req, ServerResponse& res, bool keepAlive) {
  const bool isHead = req.Method == "HEAD";
  const bool hasBody = statusHasBody(res.Status);
  if (EqualFoldASCII(res.Headers.Get("Connection"), "close")) keepAlive = false;
  if (s_.Host.ShuttingDown()) keepAlive = false;

  HeaderFields h = res.Headers;
  // A handler may ask for the connection to stay open ("keep-alive"), which
  // is passed on while it can; any other value of its own is replaced.
  const bool saysKeepAlive = EqualFoldASCII(h.Get("Connection"), "keep-alive");
  h.Remove("Connection");
  h.Remove("Transfer-Encoding");
  if (!options_.ServerName.empty() && !h.Has("Server")) h.Set("Server", options_.ServerName);

  int64_t declaredLength = -1;
  bool chunked = false;
  if (res.Stream) {
    std::string cl = h.Get("Content-Length");
    if (!cl.empty()) {
      declaredLength = parseLength(cl).value_or(-1);
    } else if (hasBody && !isHead) {
      if (req.Version == 11) {
        chunked = true;
        h.Set("Transfer-Encoding", "chunked");
      } else {
        keepAlive = false;  // the body ends with the connection
      }
    }
  } else {
    h.Remove("Content-Length");
    if (hasBody) h.Set("Content-Length", std::to_string(res.Body.size()));
  }
  if (!keepAlive) {
    h.Set("Connection", "close");
  } else if (req.Version == 10 || saysKeepAlive) {
    h.Set("Connection", "keep-alive");
  }

  std::string head = StatusLine(req.Version, res.Status);
  for (const auto& [k, v] : h.Fields()) {
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  head += "\r\n";

  if (res.Stream && hasBody && !isHead) {
    StreamWriter w(this, req.Context, std::move(head), chunked);
    res.Stream(w);
    return w.finish(declaredLength) && keepAlive;
  }
  if (hasBody && !isHead) head += res.Body;
  if (!sendToPeer(head)) return false;
  return keepAlive;
}

}  // namespace

void Connection::Abort() {
  MutexLock lock(mu_);
  aborted_ = true;
  if (owned_.valid()) ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::WasAborted() {
  MutexLock lock(mu_);
  return aborted_;
}

void Connection::Close() {
  MutexLock lock(mu_);
  owned_.reset();
}

void ServeSession(const std::shared_ptr<Connection>& c, const SessionSetup& setup) {
  try {
    Session(c, setup).run();
  } catch (...) {
    // Whatever went wrong belongs to this connection alone: it ends here.
  }
  // Let the peer read our last bytes before closing.
  if (!c->WasAborted()) FinishSending(c->Fd(), Clock::now() + kLingerLimit);
  c->Close();
}

}  // namespace dh
