#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dh {

// The folder of the launcher's log on this platform: macOS
// "<home>/Library/Logs/Duskharbor Forge"; Linux "<xdgStateHome>/duskharbor"
// when xdgStateHome ($XDG_STATE_HOME) is an absolute path, else
// "<home>/.local/state/duskharbor". Empty when neither gives one (no home).
std::string DefaultLogFolder(std::string_view home, std::string_view xdgStateHome);

// The log's file name in its folder; the previous file, once rotated, has
// ".1" appended.
inline constexpr std::string_view kActivityLogName = "launcher.log";

struct ActivityLogOptions {
  // A file that would grow past this is rotated: it becomes "launcher.log.1"
  // (replacing an older one) and a new one is begun, so the two together
  // never hold much more than twice this.
  size_t MaxBytes = 2 * 1024 * 1024;
  // An entry's text is cut to this many bytes.
  size_t MaxEntryBytes = 8 * 1024;
  // The wall clock of the time stamps; empty: std::chrono::system_clock.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// A log of what the launcher did, for a player to send with a report of a
// problem: which operations ran, how they ended, and the texts of failures.
// It must never hold a secret (the page's one-time code, its session's
// cookie or token): callers write only texts they built for it.
//
// One line per entry: the time in UTC with milliseconds, the process id in
// brackets, the text ("2026-01-02T03:04:05.678Z [4242] check: ok"). What is
// not printable in the text (control characters, bidirectional overrides,
// zero-width and other invisible characters, malformed bytes) is written as
// escapes (\n, \x1b, \u202e), so an entry is always one line that reads as
// it is stored. Several processes may append to one file (a restarted
// launcher, a second one started beside the first): each entry is appended
// whole in one write, and rotation is done by one of them at a time.
//
// The folder is created (with missing parents) rwx------, the files
// rw-------; a log file at the name is never followed if it is a symbolic
// link. Writing never fails the caller: a write that cannot be made is lost.
//
// Thread safety: Write may be called from any thread.
class ActivityLog {
 public:
  // Opens (creating) folder/launcher.log for appending. Fails when the
  // folder or the file cannot be made or opened.
  static Result<std::unique_ptr<ActivityLog>> Open(const std::string& folder,
                                                   ActivityLogOptions options = {});
  ~ActivityLog();
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Appends one entry, rotating the file first when it would grow too large.
  void Write(std::string_view text);

  // The log file's path.
  const std::string& Path() const;

  struct Impl;

 private:
  explicit ActivityLog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process's log, installed once at start (by the entry point) and kept
// until the process ends. A second call replaces the first log.
void InstallProcessLog(std::unique_ptr<ActivityLog> log);

// Appends an entry to the process's log; does nothing when none is installed.
void LogActivity(std::string_view text);

// The process log's file path, or empty text when none is installed.
std::string ProcessLogPath();

}  // namespace dh
