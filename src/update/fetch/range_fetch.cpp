/*
 * Builds one GET, lets the head callback accept or refuse the answer, and passes the body on only
 * after acceptance. The callbacks leave their reasons in local variables, and once the client
 * returns, these are turned into a single outcome that tells the caller whether another try makes
 * sense. Nothing is retried here.
 */
#include "update/fetch/range_fetch.h"

// One GET of a whole artifact or of a byte range of it, with the answer
// checked before a byte is used.

#include <charconv>
#include <string_view>

#include "base/text.h"
#include "net/url_redaction.h"
#include "update/fetch/retry_policy.h"

namespace dh {
namespace {

std::string httpStatusText(const HttpResponseHead& h, const std::string& url) {
  return "HTTP " + std::to_string(h.Status) + " " + h.StatusText + " for " + RedactURL(url);
}

// Takes the text only when the number fills it completely. Overflow is reported through ec, and
// the last test rejects negative numbers, since from_chars accepts a minus sign.
bool parseInt(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && out >= 0;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
bool parseContentRange(std::string_view v, int64_t& first, int64_t& last, int64_t& total) {
  if (!HasPrefixFoldASCII(v, "bytes ")) return false;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return false;
  }
  if (!parseInt(v.substr(0, dash), first) ||
      !parseInt(v.substr(dash + 1, slash - dash - 1), last) || last < first) {
    return false;
  }
  std::string_view t = v.substr(slash + 1);
  if (t == "*") {
    // -1 stands for a total the server did not state; FetchRange then skips the comparison with
    // TotalSize.
    total = -1;
    return true;
  }
  return parseInt(t, total);
}

}  // namespace

std::string ValidatorOf(const HttpResponseHead& head) {
  // A weak ETag may not be used with If-Range.
  if (!head.ETag.empty() && !HasPrefixFoldASCII(head.ETag, "W/")) return head.ETag;
  return head.LastModified;
}

FetchOutcome FetchRange(const Context& ctx, HttpClient& client, const RangeRequest& req,
                        const std::function<Result<void>(const HttpResponseHead&)>& onStart,
                        const std::function<Result<void>(const char*, size_t)>& onData) {
  FetchOutcome out;
  HttpRequest http;
  http.Method = "GET";
  http.URL = req.URL;
  http.OnIdle = req.OnIdle;
  if (req.Ranged) {
    std::string range = "bytes=" + std::to_string(req.Start) + "-";
    // HTTP ranges include their last byte, hence the - 1: Start 100 and Length 50 ask for
    // "bytes=100-149". With Length -1 the end stays open.
    if (req.Length >= 0) range += std::to_string(req.Start + req.Length - 1);
    http.Headers.emplace_back("Range", range);
    if (!req.Validator.empty()) http.Headers.emplace_back("If-Range", req.Validator);
  }

  std::optional<Error> refusal;  // why the answer was not taken
  FetchEnd refusalEnd = FetchEnd::kRefused;
  std::optional<Error> consumerError;
  bool started = false;

  auto onHead = [&](const HttpResponseHead& h) -> bool {
    // Stored before the checks, so a refused answer still gives the caller its status and
    // Retry-After.
    out.Head = h;
    const long want = req.Ranged ? 206 : 200;
    const bool whole = req.Ranged && req.AcceptWhole && h.Status == 200;
    if (h.Status != want && !whole) {
      // The server answered but not with the requested piece, so this ends as kUntrusted rather
      // than as a plain HTTP failure.
      if (req.Ranged && (h.Status == 200 || h.Status == 416)) {
        refusalEnd = FetchEnd::kUntrusted;
        refusal = Error("range " + std::to_string(req.Start) + "- of " + RedactURL(req.URL) +
                        " answered " + std::to_string(h.Status) + " " + h.StatusText);
      } else {
        refusalEnd = RetriesStatus(h.Status) ? FetchEnd::kTransient : FetchEnd::kRefused;
        refusal = Error(httpStatusText(h, req.URL));
      }
      return false;
    }
    if (req.Ranged && !whole) {
      int64_t first = 0, last = 0, total = 0;
      // The range must start and end exactly where asked. For an open end the last byte is checked
      // against TotalSize when that is known: Start 500 of 1000 bytes needs "bytes 500-999/1000",
      // or "*" as the total.
      bool ok = parseContentRange(h.ContentRange, first, last, total) && first == req.Start &&
                (req.Length < 0 || last == req.Start + req.Length - 1) &&
                (req.TotalSize <= 0 || total < 0 || total == req.TotalSize) &&
                (req.Length >= 0 || req.TotalSize <= 0 || last == req.TotalSize - 1);
      if (!ok) {
        refusalEnd = FetchEnd::kUntrusted;
        refusal = Error("range " + std::to_string(req.Start) + "- of " + RedactURL(req.URL) +
                        " answered with Content-Range " + Quote(h.ContentRange));
        return false;
      }
    }
    // Called after the checks, so the consumer can prepare its output knowing whether a piece
    // (206) or the whole file (200) follows.
    if (onStart) {
      if (auto r = onStart(h); !r) {
        consumerError = r.error();
        return false;
      }
    }
    started = true;
    return true;
  };
  auto onBody = [&](const char* data, size_t len) -> Result<void> {
    if (auto r = onData(data, len); !r) {
      consumerError = r.error();
      return r;
    }
    // Counted after onData has succeeded, so a block the consumer refused is not part of Received.
    out.Received += static_cast<int64_t>(len);
    return Ok();
  };

  auto head = client.Do(ctx, http, onHead, onBody);
  out.RetryAfter = RetryAfterSeconds(out.Head.RetryAfter);
  // The recorded reasons are looked at before the client's own result, because a callback that
  // stops the transfer may make that result an error too, which would hide the real cause.
  if (consumerError) {
    out.End = FetchEnd::kConsumer;
    out.Failure = std::move(consumerError);
  } else if (refusal) {
    out.End = refusalEnd;
    out.Failure = std::move(refusal);
  } else if (!head) {
    // A failed transfer is worth another try unless it was called off.
    out.End =
        RetriesTransferFailure(ctx.Err().has_value()) ? FetchEnd::kTransient : FetchEnd::kRefused;
    out.Failure = head.error();
  } else if (!started) {
    out.End = FetchEnd::kRefused;
    out.Failure = Error("download " + RedactURL(req.URL) + ": response head was not delivered");
  } else {
    out.End = FetchEnd::kDone;
  }
  return out;
}

}  // namespace dh
