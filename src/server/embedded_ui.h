#pragma once

#include <span>
#include <string_view>

namespace dh {

// A file of ui/ compiled into the program.
struct EmbeddedFile {
  std::string_view Name;  // relative to ui/: "index.html"
  std::string_view Data;
};

// index.html, styles.css, app.js and backdrop.jpg, as they were at build time.
std::span<const EmbeddedFile> EmbeddedUIFiles();

// The Content-Type for a file name: HTML, JavaScript and CSS as UTF-8 text,
// JPEG as an image; application/octet-stream for anything else.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace dh
