#pragma once

#include <set>
#include <string>

#include "update/transfer/progress.h"

namespace dh {

// Writes the course of one operation to the process's activity log (see
// platform/activity_log.h): an entry each time it enters another stage or
// component ("update: downloading pck (8.0 MB in all)"), never one per progress
// report, and the text of an "error" stage. A message a stage brings later
// (what a download reuses, each retry with what failed and the wait) gets an
// entry of its own, once.
class ProgressLogger {
 public:
  // operation prefixes every entry ("update", "update-launcher").
  explicit ProgressLogger(std::string operation) : operation_(std::move(operation)) {}
  void operator()(const Progress& p);

 private:
  std::string operation_;
  std::string last_;            // stage and component of the previous report
  std::set<std::string> said_;  // the messages logged since last_ began
};

}  // namespace dh
