#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/confined_tree.h"
#include "update/install/engine_links.h"

namespace dh {

// How an engine install treats what stands in its way below the install
// directory. The links engine installs made (the record of engine_links.h)
// give way to a later install; every other link is the player's, and is never
// removed, replaced or written through: the install fails instead, naming it.
// Files and directories earlier installs left give way, a directory only when
// no link of the player's is below it.

// The part of a cleaned absolute path below the root, as elements; false when
// the path is neither the root nor below it.
bool ElementsBelowRoot(const std::string& root, const std::string& path,
                       std::vector<std::string>* out);

// Whether the link, file or other non-directory elems[k] in dirFd (the
// directory elems[0, k) below the tree's root), in the way of an install, may
// be removed to make room. A link may go when an engine install made it, or,
// at the install's own place (atItsPlace), when it leads nowhere outside the
// root, as every link earlier builds left there did; any other link is the
// player's and stays. Anything else an earlier install left gives way.
bool GivesWayToInstall(const ConfinedTree& tree, const EngineLinks& links, int dirFd,
                       const std::vector<std::string>& elems, size_t k, bool atItsPlace);

// The failure of an install that a player's link stands in the way of:
// "WHAT %q: a link the launcher did not make is in the way: LINK (left in
// place)", with what the install is ("zip entry", "engine executable") and
// its name.
Error PlayersLinkInTheWay(std::string_view what, std::string_view name, const std::string& link);

// When a directory is at elems.back() in dirFd (the directory of elems below
// the tree's root; target is its full path), removes it with everything in
// it (links below it are removed, never followed), unless a link below it is
// the player's (or a directory below it cannot be read): then the result is
// PlayersLinkInTheWay(what, name, that link's full path) and nothing is
// removed. Anything else at that place is left alone.
Result<void> ClearDirectoryInTheWay(const ConfinedTree& tree, const EngineLinks& links, int dirFd,
                                    const std::vector<std::string>& elems, std::string_view what,
                                    std::string_view name, const std::string& target);

// Sets rwxr-xr-x on the regular file `executable` names below the tree's root
// (relative to it, or absolute and below it), following only links that
// engine installs made and that stay inside the root. Failures are ignored.
void MakeExecutableBelowRoot(const ConfinedTree& tree, const std::string& executable);

}  // namespace dh
