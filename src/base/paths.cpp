#include "base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace dh {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {
std::string joinAll(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}
}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) { return joinAll({a, b}); }
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinAll({a, b, c});
}
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d) {
  return joinAll({a, b, c, d});
}

std::vector<std::string> SplitPathElements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (!e.empty() && e != ".") out.emplace_back(e);
    i = j + 1;
  }
  return out;
}

std::string JoinPathElements(const std::vector<std::string>& elems, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  return out;
}

std::string DirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, pos + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(pos + 1));
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(PATH_MAX);
  if (getcwd(buf.data(), buf.size()) == nullptr) return Fail(Error::FromErrno("getwd", errno));
  return JoinPath(buf.data(), path);
}

}  // namespace dh
