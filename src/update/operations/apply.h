#pragma once

#include "base/error.h"
#include "update/installation/install_state.h"
#include "update/operations/check.h"
#include "update/operations/update_services.h"
#include "update/transfer/progress.h"

namespace dh {

class Context;
struct Installation;

// Applies a game update to inst: runs the check, takes the install lock,
// clears what interrupted runs left, checks the free space, then installs
// the engine first and the pack after it, and saves the install state. The
// sink may be empty. On success the returned record is the one saved, and
// the check, brought up to date, goes to RecordCheck.
Result<InstallState> ApplyGameUpdate(const Context& ctx, const Installation& inst,
                                     const UpdateServices& services, const ProgressSink& sink);

// The install record of an installation that a check found current: the
// recorded one when it names the published pack, else one built from the
// check's local digests and the published engine, stamped with the current
// time.
InstallState buildInstallState(const CheckResult& check);

}  // namespace dh
