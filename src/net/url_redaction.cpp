#include "net/url_redaction.h"

namespace dh {

std::string RedactURL(std::string_view url) {
  size_t start = 0;
  size_t delimiter = url.find_first_of("/?#");
  if (delimiter != std::string_view::npos && url.substr(delimiter).starts_with("//") &&
      (delimiter == 0 || url[delimiter - 1] == ':')) {
    start = delimiter + 2;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace dh
