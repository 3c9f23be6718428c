#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/confined_tree.h"

namespace dh {

// The links the launcher's engine installs made below an install directory,
// kept there in file_name::kEngineLinks: each link's path below the root and
// the text it was made with. Only these links are the launcher's: they are
// checked after every engine install and removed when they could lead
// outside, and they give way when a later release needs their place. Every
// other link below the root, the player's, is never removed, never replaced
// and never written through.
//
// The record holds at most kMaxEngineLinks links in at most
// kMaxEngineLinksBytes bytes; an archive that would need more fails before it
// makes the link. Records are "<path>\0<text>\0" (neither holds a NUL byte);
// a link is recorded before it is made, so a run killed in between leaves the
// record naming it, and compacted afterwards to the links still in place.
class EngineLinks {
 public:
  static constexpr size_t kMaxEngineLinks = 16384;
  static constexpr size_t kMaxEngineLinksBytes = size_t{8} << 20;

  // Reads the record in the tree's root, never through a link. A missing,
  // unreadable or oversized record, or one that is not a regular file,
  // names no link; a record cut short by a kill keeps its whole records.
  static EngineLinks Load(const ConfinedTree& tree);

  // True when the link `name` in the directory dirFd (at `rel` below the
  // root) is one the launcher made: recorded with the text it has now.
  bool IsOwn(int dirFd, const std::string& name, const std::string& rel) const;
  // True when the link at `rel` with `text` is one the launcher made.
  bool IsOwn(const std::string& rel, std::string_view text) const;
  // For ConfinedTree::Resolve: the player's links are not followed. Where an
  // engine's link leads through one is the player's arrangement, not the
  // archive's: the player's link counts as the place the engine link names.
  ConfinedTree::StopAtLink StopAtPlayersLinks() const;

  // Records the link about to be made at `rel` with `text`. Fails when the
  // record cannot be written or would pass its bounds: the link must then
  // not be made.
  Result<void> Add(const ConfinedTree& tree, const std::string& rel, const std::string& text);

  // Checks every recorded link that is still in place (the same text at the
  // same physical place) as an archive's links are checked, and removes one
  // that could lead outside the root (the link only), appending its place to
  // *removed. Records of links that are gone or were changed by someone else
  // are forgotten, and the record is rewritten to what is left. A link that
  // cannot be removed or a record that cannot be written makes the result an
  // error, after the rest was still gone through.
  Result<void> Sweep(ConfinedTree& tree, std::vector<std::vector<std::string>>* removed);

 private:
  std::map<std::string, std::string> links_;  // rel path -> text
  size_t fileBytes_ = 0;                      // what the record on disk holds
  UniqueFd appendFd_;
};

}  // namespace dh
