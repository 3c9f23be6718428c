// Swapping a downloaded launcher build into place with one rename.
#include "update/operations/self_update.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"

namespace dh {

// No backup is made: the running process keeps its old image until it ends,
// and the rename leaves either the complete old or the complete new file at
// targetPath. newPath lies in targetPath's directory, so the rename never
// crosses file systems.
Result<void> ReplaceLauncherBinary(const std::string& newPath, const std::string& targetPath) {
  if (::chmod(newPath.c_str(), 0755) != 0) {
    return Fail(Error::Wrap("chmod new launcher", Error::FromErrno("chmod " + newPath, errno)));
  }
  if (auto r = RenameDurably(newPath, targetPath); !r) {
    return Fail(Error::Wrap("replace launcher binary", r.error()));
  }
  return Ok();
}

}  // namespace dh
