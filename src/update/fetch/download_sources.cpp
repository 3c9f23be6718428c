/*
 * Keeps the list of places a download can come from and the failure, if any, that set each one
 * aside. A failure once recorded stays for the life of the object, and the searches for a working
 * source skip those that have one. Indexes are not checked, so callers pass only values below
 * Count().
 */
#include "update/fetch/download_sources.h"

// The sources of one download and what became of each.

#include <boost/url.hpp>

#include "net/url_redaction.h"

namespace dh {

std::string HostOfURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return RedactURL(url);
  // This part of the URL leaves out user name and password, so the result can go into messages.
  std::string host(parsed->encoded_host_and_port());
  return host;
}

DownloadSources::DownloadSources(std::vector<std::string> urls) {
  for (std::string& url : urls) sources_.push_back(Source{std::move(url), {}, std::nullopt});
}

std::string DownloadSources::Name(size_t i) const {
  const std::string host = HostOfURL(sources_[i].url);
  if (i == 0) return "origin (" + host + ")";
  return "mirror " + std::to_string(i) + " (" + host + ")";
}

size_t DownloadSources::WorkingCount() const {
  size_t n = 0;
  for (const Source& s : sources_) n += s.failure ? 0 : 1;
  return n;
}

std::optional<size_t> DownloadSources::NextWorking(size_t i) const {
  // Steps stop short of a full circle, so i itself is not returned. With three sources and i = 2,
  // the order tried is 0, then 1.
  for (size_t step = 1; step < sources_.size(); ++step) {
    const size_t j = (i + step) % sources_.size();
    if (Working(j)) return j;
  }
  return std::nullopt;
}

std::optional<size_t> DownloadSources::FirstWorking() const {
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (Working(i)) return i;
  }
  return std::nullopt;
}

std::string DownloadSources::SetAside(size_t i, const Error& why) {
  // Recorded before the next source is looked for, so FirstWorking and NextWorking already pass
  // over i.
  sources_[i].failure = why;
  std::string line = Name(i) + " failed: " + why.Message() + "; ";
  if (auto next = NextWorking(i)) return line + "going on from " + Name(*next);
  return line + "no source is left";
}

Error DownloadSources::AllFailed() const {
  // Returning the error itself keeps its kind and error codes, which ClassifyError reads besides
  // the text.
  if (sources_.size() == 1 && sources_[0].failure) return *sources_[0].failure;
  std::string text = "every source failed: ";
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (i > 0) text += "; ";
    text += Name(i) + ": " +
            (sources_[i].failure ? sources_[i].failure->Message() : std::string("not tried"));
  }
  return Error(text);
}

}  // namespace dh
