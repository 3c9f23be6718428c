/*
 * Turns one stat result into a FileIdentity, whether it came from an open descriptor or a path, so
 * identities from both sources compare field by field.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

#include <cerrno>

namespace dh {
namespace {

int64_t nanoseconds(const struct timespec& t) {
  // Seconds are widened to 64 bits before multiplying, so the product cannot overflow a narrower
  // time_t: 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

FileIdentity identityOf(const struct stat& st) {
#ifdef __APPLE__
  // The stat time fields have other names on macOS; the references hide that from the code below.
  const struct timespec& modified = st.st_mtimespec;
  const struct timespec& changed = st.st_ctimespec;
#else
  const struct timespec& modified = st.st_mtim;
  const struct timespec& changed = st.st_ctim;
#endif
  return FileIdentity{.Device = static_cast<uint64_t>(st.st_dev),
                      .Inode = static_cast<uint64_t>(st.st_ino),
                      .Size = static_cast<int64_t>(st.st_size),
                      .ModifiedNs = nanoseconds(modified),
                      .ChangedNs = nanoseconds(changed)};
}

}  // namespace

bool SameContentState(const FileIdentity& a, const FileIdentity& b) {
  // ChangedNs is not compared, so two identities that match here can still differ under ==.
  return a.Device == b.Device && a.Inode == b.Inode && a.Size == b.Size &&
         a.ModifiedNs == b.ModifiedNs;
}

Result<FileIdentity> FileIdentityOf(int fd, const std::string& pathForErrors) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat " + pathForErrors, errno));
  return identityOf(st);
}

Result<FileIdentity> FileIdentityAt(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  return identityOf(st);
}

}  // namespace dh
