#include "net/url_resolution.h"

#include <boost/url.hpp>
#include <exception>
#include <string>
#include <utility>

#include "base/text.h"
#include "net/url_redaction.h"

namespace dh {
namespace {

Error urlError(std::string_view text, const boost::system::error_code& ec) {
  return Error("invalid URL " + Quote(RedactURL(text)) + ": " + ec.message());
}

// Removes "." and ".." segments from a path, as reference resolution requires
// ("../" above the root is dropped, never kept).
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// Reference resolution on the encoded components, so that the result keeps
// the escaping of its inputs: the algorithm of RFC 3986 as written, with the
// scheme folded to lower case. Boost.URL parses the inputs, but its own
// resolve (boost::urls::resolve, 1.81) is not used, because it also
// normalises, and so gives other URLs than this algorithm for references
// met in practice:
// - it decodes escaped unreserved characters and upper-cases other escapes
//   in the path ("%7e" becomes "~"; "%2e%2e" then counts as ".."), and it
//   normalises the base path even where the reference keeps it whole ("?q"
//   against "http://h/a/../b" gives "http://h/b?q");
// - it keeps ".." segments that climb above the root ("../../../g" against
//   "http://a/b/c/d;p?q" gives "http://a/../g", where the RFC's own examples
//   give "http://a/g"), and so does "//g/..";
// - a reference without path and fragment keeps the base's fragment;
// - under a base without authority a merged path that begins with "//"
//   ("..//g" against "foo:/a/b") is written as "foo://g", an authority.
std::string resolveReference(const boost::urls::url_view& base, const boost::urls::url_view& ref) {
  std::string authority;
  bool hasAuthority = false;
  std::string path;
  std::string query;
  bool hasQuery = false;

  if (ref.has_authority()) {
    hasAuthority = true;
    authority = ref.encoded_authority();
    path = removeDotSegments(ref.encoded_path());
    hasQuery = ref.has_query();
    query = ref.encoded_query();
  } else {
    hasAuthority = base.has_authority();
    authority = base.encoded_authority();
    std::string_view refPath = ref.encoded_path();
    if (refPath.empty()) {
      path = base.encoded_path();
      hasQuery = ref.has_query() || base.has_query();
      query = ref.has_query() ? ref.encoded_query() : base.encoded_query();
    } else {
      if (refPath.front() == '/') {
        path = removeDotSegments(refPath);
      } else {
        std::string merged;
        std::string_view basePath = base.encoded_path();
        if (base.has_authority() && basePath.empty()) {
          merged = "/" + std::string(refPath);
        } else {
          auto slash = basePath.rfind('/');
          merged = slash == std::string_view::npos
                       ? std::string(refPath)
                       : std::string(basePath.substr(0, slash + 1)) + std::string(refPath);
        }
        path = removeDotSegments(merged);
      }
      hasQuery = ref.has_query();
      query = ref.encoded_query();
    }
  }

  std::string out = ToLowerASCII(base.scheme()) + ":";
  if (hasAuthority) {
    out += "//" + authority;
  } else if (path.starts_with("//")) {
    out += "/.";  // keeps a path that begins with "//" from reading as an authority
  }
  out += path;
  if (hasQuery) out += "?" + query;
  if (ref.has_fragment()) out += "#" + std::string(ref.encoded_fragment());
  return out;
}

Result<std::string> resolveURL(std::string_view baseText, std::string_view referenceText) {
  std::string ref = TrimSpace(referenceText);
  if (ref.empty()) return Fail("empty URL reference");

  auto parsedRef = boost::urls::parse_uri_reference(ref);
  if (!parsedRef) return Fail(urlError(ref, parsedRef.error()));

  // A reference with a scheme is taken as written, dot segments included;
  // only its scheme is folded.
  if (parsedRef->has_scheme()) {
    boost::urls::url u(*parsedRef);
    u.normalize_scheme();
    return std::string(u.buffer());
  }

  std::string base = TrimSpace(baseText);
  if (base.empty()) return std::string(parsedRef->buffer());

  // Resolution needs an absolute base: one with a scheme.
  auto parsedBase = boost::urls::parse_uri(base);
  if (!parsedBase) {
    Error cause = boost::urls::parse_uri_reference(base)
                      ? Error("invalid URL " + Quote(RedactURL(base)) + ": missing scheme")
                      : urlError(base, parsedBase.error());
    return Fail(Error::Wrap("parse base URL", std::move(cause)));
  }

  return resolveReference(*parsedBase, *parsedRef);
}

}  // namespace

Result<std::string> ResolveURLReference(std::string_view base, std::string_view reference) {
  // Boost.URL reports failures as values, but may throw on allocation or
  // length limits; nothing escapes this boundary.
  try {
    return resolveURL(base, reference);
  } catch (const std::exception& e) {
    return Fail(std::string("resolve URL: ") + e.what());
  }
}

}  // namespace dh
