#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dh {

// Lexical path cleaning: repeated separators and "." elements are removed and
// "name/.." pairs cancel out; ".." at the start of an absolute path is dropped.
// An empty result is ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with one "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d);
// Everything before the last element ("." when there is none), cleaned.
std::string DirName(std::string_view path);
// The last element.
std::string BaseName(std::string_view path);
// The elements of a path, without empty and "." elements (".." is kept).
std::vector<std::string> SplitPathElements(std::string_view path);
// The first n elements joined with "/", without cleaning.
std::string JoinPathElements(const std::vector<std::string>& elems, size_t n);
// The absolute, cleaned form of path, against the current working directory.
Result<std::string> AbsPath(std::string_view path);

}  // namespace dh
