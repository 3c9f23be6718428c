#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dh::release {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The options of one subcommand, by name without the leading dashes.
using Options = std::map<std::string, std::string>;

// Parses "--name value" and "--name=value" pairs. Every option takes a value;
// an option not in `known`, a missing value or a positional argument is an
// error (a usage error for the caller). A repeated option keeps its last value.
Result<Options> ParseOptions(const std::vector<std::string>& args,
                             const std::vector<std::string_view>& known);

// Prints "duskharbor-release: message" and the usage text to stderr, and
// returns kExitUsage.
int UsageError(std::string_view message);
// Prints "duskharbor-release: message" to stderr and returns kExitFailure.
int Failure(std::string_view message);
// The usage text, ending in a line feed.
std::string UsageText();

// `manifest`: places the artifacts beside the manifest, hashes them and writes
// a validated manifest with URLs relative to it. Returns the exit status.
int RunManifestCommand(const std::vector<std::string>& args);

// `serve`: serves a release directory over HTTP until SIGINT or SIGTERM.
// Returns the exit status.
int RunServeCommand(const std::vector<std::string>& args);

}  // namespace dh::release
