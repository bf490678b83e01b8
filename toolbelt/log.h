// The job's running log.
//
// Log writes one line to standard error: the local date and time as
// "YYYY/MM/DD HH:MM:SS", one space, then the operands as text separated by
// single spaces, then a newline. Numbers are decimal; a Document is written as
// "map[k:v ...]" in ascending key order. Print writes the same operand format
// to standard output without the prefix.
//
// In the JSON format (SetLogFormat) each log line is instead one JSON object:
// "time" (RFC 3339), "level" ("error", "warning" or "info"), "day" while a
// day is being checked (SetLogDay), "msg" (the operands as the text form
// writes them) and a member for each Figure and LogFields operand. Print is
// not affected.
//
// A line's level is the Severity among its operands; without one, a line
// whose text starts with "warning:" is a warning and any other is info.
// When standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode), each line starts with its syslog priority as the
// journal reads it ("<3>", "<4>", "<6>"), so that `journalctl -p warning`
// finds the faults and findings; anywhere else the lines are unchanged.
//
// A status line (SetStatusLine) is for a person at a terminal: it is redrawn
// in place on the log's descriptor, and each log line clears it first and
// draws it again after.
//
// No write waits for ever on a reader that stopped reading (a journal that
// no longer reads its stream, a pipe nobody drains): a line that the
// descriptor takes none of within LOG_WRITE_WAIT is lost, and so is every
// line after it that cannot go at once, until one does; once a stop is
// requested no line waits. The first line that gets through after losses is
// preceded by one that says how many were lost; LogLinesLost counts them
// all.
//
// Thread contract: Log and Print may be called from any thread. Each line is
// formatted first and then written whole under a process-wide mutex, so
// lines from different threads never interleave; the status line and the
// descriptors' state are kept under the same mutex. SetLogFormat is called
// before other threads start.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "toolbelt/value.h"

namespace toolbelt {

// A figure of a log line: its number in the text, and a member Name of its
// own in a JSON line.
struct Figure {
  const char* Name;
  std::int64_t Value;
};

// Figures a line carries without showing them in its text (a JSON line's
// members only).
struct LogFields {
  std::vector<std::pair<const char*, std::int64_t>> Members;
};

// A line's level: its syslog priority.
enum class Severity { Error = 3, Warning = 4, Info = 6 };

enum class LogFormat { Text, Json };
void SetLogFormat(LogFormat format);
bool JsonLog();

// SetStatusLine shows text as the status line; the empty text clears it.
// Only for a log descriptor that is a terminal.
void SetStatusLine(std::string_view text);

// SetLogDay names the day ("YYYY-MM-DD") the lines logged from now on are
// about, on every thread; the empty text: none.
void SetLogDay(std::string_view day);

// SeverityOf is the level of a line with text msg and the given Severity
// operand, if any.
Severity SeverityOf(std::string_view msg, const Severity* given);

// AppendText writes one operand in its log form.
void AppendText(std::string& out, std::string_view s);
void AppendText(std::string& out, const char* s);
void AppendText(std::string& out, const std::string& s);
void AppendText(std::string& out, bool b);
void AppendText(std::string& out, double d);
void AppendText(std::string& out, const Value& v);
void AppendText(std::string& out, const Document& d);
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void AppendText(std::string& out, T n) {
  out += std::to_string(n);
}

// AppendLogPrefix writes "YYYY/MM/DD HH:MM:SS " for the current local time.
void AppendLogPrefix(std::string& out);

// WriteLine writes a finished line (newline included) to fd as one write,
// under the log mutex.
void WriteLine(int fd, std::string_view line);

// The longest a line waits for a descriptor that takes none of it.
inline constexpr std::chrono::milliseconds LOG_WRITE_WAIT{1000};

// PrepareLogDescriptors looks at the log's and the print output's
// descriptors now and decides how each is written without waiting for
// ever; main calls it before the process drops the rights it needs for
// that (/proc/self/fd). Otherwise it happens at the first line.
void PrepareLogDescriptors();

// LogLinesLost: the lines lost so far, to every descriptor.
std::int64_t LogLinesLost();

// Redirects the log (standard error by default) or the print output
// (standard output by default) to another descriptor; meant for tests.
void SetLogFd(int fd);
void SetPrintFd(int fd);
int LogFd();
int PrintFd();

inline void AppendText(std::string& out, const Figure& f) { out += std::to_string(f.Value); }

// AppendMembers writes an operand's JSON members (",\"name\":value"), if any.
template <class T>
void AppendMembers(std::string&, const T&) {}
void AppendMembers(std::string& out, const Figure& f);
void AppendMembers(std::string& out, const LogFields& f);

// JsonLogLine is the JSON form of a line whose text is msg.
std::string JsonLogLine(std::string_view msg, std::string_view members,
                        Severity level = Severity::Info);

// AppendLinePrefix writes what starts a text line of that level: its
// priority when the log is the journal, then the date and time.
void AppendLinePrefix(std::string& out, Severity level);
// JournalPriority writes "<N>" when the log is the journal's stream.
void AppendJournalPriority(std::string& out, Severity level);

template <class T>
inline constexpr bool SHOWN_OPERAND =
    !std::is_same_v<std::decay_t<T>, LogFields> && !std::is_same_v<std::decay_t<T>, Severity>;

template <class... Args>
std::string FormatOperands(const Args&... args) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& a) {
    if constexpr (SHOWN_OPERAND<decltype(a)>) {
      if (!first) out += ' ';
      first = false;
      AppendText(out, a);
    }
  };
  (one(args), ...);
  return out;
}

template <class... Args>
void Log(const Args&... args) {
  const Severity* given = nullptr;
  auto find = [&](const auto& a) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Severity>) given = &a;
  };
  (find(args), ...);
  std::string msg = FormatOperands(args...);
  const Severity level = SeverityOf(msg, given);
  std::string line;
  if (JsonLog()) {
    std::string members;
    (AppendMembers(members, args), ...);
    AppendJournalPriority(line, level);
    line += JsonLogLine(msg, members, level);
  } else {
    line.reserve(128 + msg.size());
    AppendLinePrefix(line, level);
    line += msg;
  }
  line += '\n';
  WriteLine(LogFd(), line);
}

template <class... Args>
void Print(const Args&... args) {
  std::string line = FormatOperands(args...);
  line += '\n';
  WriteLine(PrintFd(), line);
}

}  // namespace toolbelt
