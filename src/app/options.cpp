#include "app/options.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "update/installation/config.h"

namespace dh {
namespace {

struct OptionSpec {
  const char* name;
  bool isSwitch;
  const char* help;
  std::string Options::*text;
  bool Options::*flag;
};

const OptionSpec kOptions[] = {
    {"cli", true, "Run headless CLI mode without opening the UI", nullptr, &Options::CLI},
    {"config", false, "Path to launcher_config.json (defaults inside install dir)",
     &Options::Config, nullptr},
    {"dir", false, "Install directory for duskharbor.pck and engine files", &Options::Dir, nullptr},
    {"manifest", false, "Manifest URL (overrides saved launcher_config.json)", &Options::Manifest,
     nullptr},
    {"no-open", true, "Start local UI server and print URL without opening a window", nullptr,
     &Options::NoOpen},
    {"skip-self-update", true, "Skip launcher self-update checks and replacement", nullptr,
     &Options::SkipSelfUpdate},
    {"update-only", true, "Check and apply updates then exit without launching the game", nullptr,
     &Options::UpdateOnly},
};

const OptionSpec* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

bool parseBool(std::string_view v, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions p;
  auto fail = [&](std::string msg) {
    p.Kind = ParsedOptions::Outcome::kError;
    p.Error = std::move(msg);
    return p;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option (a lone "-" included)
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("bad option syntax: " + std::string(arg));
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      p.Kind = ParsedOptions::Outcome::kHelp;
      return p;
    }
    const OptionSpec* option = findOption(name);
    std::string shown = std::string(arg.substr(0, dashes)) + std::string(name);
    if (option == nullptr) return fail("unknown option: " + shown);
    if (option->isSwitch) {
      bool on = true;
      if (hasValue && !parseBool(value, on)) {
        return fail("invalid value \"" + std::string(value) + "\" for switch " + shown +
                    ": expected true or false");
      }
      p.Options.*(option->flag) = on;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("option needs an argument: " + shown);
      value = args[++i];
    }
    p.Options.*(option->text) = std::string(value);
  }
  return p;
}

std::string CheckSettingOverrides(const Options& o) {
  // A relative directory is judged as it is used: against the working directory.
  if (std::string dir = AbsoluteInstallDir(TrimSpace(o.Dir)); !dir.empty()) {
    if (auto r = CheckInstallDir(dir); !r) return "invalid value for --dir: " + r.error().Message();
  }
  if (auto r = CheckManifestURL(TrimSpace(o.Manifest)); !r) {
    return "invalid value for --manifest: " + r.error().Message();
  }
  return {};
}

std::string UsageText(const std::string& programName) {
  std::string out = "Usage: " + programName + " [options]\n\nOptions:\n";
  for (const auto& o : kOptions) {
    out += "  --";
    out += o.name;
    out += o.isSwitch ? "" : " <text>";
    out += "\n        ";
    out += o.help;
    out += o.isSwitch ? " (switch)\n" : "\n";
  }
  return out;
}

}  // namespace dh
