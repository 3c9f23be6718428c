#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace dh {

class JsonWriter;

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

}  // namespace dh
