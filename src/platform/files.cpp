#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.h"

namespace dh {

Result<void> MkdirAll(const std::string& rawPath, unsigned mode) {
  if (rawPath.empty()) return Ok();
  // Checked before cleaning, which could drop the part holding the NUL.
  if (auto r = RefuseNul(rawPath, "path"); !r) return r;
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
  if (auto r = RefuseNul(path, "path"); !r) return Fail(r.error());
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

Result<std::string> ReadRecordFile(const std::string& path, size_t maxBytes) {
  if (auto r = RefuseNul(path, "path"); !r) return Fail(r.error());
  // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  const std::string tooLong = "read " + path + ": more than " + std::to_string(maxBytes) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return Fail(tooLong);
  // The file may grow while it is read: one byte past the bound is enough to tell.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > maxBytes) return Fail(tooLong);
      data.resize(std::min(maxBytes + 1, data.size() * 2));
    }
    ssize_t n = ::read(f.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

// ---- descriptors ----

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

Result<void> PwriteAll(int fd, const char* p, size_t len, int64_t at,
                       std::string_view pathForErrors) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + std::string(pathForErrors), errno));
    }
    p += n;
    at += n;
    len -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<size_t> PreadFull(int fd, char* buf, size_t len, int64_t at,
                         std::string_view pathForErrors) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(at) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read " + std::string(pathForErrors), errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<void> SyncFileDescriptor(int fd, std::string_view pathForErrors) {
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

Result<void> AtomicWriteStream(const std::string& path, unsigned mode,
                               const std::function<Result<void>(int fd)>& write) {
  const std::string tmp = path + ".tmp";
  auto created = CreateFreshFile(tmp, mode);
  if (!created) return Fail(created.error());
  UniqueFd f = std::move(*created);
  auto fail = [&](Error e) -> Result<void> {
    f.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto r = write(f.get()); !r) return fail(r.error());
  if (auto r = SyncFileDescriptor(f.get(), tmp); !r) return fail(r.error());
  if (auto r = f.close(tmp); !r) return fail(r.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error::FromErrno("rename " + tmp + " " + path, errno));
  }
  // The new content is in place; only its durability is at stake now.
  return SyncDirectory(DirName(path));
}

Result<void> atomicWriteFile(const std::string& path, std::string_view data, unsigned mode) {
  return AtomicWriteStream(
      path, mode, [&](int fd) { return WriteAll(fd, data.data(), data.size(), path + ".tmp"); });
}

Result<void> RefuseNul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return Ok();
  return Fail(std::string(what) + " contains a NUL byte: " + Quote(text));
}

Result<UniqueFd> CreateFreshFileAt(int dirFd, const std::string& name, unsigned mode,
                                   std::string_view pathForErrors) {
  const std::string shown(pathForErrors);
  if (auto r = RefuseNul(name, "path"); !r) return Fail(r.error());
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // Another process may plant a new name between the removal and the
  // creation; O_EXCL then fails and the removal is repeated a few times.
  for (int attempt = 0;; ++attempt) {
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno("remove " + shown, errno));
    }
    int fd = ::openat(dirFd, name.c_str(), flags, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR || (errno == EEXIST && attempt < 8)) continue;
    return Fail(Error::FromErrno("open " + shown, errno));
  }
}

Result<UniqueFd> CreateFreshFile(const std::string& path, unsigned mode) {
  return CreateFreshFileAt(AT_FDCWD, path, mode, path);
}

Result<void> SyncDirectoryFd(int dirFd, std::string_view pathForErrors) {
  for (;;) {
    if (::fsync(dirFd) == 0) return Ok();
    if (errno == EINTR) continue;
    // Some file systems do not flush directories this way; their entries are
    // as durable as they get.
    if (errno == EINVAL || errno == ENOTSUP) return Ok();
    return Fail(Error::FromErrno("sync " + std::string(pathForErrors), errno));
  }
}

Result<int64_t> FreeDiskSpace(const std::string& path) {
  if (auto r = RefuseNul(path, "path"); !r) return Fail(r.error());
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(Error::FromErrno("statvfs " + path, errno));
  const auto blocks = static_cast<unsigned long long>(st.f_bavail);
  const auto size = static_cast<unsigned long long>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  if (size != 0 && blocks > static_cast<unsigned long long>(INT64_MAX) / size) return INT64_MAX;
  return static_cast<int64_t>(blocks * size);
}

Result<void> SyncDirectory(const std::string& dir) {
  if (auto r = RefuseNul(dir, "path"); !r) return r;
  // Cleaned as MkdirAll cleans, so a ".." after a missing name works alike.
  const std::string d = dir.empty() ? "." : CleanPath(dir);
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + d, errno));
  UniqueFd f(fd);
  return SyncDirectoryFd(f.get(), d);
}

Result<void> RenameDurably(const std::string& from, const std::string& to) {
  if (auto r = RefuseNul(from + to, "path"); !r) return r;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + from + " " + to, errno));
  }
  return SyncDirectory(DirName(to));
}

bool fileExists(const std::string& path) {
  // The system would look at the path cut at the NUL, another file.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

}  // namespace dh
