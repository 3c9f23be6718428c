#pragma once

#include <cstdint>

#include "base/context.h"

namespace dh {

class HttpClient;
struct CheckResult;
struct Installation;

// What an update is expected to fetch, before it starts.
struct DownloadEstimate {
  int64_t Bytes = 0;        // 0: nothing would travel
  bool UpperBound = false;  // the update may well fetch less
};

// The bytes the update a check found would fetch: the engine and the pack
// it needs, less what partial downloads of the same artifacts already hold.
// For a pack with a block index, the release's index is compared with the
// index the installed pack came with (kept beside the install state) when
// that one describes the pack on disk: only the blocks the installed pack
// lacks count, planned as the update would fetch them; no pack is read,
// only the new index fetched. A damaged pack of the release on offer (a
// repair) is read for the blocks still right, as the update will. Without
// such an index the whole pack counts and the figure is an upper bound.
DownloadEstimate EstimateDownload(const Context& ctx, HttpClient& client, const Installation& inst,
                                  const CheckResult& check);

// The rule of the records sent with an estimate (members DownloadBytesEstimate
// and DownloadBytesEstimateUpperBound): the figure is written only when it is
// above 0, and "only a bound" only beside a figure, when it holds.
template <class R>
bool NoDownloadEstimate(const R& r) {
  return r.DownloadBytesEstimate <= 0;
}
template <class R>
bool NoDownloadEstimateBound(const R& r) {
  return NoDownloadEstimate(r) || !r.DownloadBytesEstimateUpperBound;
}

}  // namespace dh
