#include <cstdio>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "release_tool.h"

namespace dh::release {

Result<Options> ParseOptions(const std::vector<std::string>& args,
                             const std::vector<std::string_view>& known,
                             std::vector<std::string>* positional,
                             const std::vector<std::string_view>& flags) {
  Options out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      if (positional && !arg.empty()) {
        positional->push_back(arg);
        continue;
      }
      return Fail("unexpected argument " + Quote(arg));
    }
    std::string name = arg.substr(2);
    std::string value;
    bool haveValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      haveValue = true;
    }
    bool isFlag = false;
    for (auto f : flags) isFlag = isFlag || f == name;
    if (isFlag) {
      if (haveValue) return Fail("option --" + name + " takes no value");
      out[name] = "";
      continue;
    }
    bool isKnown = false;
    for (auto k : known) isKnown = isKnown || k == name;
    if (!isKnown) return Fail("unknown option --" + name);
    if (!haveValue) {
      if (i + 1 >= args.size()) return Fail("option --" + name + " needs a value");
      value = args[++i];
    }
    out[name] = value;
  }
  return out;
}

std::string UsageText() {
  return "usage:\n"
         "  duskharbor-release manifest --out DIR/manifest.json --version V --pck FILE\n"
         "      [--protocol N] [--server-host H] [--server-port P] [--notes TEXT]\n"
         "      [--published-at TEXT] [--platform KEY] [--engine FILE] [--executable PATH]\n"
         "      [--launcher FILE --launcher-version V] [--sign KEYFILE [--cert CERTFILE]]\n"
         "      [--expires DURATION|TIME] [--no-index] [--mirror URL]...\n"
         "  duskharbor-release index PACK [--out FILE]\n"
         "  duskharbor-release keygen --out KEYFILE\n"
         "  duskharbor-release public-key --key KEYFILE\n"
         "  duskharbor-release sign --key KEYFILE [--cert CERTFILE] DIR/manifest.json\n"
         "  duskharbor-release certify --root ROOTKEY --key KEYFILE [--until DURATION|TIME]\n"
         "      [--serial N] --out CERTFILE\n"
         "  duskharbor-release revoke --root ROOTKEY --serial N[,M...] [--from LIST] [--number N]\n"
         "      --out DIR/manifest.json.revoked\n"
         "  duskharbor-release rotate-root --root OLDKEY --new-root NEWKEY [--number N]\n"
         "      --out DIR/manifest.json.root-N\n"
         "  duskharbor-release serve --dir DIR [--host 127.0.0.1] [--port 0] [--port-file FILE]\n"
         "      [--rate BYTES_PER_SECOND]\n"
         "  duskharbor-release --version\n";
}

int UsageError(std::string_view message) {
  std::fprintf(stderr, "duskharbor-release: %.*s\n%s", static_cast<int>(message.size()),
               message.data(), UsageText().c_str());
  return kExitUsage;
}

int Failure(std::string_view message) {
  std::fprintf(stderr, "duskharbor-release: %.*s\n", static_cast<int>(message.size()),
               message.data());
  return kExitFailure;
}

}  // namespace dh::release

int main(int argc, char** argv) {
  using namespace dh::release;
  if (argc < 2) return UsageError("missing subcommand");
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "manifest") return RunManifestCommand(args);
  if (command == "index") return RunIndexCommand(args);
  if (command == "serve") return RunServeCommand(args);
  if (command == "keygen") return RunKeygenCommand(args);
  if (command == "public-key") return RunPublicKeyCommand(args);
  if (command == "sign") return RunSignCommand(args);
  if (command == "certify") return RunCertifyCommand(args);
  if (command == "revoke") return RunRevokeCommand(args);
  if (command == "rotate-root") return RunRotateRootCommand(args);
  if (command == "--version") {
    std::printf("duskharbor-release v%.*s\n", static_cast<int>(dh::kLauncherVersion.size()),
                dh::kLauncherVersion.data());
    return kExitOk;
  }
  if (command == "help" || command == "-h" || command == "--help") {
    std::fputs(UsageText().c_str(), stdout);
    return kExitOk;
  }
  return UsageError("unknown subcommand " + dh::Quote(command));
}
