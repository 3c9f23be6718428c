#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dh {

// What kind of trouble a failure is, for a player: what happened and what
// can be done about it.
struct ErrorClass {
  // "offline": the release host could not be reached (no route, refused,
  //   name not resolved, time-out);
  // "server": it answered with an HTTP error status or a malformed reply;
  // "stale": the signed release information has expired (the host may be
  //   serving an old release);
  // "refused": the release was refused (signature, rollback, a release key
  //   certificate that expired or was revoked);
  // "disk_space", "permission";
  // "damaged": a download or an installed file failed its checks;
  // "other".
  std::string Name;
  // With "disk_space", when the failure named them: the bytes needed and
  // free (-1: not known).
  int64_t NeededBytes = -1;
  int64_t FreeBytes = -1;
};

// The class of an error, from the system error codes in its chain and the
// launcher's own messages.
ErrorClass ClassifyError(const Error& e);
// The same for a failure known only by its text (a verification's).
ErrorClass ClassifyErrorText(std::string_view message);

}  // namespace dh
