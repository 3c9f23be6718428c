#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_lock.h"

namespace dh {

// The lock file in the install directory, held by every operation that
// writes there (a game update with its engine install).
inline constexpr std::string_view kInstallLockName = ".duskharbor-install.lock";
// The lock file beside the launcher, held while the launcher replaces itself.
inline constexpr std::string_view kLauncherLockName = ".duskharbor-launcher.lock";

// Takes the lock file `name` in the existing directory dir, so that a second
// launcher cannot write there at the same time. When another process (or
// another operation of this one) holds it, fails at once with "another
// launcher is updating <dir>"; on a folder that cannot be written (a
// read-only file system, no permission) with "cannot write to <dir>: %w";
// other failures are the lock's own.
Result<FileLock> LockDirectoryForUpdate(const std::string& dir, std::string_view name);

// The failure of a lock on dir held by someone else: "another launcher is
// updating <dir>", with EWOULDBLOCK as its cause.
Error AnotherLauncherUpdating(const std::string& dir);

// A failure that says the folder cannot be written at all (EROFS, EACCES,
// EPERM anywhere in its causes).
bool FolderCannotBeWritten(const Error& e);

}  // namespace dh
