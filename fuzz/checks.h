#pragma once

#include <string>
#include <string_view>

namespace dh::fuzz {

// The properties the fuzz targets check, one function per target. Each takes
// one input and returns an empty text when the input was handled soundly, or
// a description of what went wrong. Crashes and sanitizer reports are found
// by the tools themselves; these functions look for wrong results.
//
// The same functions replay the kept corpus and every crash the fuzzers found
// in the ordinary test build.

// ParseManifest accepts or refuses the document; a manifest it accepts,
// written out again, parses to the same manifest.
std::string CheckManifest(std::string_view input);
// The settings reader; settings it reads, written again, read the same.
std::string CheckConfig(std::string_view input);
// The install-state reader; the same round trip.
std::string CheckInstallState(std::string_view input);
// The option parser on the input split at NUL bytes into arguments.
std::string CheckOptions(std::string_view input);
// ParseBlockIndex accepts or refuses the bytes; an index it accepts has as
// many blocks as its sizes say, and encodes back to the very same bytes.
std::string CheckBlockIndex(std::string_view input);
// The readers of the root's statements (release key certificates,
// revocation lists, root rotations; as bytes and as published text) and of
// the signature file: what they accept encodes back to the same statement,
// and nothing verifies under a root that signed nothing.
std::string CheckReleaseTrust(std::string_view input);
// extractZipSafe of the input as archives into one scratch root, one after
// another as releases are installed: the input is split at kNextArchive
// (into at most four archives). After each, nothing may have landed outside
// the root and no link below it may point outside.
inline constexpr std::string_view kNextArchive = "\n--next archive--\n";
std::string CheckZipExtract(std::string_view input);

}  // namespace dh::fuzz
