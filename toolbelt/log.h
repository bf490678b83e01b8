// The job's running log.
//
// Log writes one line to standard error: the local date and time as
// "YYYY/MM/DD HH:MM:SS", one space, then the operands as text separated by
// single spaces, then a newline. Numbers are decimal; a Document is written as
// "map[k:v ...]" in ascending key order. Print writes the same operand format
// to standard output without the prefix.
//
// Thread contract: Log and Print may be called from any thread. Each line is
// formatted first and then written whole with one write under a process-wide
// mutex, so lines from different threads never interleave.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "toolbelt/value.h"

namespace toolbelt {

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

// Redirects the log (standard error by default) or the print output
// (standard output by default) to another descriptor; meant for tests.
void SetLogFd(int fd);
void SetPrintFd(int fd);
int LogFd();
int PrintFd();

template <class... Args>
std::string FormatOperands(const Args&... args) {
  std::string out;
  bool first = true;
  ((first ? void(first = false) : void(out += ' '), AppendText(out, args)), ...);
  return out;
}

template <class... Args>
void Log(const Args&... args) {
  std::string line;
  line.reserve(128);
  AppendLogPrefix(line);
  line += FormatOperands(args...);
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
