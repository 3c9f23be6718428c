#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/installation/config.h"

namespace dh {

struct InstallState;

// What one operation on the installation works with: the settings as they
// were when it started and the choices fixed when the launcher started, with
// the paths that follow from them. A plain value: the operations take one at
// their start, so that every path of one run names the same directory even
// if the settings change meanwhile. Nothing here touches the disk except
// the two install-state accessors and CurrentExecutablePath.
struct Installation {
  dh::Config Settings{};
  // The key looked up in the manifest's platform tables; never empty.
  std::string Platform{};
  // The settings file.
  std::string ConfigPath{};
  // Override of the launcher's own executable path; empty: the running one.
  std::string ExecutablePath{};

  std::string PCKPath() const;
  std::string InstallStatePath() const;
  // The known-digest record of the install directory (known_digest.h).
  std::string KnownDigestsPath() const;
  // The engine override, else the manifest's executable, else the install
  // state's, else the built-in bundle path; relative ones below InstallDir.
  std::string ResolveEnginePath(std::string_view manifestExecutable,
                                const InstallState* state) const;
  // ExecutablePath when set, else the running executable.
  Result<std::string> CurrentExecutablePath() const;

  // nullptr with no error when nothing is installed yet; "parse
  // install_state.json: %w" for a record that does not parse.
  Result<std::shared_ptr<InstallState>> LoadInstallState() const;
  // Creates the install directory when missing; errors without a prefix.
  Result<void> SaveInstallState(const InstallState& s) const;
};

}  // namespace dh
