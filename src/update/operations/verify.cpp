/*
 * Settles which digest the pack should have, hashes the pack on disk and reports the two side by
 * side. The expected digest, the executable and the source label are taken together, and a later
 * place is asked only while no digest has been found. Failures along the way to a digest are not
 * errors; they just leave the choice to the next place. The JSON writer walks one table that ties
 * keys to result members.
 */
#include "update/operations/verify.h"

// Local file verification: the installed pack against the best expected digest.
#include "base/json_record.h"
#include "base/text.h"
#include "platform/files.h"
#include "update/digest/known_digest.h"
#include "update/installation/file_names.h"
#include "update/installation/install_state.h"
#include "update/installation/installation.h"
#include "update/operations/check.h"
#include "update/release/manifest.h"

namespace dh {

namespace {

const JsonFields<VerifyResult, 9> kVerifyResultFields = {{
    {"valid", &VerifyResult::Valid},
    {"pck_exists", &VerifyResult::PCKExists},
    {"local_sha256", &VerifyResult::LocalSHA256},
    {"expected_sha256", &VerifyResult::ExpectedSHA256},
    {"pck_size", &VerifyResult::PCKSize},
    {"executable_exists", &VerifyResult::ExecutableExists},
    {"executable_path", &VerifyResult::ExecutablePath},
    {"source", &VerifyResult::Source},
    {"error", &VerifyResult::Error, true},
}};

}  // namespace

void WriteVerifyResultJson(JsonWriter& w, const VerifyResult& v) {
  WriteJsonRecord(w, v, kVerifyResultFields);
}

VerifyOutcome VerifyInstalledPack(const Context& ctx, const Installation& inst,
                                  const VerifyOptions& options) {
  const std::string pckPath = inst.PCKPath();
  std::shared_ptr<InstallState> state;
  // A state that cannot be loaded leaves the pointer null, which the digest fallback checks for
  // and ResolveEnginePath is handed as it is.
  if (auto s = inst.LoadInstallState(); s) state = *s;
  const dh::Config& cfg = inst.Settings;
  const std::string& platform = inst.Platform;
  std::shared_ptr<const Manifest> cached = options.Cached;

  std::string expected;
  std::string executable;
  std::string source = "local_state";

  if (!cfg.ManifestURL.empty()) {
    // A failed fetch is dropped here, so an offline check still runs against the cached manifest
    // or the install state.
    if (auto m = FetchManifest(ctx, *options.Client, inst, options.Fetch); m) {
      cached = *m;
      if (options.RecordManifest) options.RecordManifest(*m);
      if (auto a = (*m)->Platform(platform); a) {
        expected = a->PCKSHA256;
        executable = a->Executable;
        source = "manifest";
      }
    }
  }
  if (expected.empty()) {
    if (cached) {
      if (auto a = cached->Platform(platform); a && !a->PCKSHA256.empty()) {
        expected = a->PCKSHA256;
        executable = a->Executable;
        source = "cached_manifest";
      }
    }
  }
  if (expected.empty() && state) {
    // Lower-cased because the digests are compared as plain strings below, where "AB" and "ab"
    // would differ.
    expected = ToLowerASCII(state->PCKSHA256);
    executable = state->Executable;
    source = "install_state";
  }

  VerifyOutcome out;
  VerifyResult& r = out.value;
  r.ExpectedSHA256 = expected;
  r.ExecutablePath = inst.ResolveEnginePath(executable, state.get());
  r.ExecutableExists = !r.ExecutablePath.empty() && fileExists(r.ExecutablePath);
  r.Source = source;

  // Every byte is read, whatever the record says; the record learns the result.
  auto digest = KnownDigests(inst.KnownDigestsPath()).Rehash(pckPath);
  if (!digest) {
    // A missing pack is an ordinary finding: out.error stays unset, while other read failures
    // below set both r.Error and out.error.
    if (digest.error().Is(ErrorKind::kNotFound)) {
      r.Error = std::string(file_name::kPack) + " not found in install directory";
      return out;
    }
    r.Error = digest.error().Message();
    out.error = digest.error();
    return out;
  }
  r.PCKExists = true;
  r.LocalSHA256 = digest->SHA256;
  r.PCKSize = digest->Size;
  // Without an expected digest the pack is still hashed and its size reported, but Valid stays
  // false.
  if (expected.empty()) {
    r.Error = "no expected SHA-256 available (configure manifest URL)";
  } else if (digest->SHA256 == expected) {
    r.Valid = true;
  } else {
    r.Error = "SHA-256 mismatch: local " + digest->SHA256.substr(0, 12) + " != expected " +
              expected.substr(0, 12);
  }
  return out;
}

}  // namespace dh
