#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace dh {

// One request for the bytes of an artifact: the whole of it (a plain GET that
// must answer 200), or the range [Start, Start + Length) (Length -1: to the
// end) that must answer 206 with exactly that Content-Range.
struct RangeRequest {
  std::string URL;
  bool Ranged = false;
  int64_t Start = 0;
  int64_t Length = -1;
  // Sent as If-Range with a ranged request, so that a server whose file has
  // changed answers with the whole new file (200) rather than a piece of it.
  std::string Validator{};
  // The artifact's whole size when known (0 otherwise); a Content-Range that
  // names another total is refused.
  int64_t TotalSize = 0;
  // A ranged request answered with 200 (the whole file: a server without
  // ranges, or one whose file no longer matches Validator) is taken as the
  // whole file rather than refused; onStart sees the status.
  bool AcceptWhole = false;
  // Passed on as HttpRequest::OnIdle.
  std::function<void()> OnIdle{};
};

// How a fetch ended.
enum class FetchEnd {
  kDone,       // the body arrived whole
  kTransient,  // a drop, a stall, 408, 429 or 5xx: worth another try
  kUntrusted,  // a range answered with 200 (unless accepted), 416 or a wrong Content-Range
  kRefused,    // any other status, or cancellation: not worth another try
  kConsumer,   // the body handler refused the data (its error is returned)
};

struct FetchOutcome {
  FetchEnd End = FetchEnd::kDone;
  std::optional<Error> Failure;  // set unless End is kDone
  int64_t Received = 0;          // body bytes handed to the consumer
  HttpResponseHead Head;         // of the final response, when one arrived
  // The server's Retry-After, when it sent one in seconds.
  std::optional<std::chrono::seconds> RetryAfter;
};

// The validator a server gave for its file, for later If-Range requests: a
// strong ETag, else Last-Modified; empty when it gave neither.
std::string ValidatorOf(const HttpResponseHead& head);

// Sends the request and streams an accepted body to onData. onStart runs once
// the answer is known to be acceptable, before the first byte; an error from
// it or from onData ends the fetch with kConsumer.
FetchOutcome FetchRange(const Context& ctx, HttpClient& client, const RangeRequest& req,
                        const std::function<Result<void>(const HttpResponseHead&)>& onStart,
                        const std::function<Result<void>(const char*, size_t)>& onData);

}  // namespace dh
