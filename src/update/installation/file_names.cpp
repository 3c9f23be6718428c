#include "update/installation/file_names.h"

#include "base/text.h"
#include "update/installation/update_lock.h"

namespace dh {

namespace {

// Equal as a case-insensitive volume compares names: after full case folding
// (one code point may fold to several, "ﬆ" to "st"), or code point by code
// point as EqualFold compares them (which also takes "İ" for "i").
bool sameOnCaseInsensitiveVolume(const std::string& folded, std::string_view visible,
                                 std::string_view own) {
  return folded == CaseFold(own) || EqualFold(visible, own);
}

}  // namespace

bool IsLauncherFileName(std::string_view name) {
  std::string visible;
  visible.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUTF8(name, i, cp);
    if (n == 0) n = 1;  // a malformed byte stays and never matches a name below
    if (n == 1 || !IsDefaultIgnorable(cp)) visible.append(name.substr(i, n));
    i += n;
  }
  const std::string folded = CaseFold(visible);
  auto same = [&](std::string_view own) {
    return sameOnCaseInsensitiveVolume(folded, visible, own);
  };
  // Each written through a temporary sibling of the same name plus ".tmp".
  for (std::string_view own :
       {file_name::kPack, file_name::kInstallState, file_name::kConfig, file_name::kReleaseRecord,
        file_name::kKnownDigests, file_name::kEngineLinks, file_name::kInstalledPackIndex,
        file_name::kPackHashes}) {
    if (same(own) || same(std::string(own) + std::string(file_name::kTempSuffix))) {
      return true;
    }
  }
  for (std::string_view own :
       {file_name::kEngineDownload, file_name::kEngineIncomplete, file_name::kLauncherDownload,
        kInstallLockName, kLauncherLockName, file_name::kWindowLock, file_name::kWindowRecord}) {
    if (same(own)) return true;
  }
  // The records beside partial downloads, also written through a temporary.
  const std::string packPartial =
      std::string(file_name::kPack) + std::string(file_name::kTempSuffix);
  for (std::string_view partial : {std::string_view(packPartial), file_name::kEngineDownload}) {
    const std::string record = std::string(partial) + std::string(file_name::kResumeSuffix);
    if (same(record) || same(record + std::string(file_name::kTempSuffix))) {
      return true;
    }
  }
  return false;
}

}  // namespace dh
