#include "platform/file_clone.h"

// APFS shares blocks between files through clonefile, which makes a new file
// only. The whole-file clone therefore takes the destination's name: the
// empty file made there is removed, the clone made in its place with
// fclonefileat, and the caller's descriptor pointed at it.

#include <fcntl.h>
#include <sys/clonefile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clone_refusals.h"

namespace dh {

// APFS clones whole files only.
Result<void> CloneRange(int, int64_t, int, int64_t, int64_t) {
  return Fail(Error::FromErrno("clone range", ENOTSUP));
}

// Not probed here: the caller then plans for a copy, which never asks for
// too little room.
bool VolumeClones(const std::string&) { return false; }

Result<void> CloneWholeFile(int srcFd, int dstFd, const std::string& srcPath,
                            const std::string& dstPath) {
  const std::string what = "clone " + srcPath + " to " + dstPath;
  if (CloneRefusedOn(dstFd)) return Fail(Error::FromErrno(what, ENOTSUP));
  struct stat st {};
  if (::fstat(dstFd, &st) != 0 || st.st_size != 0 || st.st_nlink != 1) {
    return Fail(Error::FromErrno(what, ENOTSUP));
  }
  // The clone takes the empty file's name; the caller's descriptor is then
  // pointed at the clone.
  if (::unlink(dstPath.c_str()) != 0) return Fail(Error::FromErrno(what, errno));
  const bool cloned =
      ::fclonefileat(srcFd, AT_FDCWD, dstPath.c_str(), CLONE_NOFOLLOW | CLONE_NOOWNERCOPY) == 0;
  const int cloneErr = errno;
  if (!cloned && (cloneErr == ENOTSUP || cloneErr == EXDEV)) RefuseClonesOn(dstFd);
  // Without a clone an empty file takes the name again, so that the caller
  // writes where it meant to.
  const int fresh =
      cloned ? ::open(dstPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)
             : ::open(dstPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fresh < 0) return Fail(Error::FromErrno(what, errno));
  const int moved = ::dup2(fresh, dstFd);
  const int e = errno;
  ::close(fresh);
  if (moved < 0) return Fail(Error::FromErrno(what, e));
  if (!cloned) return Fail(Error::FromErrno(what, cloneErr));
  return Ok();
}

}  // namespace dh
