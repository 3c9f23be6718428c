#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "update/fetch/retry_policy.h"

namespace dh {

// The places one artifact can be fetched from, in the order they are tried
// (the manifest's own URL, then its mirrors), and which of them failed in
// this download. A source that failed is set aside for the rest of the
// download; the others go on with the bytes already good. Each source keeps
// the validator it gave, so that one source's validator is never sent to
// another. Not thread-safe: its owner serialises the calls.
class DownloadSources {
 public:
  // urls: at least one; the first is the origin.
  explicit DownloadSources(std::vector<std::string> urls);

  size_t Count() const { return sources_.size(); }
  const std::string& URL(size_t i) const { return sources_[i].url; }
  // "origin (host)" for the first, "mirror N (host)" for the N-th mirror;
  // credentials and paths are never part of it.
  std::string Name(size_t i) const;

  bool Working(size_t i) const { return !sources_[i].failure.has_value(); }
  size_t WorkingCount() const;
  // The first working source after i in order, wrapping round; nullopt when
  // none but i (or none at all) works.
  std::optional<size_t> NextWorking(size_t i) const;
  // The first working source; nullopt when every one failed.
  std::optional<size_t> FirstWorking() const;

  // Sets source i aside because of why and returns the line that says so:
  // "mirror 2 (h) failed: <why>; going on from mirror 3 (h)", or "...; no
  // source is left".
  std::string SetAside(size_t i, const Error& why);
  // The failure once every source is set aside: with one source its own
  // error unchanged, with several "every source failed: origin (h): <why>;
  // mirror 1 (h): <why>".
  Error AllFailed() const;

  // The validator source i gave for its file (empty: none known yet).
  const std::string& Validator(size_t i) const { return sources_[i].validator; }
  void SetValidator(size_t i, std::string v) { sources_[i].validator = std::move(v); }
  // Forgets every validator: the bytes they vouched for are gone.
  void ClearValidators() {
    for (Source& s : sources_) s.validator.clear();
  }

 private:
  struct Source {
    std::string url;
    std::string validator;
    std::optional<Error> failure;
  };
  std::vector<Source> sources_;
};

// The sources of one transfer, the one whose bytes it takes now, and that
// source's retries (begun afresh on each switch).
struct TransferSources {
  TransferSources(std::vector<std::string> urls, const RetryPolicy& policy, const Clock& clock)
      : All(std::move(urls)), Retries(std::in_place, policy, clock) {}
  DownloadSources All;
  size_t Current = 0;
  std::optional<RetrySchedule> Retries;
};

// The host (and port) of a URL, without credentials; the URL itself
// (redacted) when it has none.
std::string HostOfURL(const std::string& url);

}  // namespace dh
