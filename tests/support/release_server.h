#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dh::test {

// How the server answers one path. The defaults serve the registered file
// with status 200 and an exact Content-Length.
struct Behavior {
  enum class Framing {
    kContentLength,  // "Content-Length" header (see DeclaredLength)
    kChunked,        // "Transfer-Encoding: chunked"
    kClose,          // no length; the body ends when the server closes
  };
  enum class Stall {
    kNone,
    kBeforeHeaders,  // read the request, then send nothing at all
    kAfterHeaders,   // send the headers, then nothing more
  };

  int StatusCode = 200;
  // When set, answer 302 with this Location (a path on this server or a URL).
  std::string RedirectTo;
  Framing BodyFraming = Framing::kContentLength;
  // Content-Length to declare instead of the body's real size (-1: real size).
  int64_t DeclaredLength = -1;
  // Close the connection after this many body bytes (-1: send everything).
  int64_t DropAfterBytes = -1;
  Stall StallPoint = Stall::kNone;
  // Send the body in pieces of TrickleBytes, one every TrickleEvery (0: at once).
  size_t TrickleBytes = 0;
  std::chrono::milliseconds TrickleEvery{0};
  // Extra response headers.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Only this many responses drop at DropAfterBytes; later ones are whole (-1: all).
  int Drops = -1;
  // Only this many responses answer StatusCode; later ones are 200 (-1: all).
  int Refusals = -1;

  // How a request with a "Range: bytes=A-B" header is answered (a 200 status
  // only; other statuses ignore ranges).
  enum class Ranges {
    kHonour,             // 206 with that range and its Content-Range
    kIgnore,             // 200 with the whole file
    kWrongContentRange,  // 206 with the range, but a Content-Range one byte off
    kRefuse,             // 416
  };
  Ranges Ranges = Ranges::kHonour;
  // Sent as ETag; a request whose If-Range differs gets the whole file (200).
  std::string ETag;
  // In ranged answers, the byte at this offset of the file is flipped (-1: none).
  int64_t CorruptRangeByte = -1;

  // Shorthands for the common single-field behaviors.
  static Behavior Status(int code) {
    Behavior b;
    b.StatusCode = code;
    return b;
  }
  static Behavior Redirect(std::string to) {
    Behavior b;
    b.RedirectTo = std::move(to);
    return b;
  }
  static Behavior DropAfter(int64_t bytes) {
    Behavior b;
    b.DropAfterBytes = bytes;
    return b;
  }
  static Behavior Stalled(Stall where) {
    Behavior b;
    b.StallPoint = where;
    return b;
  }
  static Behavior Framed(Framing f) {
    Behavior b;
    b.BodyFraming = f;
    return b;
  }
  static Behavior Trickle(size_t bytes, std::chrono::milliseconds every) {
    Behavior b;
    b.TrickleBytes = bytes;
    b.TrickleEvery = every;
    return b;
  }
};

struct RecordedRequest {
  std::string Method;
  std::string Target;  // as sent: a path, or an absolute URL through a proxy
  std::vector<std::pair<std::string, std::string>> Headers;
  int Connection = 0;  // 1-based number of the connection it came on

  // Value of a header (case-insensitive name), or empty.
  std::string Header(std::string_view name) const;
};

// Optional TLS: PEM files of a certificate and its private key.
struct TlsFiles {
  std::string CertFile;
  std::string KeyFile;
};

// A small HTTP/1.1 release server for tests, listening on 127.0.0.1 on a
// free port, with one thread per connection. Paths not registered answer 404.
// Everything is thread-safe; the destructor aborts open connections (also
// stalled ones) and joins every thread.
class ReleaseServer {
 public:
  ReleaseServer();
  explicit ReleaseServer(const TlsFiles& tls);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // Serves body at path (an exact path; the query string is ignored).
  void AddFile(const std::string& path, std::string body);
  // Serves the file at filePath, streamed from disk on every request.
  void AddDiskFile(const std::string& path, const std::string& filePath);
  // Sets how path is answered; a path with a behavior but no file has an empty body.
  void SetBehavior(const std::string& path, Behavior behavior);

  // "http://127.0.0.1:<port><path>" (https for a TLS server).
  std::string URL(std::string_view path = "") const;
  uint16_t Port() const;

  std::vector<RecordedRequest> Requests() const;
  // Requests whose path (target without query or scheme and host) is path.
  std::vector<RecordedRequest> RequestsFor(std::string_view path) const;
  int ConnectionCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dh::test
