// Progress: the status line of a run watched by a person at a terminal. It
// shows the scan (documents read against the window's total, the rate, the
// ids missing so far) and then the dispatch (requests sent against the total,
// the time left). It draws nothing unless it was asked for and the log goes
// to a terminal, so it never reaches a log file or the journal.
//
// Thread contract: one Progress per run, used from the main thread only; the
// line itself is drawn through the log, under the log's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace escheck {

class Progress {
 public:
  // asked: --progress was given. The line is shown only when the log's
  // descriptor is also a terminal.
  explicit Progress(bool asked);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool Shown() const { return shown_; }

  // ScanStarted begins the scan of one day; total is the window's count of
  // documents when it could be had.
  void ScanStarted(const std::string& date, std::optional<std::int64_t> total);
  // Counted gives the window's total once the scan has counted it, before
  // its first document; the next line drawn shows it.
  void Counted(std::int64_t total);
  // Scanned tells how far the scan is; it redraws a few times a second at
  // most.
  void Scanned(std::int64_t read, std::size_t missing) {
    if (shown_) drawScan(read, missing);
  }
  // Dispatched is called after each request, sent or not.
  void Dispatched(std::size_t done, std::size_t total, std::chrono::milliseconds pause);
  // Clear removes the line.
  void Clear();

 private:
  void drawScan(std::int64_t read, std::size_t missing);
  bool due();

  const bool shown_;
  std::string date_;
  std::optional<std::int64_t> total_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace escheck
