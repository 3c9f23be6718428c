#include "static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace dh::release {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string contentTypeFor(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".json")) return "application/json";
  if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  if (ends(".zip")) return "application/zip";
  return "application/octet-stream";
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool PercentDecodePath(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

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
    r.status = 405;
    return r;
  }
  if (target.empty() || target.front() != '/') {
    r.status = 400;
    return r;
  }
  target = target.substr(0, target.find_first_of("?#"));
  std::string path;
  if (!PercentDecodePath(target, path) || path.find('\0') != std::string::npos) {
    r.status = 400;
    return r;
  }

  std::vector<std::string> parts;
  for (auto& part : splitPath(path)) {
    if (part == "..") {
      r.status = 403;
      return r;
    }
    if (part != ".") parts.push_back(std::move(part));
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
    r.status = resolved == root_ ? 404 : 403;
    return r;
  }
  auto components = splitPath(resolved.substr(root_.size()));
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

  r.status = 200;
  r.size = st.st_size;
  r.file = std::move(file);
  r.contentType = contentTypeFor(components.back());
  return r;
}

}  // namespace dh::release
