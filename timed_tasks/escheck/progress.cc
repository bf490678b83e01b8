/*
 * Draws a one-line terminal status of a day's scan and then of its dispatch, at most once every
 * 250 ms. ScanStarted resets the day's clock and draw time and draws the first line at once;
 * Scanned and Dispatched redraw only when due() finds a quarter second gone since the last draw,
 * apart from the first and last points. Nothing is drawn unless shown_ holds.
 */
#include "timed_tasks/escheck/progress.h"

#include <unistd.h>

#include <cstdio>

#include "toolbelt/log.h"

namespace escheck {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(250);

}  // namespace

// shown_ is settled once here: a log descriptor that only later turns into a terminal never gets
// the line.
Progress::Progress(bool asked) : shown_(asked && ::isatty(toolbelt::LogFd()) == 1) {}

Progress::~Progress() { Clear(); }

void Progress::ScanStarted(const std::string& date, std::optional<std::int64_t> total) {
  date_ = date;
  total_ = total;
  started_ = Clock::now();
  // A default time point lies far in the past, so the next due() returns true.
  lastDraw_ = {};
  if (shown_) drawScan(0, 0);
}

void Progress::Counted(std::int64_t total) { total_ = total; }

bool Progress::due() {
  const auto now = Clock::now();
  // due() also records the draw time, so it is called only when a line is about to be drawn.
  if (now - lastDraw_ < REDRAW_EVERY) return false;
  lastDraw_ = now;
  return true;
}

void Progress::drawScan(std::int64_t read, std::size_t missing) {
  // read 0, the scan's start, draws at once without asking due().
  if (read != 0 && !due()) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  // For example, 1000 documents read in 4 s show as 250/s.
  const double rate = seconds > 0 ? static_cast<double>(read) / seconds : 0;
  char buf[160];
  if (total_) {
    std::snprintf(buf, sizeof(buf), "%s: read %lld of %lld documents, %.0f/s, %zu missing",
                  date_.c_str(), static_cast<long long>(read), static_cast<long long>(*total_),
                  rate, missing);
  } else {
    std::snprintf(buf, sizeof(buf), "%s: read %lld documents, %.0f/s, %zu missing", date_.c_str(),
                  static_cast<long long>(read), rate, missing);
  }
  toolbelt::SetStatusLine(buf);
}

void Progress::Dispatched(std::size_t done, std::size_t total, std::chrono::milliseconds pause) {
  // The first and last requests are always drawn, whatever the throttle says.
  if (!shown_ || (done != total && done != 1 && !due())) return;
  // For example, pause 250 ms, total 10, done 4: 1500 ms left, shown rounded up as 2 s.
  const auto left = std::chrono::ceil<std::chrono::seconds>(pause * (total - done));
  char buf[160];
  std::snprintf(buf, sizeof(buf), "%s: sent %zu of %zu requests, %lld s left", date_.c_str(), done,
                total, static_cast<long long>(left.count()));
  toolbelt::SetStatusLine(buf);
}

void Progress::Clear() {
  if (shown_) toolbelt::SetStatusLine("");
}

}  // namespace escheck
