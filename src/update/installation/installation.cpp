#include "update/installation/installation.h"

// The paths of an installation and its install-state record.
#include "base/paths.h"
#include "base/text.h"
#include "platform/executable_path.h"
#include "platform/files.h"
#include "update/installation/file_names.h"
#include "update/installation/install_state.h"

namespace dh {

std::string Installation::PCKPath() const {
  return JoinPath(Settings.InstallDir, file_name::kPack);
}

std::string Installation::KnownDigestsPath() const {
  return JoinPath(Settings.InstallDir, file_name::kKnownDigests);
}

std::string Installation::InstallStatePath() const {
  return JoinPath(Settings.InstallDir, file_name::kInstallState);
}

std::string Installation::ResolveEnginePath(std::string_view manifestExecutable,
                                            const InstallState* state) const {
  const dh::Config& c = Settings;
  if (!c.EngineOverridePath.empty()) return c.EngineOverridePath;
  std::string exe = TrimSpace(manifestExecutable);
  if (exe.empty() && state != nullptr) exe = TrimSpace(state->Executable);
  if (exe.empty()) exe = file_name::kDefaultEngineExecutable;
  // Cleaning could drop the element holding a NUL and name a real file; kept
  // whole, the path names nothing (fileExists is false for it) and nothing is
  // started.
  if (exe.find('\0') != std::string::npos) {
    return exe.front() == '/' ? exe : c.InstallDir + "/" + exe;
  }
  // Cleaned as the engine install cleans the name it installs under, so that
  // "/dir/game/" or "/dir/game/." is looked for where it was put.
  if (exe.front() == '/') return CleanPath(exe);
  return JoinPath(c.InstallDir, exe);
}

Result<std::string> Installation::CurrentExecutablePath() const {
  if (!TrimSpace(ExecutablePath).empty()) return ExecutablePath;
  return resolveCurrentExecutable();
}

Result<std::shared_ptr<InstallState>> Installation::LoadInstallState() const {
  auto data = ReadRecordFile(InstallStatePath());
  if (!data) {
    if (data.error().Is(ErrorKind::kNotFound)) return std::shared_ptr<InstallState>();
    return Fail(data.error());
  }
  auto parsed = ParseInstallStateJson(*data);
  if (!parsed)
    return Fail(Error::Wrap("parse " + std::string(file_name::kInstallState), parsed.error()));
  return std::make_shared<InstallState>(std::move(*parsed));
}

Result<void> Installation::SaveInstallState(const InstallState& s) const {
  if (auto r = MkdirAll(Settings.InstallDir, 0755); !r) return r;
  return atomicWriteFile(JoinPath(Settings.InstallDir, file_name::kInstallState),
                         EncodeInstallStateFile(s), 0644);
}

}  // namespace dh
