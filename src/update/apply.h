#pragma once

#include "update/check.h"
#include "update/install_state.h"

namespace dh {

// The install record of an installation that a check found current: the
// recorded one when it names the published pack, else one built from the
// check's local digests and the published engine, stamped with the current
// time.
InstallState buildInstallState(const CheckResult& check);

}  // namespace dh
