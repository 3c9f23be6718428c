#pragma once

#include <string>
#include <vector>

namespace dh {

// The launcher's command line. Every option has an empty or false default.
struct Options {
  std::string Manifest;         // --manifest
  std::string Dir;              // --dir
  std::string Config;           // --config
  bool CLI = false;             // --cli
  bool UpdateOnly = false;      // --update-only
  bool NoOpen = false;          // --no-open
  bool SkipSelfUpdate = false;  // --skip-self-update
};

struct ParsedOptions {
  enum class Outcome { kRun, kHelp, kError };
  Outcome Kind = Outcome::kRun;
  dh::Options Options;
  std::string Error;  // the problem, for kError
};

// Parses the arguments after the program name. Options take one or two
// dashes; text options take "=value" or the next argument; switches take an
// optional "=true"/"=false". Parsing stops at the first non-option argument
// or after a lone "--"; the rest is ignored. "-h"/"-help" asks for usage.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// The problem with a --dir or --manifest value that the settings would
// refuse ("invalid value for --dir: the system folder /etc"), or empty. Such a
// value is malformed like one the parser refuses.
std::string CheckSettingOverrides(const Options& o);

// Every option in alphabetical order with its kind and help text.
std::string UsageText(const std::string& programName);

}  // namespace dh
