#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "update/operations/check.h"

namespace dh {

class Context;
class HttpClient;
class JsonWriter;
struct Installation;
struct Manifest;

// Result of local file verification (Updater::VerifyLocalFiles).
struct VerifyResult {
  bool Valid = false;             // "valid"
  bool PCKExists = false;         // "pck_exists"
  std::string LocalSHA256;        // "local_sha256"
  std::string ExpectedSHA256;     // "expected_sha256"
  int64_t PCKSize = 0;            // "pck_size"
  bool ExecutableExists = false;  // "executable_exists"
  std::string ExecutablePath;     // "executable_path"
  std::string Source;             // "source"
  std::string Error;              // "error", omitted when empty
};

// Writes the JSON object of a verification result (keys as commented above).
void WriteVerifyResultJson(JsonWriter& w, const VerifyResult& v);

// The result is always filled in; the error is set only for an unexpected
// failure to read the pack (a missing pack or a mismatch is reported in the
// result alone).
using VerifyOutcome = Outcome<VerifyResult>;

// What a verification works with besides the installation.
struct VerifyOptions {
  // The manifest is fetched through it when the settings name one; never null.
  HttpClient* Client = nullptr;
  // How the manifest's fetch retries (check.h).
  ManifestFetchOptions Fetch{};
  // The manifest known before this verification (may be null); a manifest
  // fetched now takes its place.
  std::shared_ptr<const Manifest> Cached{};
  // Takes every manifest fetched now (the Updater's last manifest); may be
  // empty.
  std::function<void(std::shared_ptr<const Manifest>)> RecordManifest{};
};

// Hashes every byte of inst's pack (the known-digest record learns the
// result) and compares it with the best expected digest: a freshly fetched
// manifest's ("manifest"), else the cached one's ("cached_manifest"), else
// the install state's ("install_state"), else none ("local_state").
VerifyOutcome VerifyInstalledPack(const Context& ctx, const Installation& inst,
                                  const VerifyOptions& options);

}  // namespace dh
