#include "static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/paths.h"
#include "base/text.h"

namespace dh::release {
namespace {

std::string contentTypeFor(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".json")) return "application/json";
  if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  if (ends(".zip")) return "application/zip";
  return "application/octet-stream";
}

}  // namespace

Result<StaticFiles> StaticFiles::Open(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return Fail(Error::FromErrno(dir, errno));
  UniqueFd fd(::open(buf, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno(dir, errno));
  return StaticFiles(buf, std::move(fd));
}

FileLookup StaticFiles::Lookup(std::string_view method, std::string_view target) const {
  FileLookup r;
  if (method != "GET" && method != "HEAD") {
    r.Status = 405;
    return r;
  }
  if (target.empty() || target.front() != '/') {
    r.Status = 400;
    return r;
  }
  target = target.substr(0, target.find_first_of("?#"));
  std::optional<std::string> path = PercentDecode(target);
  if (!path || path->find('\0') != std::string::npos) {
    r.Status = 400;
    return r;
  }

  const std::vector<std::string> parts = SplitPathElements(*path);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    r.Status = 403;
    return r;
  }
  if (parts.empty()) return r;  // the directory itself

  // Resolve symbolic links first and insist that the result stays below the
  // root; then open it one component at a time without following links, so a
  // link swapped in after the check cannot lead outside either.
  std::string candidate = root_;
  for (const auto& p : parts) candidate += "/" + p;
  char real[PATH_MAX];
  if (::realpath(candidate.c_str(), real) == nullptr) return r;
  std::string_view resolved = real;
  if (resolved.size() <= root_.size() || !resolved.starts_with(root_) ||
      (root_ != "/" && resolved[root_.size()] != '/')) {
    r.Status = resolved == root_ ? 404 : 403;
    return r;
  }
  auto components = SplitPathElements(resolved.substr(root_.size()));
  UniqueFd dirFd;
  int at = rootFd_.get();
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    UniqueFd next(
        ::openat(at, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return r;
    dirFd = std::move(next);
    at = dirFd.get();
  }
  UniqueFd file(
      ::openat(at, components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return r;
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return r;
  // Regular files ignore O_NONBLOCK for reads; it only kept a FIFO from
  // blocking the open.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);

  r.Status = 200;
  r.Size = st.st_size;
  r.File = std::move(file);
  r.ContentType = contentTypeFor(components.back());
  return r;
}

}  // namespace dh::release
