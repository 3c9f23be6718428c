/*
 * Describes files on disk as Node values, so that extraction tests can compare a tree with what
 * they expect. NodeAt reads one path; Snapshot gathers a whole tree through it, and ExpectNode
 * checks a single entry. ExtractFixture sets up a target folder beside an outside folder, whose
 * one file must survive unchanged.
 */
#include "support/install_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

namespace dh::test {

namespace fs = std::filesystem;

Node NodeAt(const std::string& path) {
  Node n;
  n.path = path;
  struct stat st;
  // lstat describes a link itself, not its target; a path that can't be read gets type '-'.
  if (::lstat(path.c_str(), &st) != 0) {
    n.type = '-';
    return n;
  }
  n.perm = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    n.type = 'l';
    n.value = fs::read_symlink(path).string();
  } else if (S_ISDIR(st.st_mode)) {
    n.type = 'd';
  } else {
    n.value = ReadFileOrEmpty(path);
  }
  return n;
}

std::map<std::string, Node> Snapshot(const std::string& root) {
  std::map<std::string, Node> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    Node n = NodeAt(it->path().string());
    n.path = rel;
    out[rel] = n;
  }
  return out;
}

void ExpectNode(const std::string& root, const Node& want, const std::string& label) {
  Node got = NodeAt(root + "/" + want.path);
  EXPECT_EQ(got.type, want.type) << label << ": " << want.path;
  if (got.type != want.type) return;
  if (want.type != 'd') {
    EXPECT_EQ(got.value, want.value) << label << ": " << want.path;
  }
  // A wanted mode of 0 means the mode is not compared.
  if (want.perm != 0) {
    EXPECT_EQ(got.perm, want.perm)
        << label << ": " << want.path << std::oct << " mode " << got.perm;
  }
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // Stepping past the inserted text keeps it from being searched again, so replacing "a" with "aa"
  // ends.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

ExtractFixture::ExtractFixture() {
  WriteFileOrDie(outside + "/keep", "keep", 0600);
  fs::create_directory(inst);
}

void ExtractFixture::ExpectOutsideUntouched(const std::string& label) const {
  // The full listing also catches stray files written beside the target.
  EXPECT_EQ(ListDir(tmp.Path()), (std::vector<std::string>{"a.zip", "inst", "outside"})) << label;
  EXPECT_EQ(ListDir(outside), std::vector<std::string>{"keep"}) << label;
  Node keep = NodeAt(outside + "/keep");
  EXPECT_EQ(keep.value, "keep") << label;
  EXPECT_EQ(keep.perm, 0600u) << label;
}

}  // namespace dh::test
