#include "platform/file_identity.h"

#include <sys/stat.h>

#include <cerrno>

namespace dh {
namespace {

int64_t modifiedNs(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size), modifiedNs(st)};
}

}  // namespace

Result<FileIdentity> fileIdentity(int fd, const std::string& pathForErrors) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat " + pathForErrors, errno));
  return identityOf(st);
}

Result<FileIdentity> fileIdentityAt(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  return identityOf(st);
}

}  // namespace dh
