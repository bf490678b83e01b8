#include "toolbelt/log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "toolbelt/common.h"
#include "toolbelt/overloaded.h"
#include "toolbelt/text_escape.h"

namespace toolbelt {
namespace {

std::mutex logMutex;     // serialises every write of a log or print line; guards statusLine
std::string statusLine;  // empty: none shown
std::atomic<int> logFd{STDERR_FILENO};
std::atomic<int> printFd{STDOUT_FILENO};
std::atomic<bool> jsonLog{false};

constexpr std::string_view CLEAR_LINE = "\r\x1b[K";

void writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // EWOULDBLOCK is the same on Linux
        // A non-blocking descriptor (shared with a parent that set it so)
        // that is full: wait until it takes more, rather than cut the line.
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void AppendText(std::string& out, std::string_view s) { out.append(s); }
void AppendText(std::string& out, const char* s) { out.append(s); }
void AppendText(std::string& out, const std::string& s) { out.append(s); }
void AppendText(std::string& out, bool b) { out.append(b ? "true" : "false"); }

// Floats are written as the shortest text that reads back the same, in
// exponent form when the decimal exponent is below -4 or at least 6
// (1e+06, 1.5e-07), as %v does for floats in the peers' own logs.
void AppendText(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  auto e = s.find('e');
  int exp = 0;
  const char* expStart = s.data() + e + 1;
  if (*expStart == '+') ++expStart;
  std::from_chars(expStart, s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    // Exponent with at least two digits.
    out.append(s.substr(0, e));
    char sign = exp < 0 ? '-' : '+';
    int mag = exp < 0 ? -exp : exp;
    out += 'e';
    out += sign;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

void AppendText(std::string& out, const Value& v) {
  std::visit(Overloaded{
                 [&](const NoValue&) { out += "<nil>"; },
                 [&](const std::string& s) { out += s; },
                 [&](bool b) { AppendText(out, b); },
                 [&](float f) { AppendText(out, static_cast<double>(f)); },
                 [&](double f) { AppendText(out, f); },
                 [&](const ObjectId& id) {
                   out += "ObjectID(\"";
                   out += ObjectIdHex(id);
                   out += "\")";
                 },
                 [&](const DateTime& t) { out += std::to_string(t.Millis); },
                 [&](const Box<Document>& d) { AppendText(out, *d); },
                 [&](const Box<List>& l) {
                   out += '[';
                   bool first = true;
                   for (const auto& e : *l) {
                     if (!first) out += ' ';
                     first = false;
                     AppendText(out, e);
                   }
                   out += ']';
                 },
                 [&](const OtherValue& o) {
                   out += '{';
                   out += o.Kind;
                   out += '}';
                 },
                 [&](auto n) { out += std::to_string(n); },
             },
             v.Get());
}

void AppendText(std::string& out, const Document& d) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : d) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    AppendText(out, v);
  }
  out += ']';
}

void AppendLogPrefix(std::string& out) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  int n = std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

void WriteLine(int fd, std::string_view line) {
  std::lock_guard<std::mutex> hold(logMutex);
  if (fd == logFd.load() && !statusLine.empty()) {
    // Clear the status line, write the log line, draw the status line again:
    // one write, so the terminal never shows the two mixed.
    std::string all;
    all.reserve(CLEAR_LINE.size() + line.size() + statusLine.size());
    all.append(CLEAR_LINE).append(line).append(statusLine);
    writeAll(fd, all);
    return;
  }
  writeAll(fd, line);
}

void SetStatusLine(std::string_view text) {
  std::lock_guard<std::mutex> hold(logMutex);
  if (text.empty() && statusLine.empty()) return;
  statusLine.assign(text);
  std::string all(CLEAR_LINE);
  all.append(text);
  writeAll(logFd.load(), all);
}

void SetLogFormat(LogFormat format) { jsonLog.store(format == LogFormat::Json); }
bool JsonLog() { return jsonLog.load(); }

void AppendMembers(std::string& out, const Figure& f) {
  out += ',';
  AppendJsonString(out, f.Name);
  out += ':';
  out += std::to_string(f.Value);
}

void AppendMembers(std::string& out, const LogFields& f) {
  for (const auto& [name, value] : f.Members) AppendMembers(out, Figure{name, value});
}

std::string JsonLogLine(std::string_view msg, std::string_view members) {
  std::string line = "{\"time\":";
  AppendJsonString(line, Rfc3339Text(static_cast<std::int64_t>(std::time(nullptr))));
  line += ",\"msg\":";
  AppendJsonString(line, msg);
  line.append(members);
  line += '}';
  return line;
}

void SetLogFd(int fd) { logFd.store(fd); }
void SetPrintFd(int fd) { printFd.store(fd); }
int LogFd() { return logFd.load(); }
int PrintFd() { return printFd.load(); }

}  // namespace toolbelt
