// The job's running log.
//
// Log writes one line to standard error: the local date and time as
// "YYYY/MM/DD HH:MM:SS", one space, then the operands as text separated by
// single spaces, then a newline. Numbers are decimal; a Document is written as
// "map[k:v ...]" in ascending key order. Print writes the same operand format
// to standard output without the prefix.
//
// In the JSON format (SetLogFormat) each log line is instead one JSON object:
// "time" (RFC 3339), "msg" (the operands as the text form writes them) and a
// member for each Figure and LogFields operand. Print is not affected.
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

enum class LogFormat { Text, Json };
void SetLogFormat(LogFormat format);
bool JsonLog();

// SetStatusLine shows text as the status line; the empty text clears it.
// Only for a log descriptor that is a terminal.
void SetStatusLine(std::string_view text);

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
std::string JsonLogLine(std::string_view msg, std::string_view members);

template <class... Args>
std::string FormatOperands(const Args&... args) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& a) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(a)>, LogFields>) {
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
  std::string line;
  if (JsonLog()) {
    std::string members;
    (AppendMembers(members, args), ...);
    line = JsonLogLine(FormatOperands(args...), members);
  } else {
    line.reserve(128);
    AppendLogPrefix(line);
    line += FormatOperands(args...);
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
