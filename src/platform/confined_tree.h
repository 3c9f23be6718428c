#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

namespace dh {

// The longest link text a tree reads, in bytes; a longer one counts as
// unreadable. Archive entries that make links are read up to it too.
inline constexpr size_t kMaxLinkText = 4096;

// A directory tree below one root directory, entered without ever following a
// symbolic link below the root: each element is opened from its parent's
// descriptor with O_NOFOLLOW | O_DIRECTORY, so a link inside the tree cannot
// redirect a write, a directory creation or a permission change to a place
// outside it. The root itself may be reached through links.
//
// The descriptors of the last walk are kept, so consecutive walks into the same
// directory (the usual order of an archive) cost no further system calls. The
// tree must not be changed by others while a walk is in use.
class ConfinedTree {
 public:
  // Opens root (an absolute, cleaned path). When it is missing and create is
  // set, it is created with missing parents (rwxr-xr-x) first.
  static Result<ConfinedTree> Open(const std::string& root, bool create);

  ConfinedTree(ConfinedTree&&) noexcept = default;
  ConfinedTree& operator=(ConfinedTree&&) noexcept = default;

  const std::string& Root() const { return root_; }
  int RootFd() const { return rootFd_.get(); }
  // The root joined with elems[0, n), for messages.
  std::string FullPath(const std::vector<std::string>& elems, size_t n) const;

  // Returns a descriptor of the directory elems[0, n) (owned by this object and
  // valid until the next walk). With create set, missing directories are made
  // rwxr-xr-x. The elements must not contain "." or "..". When an element is a
  // symbolic link the walk fails and *hitLink is set; a non-directory element
  // fails with ENOTDIR; other failures carry the system's error.
  //
  // mayReplace, when given, is asked with the index of an element that is in
  // the way (a link or a non-directory) and a descriptor of the directory
  // holding it; when it returns true that element is removed (a link itself,
  // never what it points to) and a directory made in its place, as if it had
  // been missing.
  Result<int> Walk(const std::vector<std::string>& elems, size_t n, bool create, bool* hitLink,
                   const std::function<bool(size_t index, int dirFd)>& mayReplace = nullptr);

  // Removes `name` in the directory dirFd with everything below it, never
  // following a link (a link is removed itself). A missing name is success.
  static Result<void> RemoveTreeAt(int dirFd, const std::string& name,
                                   std::string_view pathForErrors);

  // What a confined resolution found at its end.
  enum class NodeType { kMissing, kDirectory, kRegular, kOther };
  struct Resolution {
    std::vector<std::string> Elems;  // physical location below the root, no links
    NodeType Type = NodeType::kMissing;
  };

  // Resolves `text` as the operating system would for a link in the directory
  // `fromDir` (physical elements below the root), following the links that
  // already exist below the root. An absolute text must name the root or a
  // place below it literally. Returns false when the text, or any link it
  // passes, could reach outside the root, now or after later changes to the
  // tree: a ".." may only step out of a real directory that was reached
  // without passing a link or a missing element, and never out of the root.
  //
  // A link for which stopAt (given its place below the root and its text)
  // returns true is not followed: the resolution counts it as a file there,
  // so nothing below it is looked at and a ".." after it is refused.
  using StopAtLink = std::function<bool(const std::string& rel, std::string_view text)>;
  bool Resolve(const std::vector<std::string>& fromDir, std::string_view text, Resolution* out,
               const StopAtLink& stopAt = nullptr) const;

 private:
  ConfinedTree() = default;
  bool resolveStep(Resolution& pos, std::string_view text, int& budget,
                   const StopAtLink& stopAt) const;

  std::string root_;
  std::vector<std::string> rootElems_;
  UniqueFd rootFd_;
  // Directories opened by the last walk: chain_[i] is elems[i] of that walk.
  std::vector<std::pair<std::string, UniqueFd>> chain_;
};

}  // namespace dh
