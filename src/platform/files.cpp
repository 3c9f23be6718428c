#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"

namespace dh {

Result<void> MkdirAll(const std::string& rawPath, unsigned mode) {
  if (rawPath.empty()) return Ok();
  // Parents are found from the cleaned path, so the directory itself is made
  // from it too: the raw form may name a missing directory before a "..".
  const std::string path = CleanPath(rawPath);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir " + path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    auto r = MkdirAll(parent, mode);
    if (!r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another writer may have created it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir " + path, err));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  UniqueFd f(fd);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// ---- descriptors ----

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close(std::string_view pathForErrors) {
  int fd = release();
  if (fd < 0) return Ok();
  if (::close(fd) != 0 && errno != EINTR) {
    return Fail(Error::FromErrno("close " + std::string(pathForErrors), errno));
  }
  return Ok();
}

Result<void> WriteAll(int fd, const void* data, size_t len, std::string_view pathForErrors) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + std::string(pathForErrors), errno));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<void> syncFileDescriptor(int fd, std::string_view pathForErrors) {
#ifdef F_FULLFSYNC
  // Empties the drive's write cache too; some file systems refuse it.
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return Ok();
    if (errno != EINTR) break;
  }
#endif
  for (;;) {
    if (::fsync(fd) == 0) return Ok();
    if (errno != EINTR) return Fail(Error::FromErrno("sync " + std::string(pathForErrors), errno));
  }
}

Result<void> atomicWriteFile(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open " + tmp, errno));
  UniqueFd f(fd);
  auto fail = [&](Error e) -> Result<void> {
    f.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto r = WriteAll(f.get(), data.data(), data.size(), tmp); !r) return fail(r.error());
  if (auto r = syncFileDescriptor(f.get(), tmp); !r) return fail(r.error());
  if (auto r = f.close(tmp); !r) return fail(r.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error::FromErrno("rename " + tmp + " " + path, errno));
  }
  return Ok();
}

bool fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

}  // namespace dh
