/*
 * Reduces a stream of progress reports to log entries by remembering the last stage and component
 * and the messages already logged under them.
 */
#include "update/operations/progress_log.h"

#include <cstdio>

#include "platform/activity_log.h"

namespace dh {

void ProgressLogger::operator()(const Progress& p) {
  const std::string where = p.Stage + " " + p.Component;
  const bool moved = where != last_;
  if (moved) {
    last_ = where;
    said_.clear();
  }
  // Must follow the clear above: a message repeated from the previous stage then counts as new.
  const bool news = !p.Message.empty() && said_.insert(p.Message).second;
  if (!moved && !news) return;
  std::string entry = operation_ + ": " + p.Stage;
  if (!p.Component.empty()) entry += " " + p.Component;
  // The size of the whole operation, once, when its downloads begin.
  if (moved && p.TotalBytes > 0 && p.Stage.starts_with("downloading")) {
    char size[64];
    // 8388608 bytes print as 8.0 MB.
    std::snprintf(size, sizeof size, " (%.1f MB in all)",
                  static_cast<double>(p.TotalBytes) / 1048576.0);
    entry += size;
  }
  if (!p.Message.empty()) entry += ": " + p.Message;
  LogActivity(entry);
}

}  // namespace dh
