#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace dh::release {

// What a request names inside the served directory.
struct FileLookup {
  unsigned Status = 404;  // 200, 400, 403, 404 or 405
  UniqueFd File;          // open for reading when status is 200
  int64_t Size = 0;       // file size when status is 200
  std::string ContentType;
};

// Read-only access to the files below one directory. A lookup never leaves
// the directory: ".." segments are refused, and a path that resolves through
// symbolic links to somewhere outside is refused too.
class StaticFiles {
 public:
  // Fails when dir does not exist or is not a directory.
  static Result<StaticFiles> Open(const std::string& dir);

  // Maps a request (method and request target, as received) to a file.
  // GET and HEAD only; a directory, a missing file and anything that is not
  // a regular file answer 404.
  FileLookup Lookup(std::string_view method, std::string_view target) const;

  const std::string& Root() const { return root_; }

 private:
  StaticFiles(std::string root, UniqueFd rootFd)
      : root_(std::move(root)), rootFd_(std::move(rootFd)) {}

  std::string root_;  // real path, without symbolic links
  UniqueFd rootFd_;
};

}  // namespace dh::release
