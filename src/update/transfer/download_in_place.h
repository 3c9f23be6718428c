#pragma once

#include <optional>

#include "update/fetch/download_sources.h"
#include "update/transfer/download.h"
#include "update/transfer/download_job.h"
#include "update/transfer/download_plan.h"
#include "update/transfer/download_reports.h"

namespace dh {

// A new pack assembled from the installed pack's unchanged pieces
// (patch_assembly.h): cloned where the volume shares blocks, copied
// elsewhere, the changed pieces fetched by range requests that continue
// where a dropped one stopped (the transfer's retries apply) or where a
// pause called one off. Nothing when it does not apply or did not work out
// (the ordinary path then starts from a clean slate: no validators, an
// empty plan), else the download's outcome.
std::optional<DownloadOutcome> AssembleFromInstalled(const DownloadJob& job,
                                                     DownloadPlanner& planner,
                                                     TransferSources& sources,
                                                     TransferReports& reports);

}  // namespace dh
