#pragma once

#include <map>
#include <string>

#include "support/test_util.h"

namespace dh::test {

// Trees that engine installs write, as the tests look at them: what stands at
// a path, every path below a root, and a fixture that shows whether an
// extraction changed anything beside its destination.

// What one path below a tree is: 'f' regular file, 'd' directory, 'l' link,
// '-' absent. `value` is the content of a file or the text of a link.
struct Node {
  std::string path;
  char type = 'f';
  std::string value = {};
  unsigned perm = 0;  // 0: not checked
};

// What stands at path, never following a link there; its `path` is path.
Node NodeAt(const std::string& path);

// Every path below root with its kind, mode and content or link text, keyed
// (and named in `path`) relative to root.
std::map<std::string, Node> Snapshot(const std::string& root);

// Expects root/want.path to be what want says: its kind, the content or link
// text of anything but a directory, and the mode when want.perm is set.
void ExpectNode(const std::string& root, const Node& want, const std::string& label);

// s with every occurrence of `from` replaced by `to` (for the placeholders
// that cases write for paths known only at run time).
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to);

// A temporary directory holding the install directory "inst", a directory
// "outside" beside it with one file, and the archive "a.zip"; after each case
// nothing but the install directory may have changed.
class ExtractFixture {
 public:
  ExtractFixture();
  void ExpectOutsideUntouched(const std::string& label) const;

  TempDir tmp;
  std::string inst = tmp / "inst";
  std::string outside = tmp / "outside";
  std::string zip = tmp / "a.zip";
};

}  // namespace dh::test
