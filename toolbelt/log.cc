#include "toolbelt/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "toolbelt/bounded_write.h"
#include "toolbelt/common.h"
#include "toolbelt/overloaded.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/text_escape.h"

namespace toolbelt {
namespace {

// One descriptor the log writes to, and what it lost. Guarded by logMutex.
struct Sink {
  BoundedWriter Writer;
  bool Losing = false;      // the last line was lost: the next one does not wait
  bool Cut = false;         // a line was cut short: the next one starts on a line of its own
  std::int64_t Unsaid = 0;  // lines lost since the last notice
  const char* Name = "";    // what the notice calls it
};

std::mutex
    logMutex;  // serialises every write of a log or print line; guards statusLine and the sinks
std::string statusLine;  // empty: none shown
std::atomic<int> logFd{STDERR_FILENO};
std::atomic<int> printFd{STDOUT_FILENO};
std::atomic<bool> jsonLog{false};
std::atomic<std::int64_t> linesLost{0};
Sink logSink{{}, false, false, 0, "standard error"};
Sink printSink{{}, false, false, 0, "standard output"};
bool sinksPrepared = false;  // under logMutex
// The log's descriptor is the journal's stream: 1 or 0, -1 until known.
std::atomic<int> toJournal{-1};
std::mutex dayMutex;  // guards logDay
std::string logDay;   // the day the lines are about; empty: none

// isJournal: fd is the stream JOURNAL_STREAM ("DEVICE:INODE") names.
bool isJournal(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (!named) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(named, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

const char* levelName(Severity level) {
  switch (level) {
    case Severity::Error:
      return "error";
    case Severity::Warning:
      return "warning";
    case Severity::Info:
      break;
  }
  return "info";
}

constexpr std::string_view CLEAR_LINE = "\r\x1b[K";

// prepare decides how sink's descriptor is written. Under logMutex.
void prepare(Sink& sink, int fd) {
  sink.Writer = BoundedWriter(fd);
  sink.Losing = sink.Cut = false;
}

void prepareOnce() {
  if (sinksPrepared) return;
  sinksPrepared = true;
  toJournal.store(isJournal(logFd.load()) ? 1 : 0);
  prepare(logSink, logFd.load());
  prepare(printSink, printFd.load());
}

// writeBounded writes text whole, waiting for a descriptor that takes
// nothing at most LOG_WRITE_WAIT, and not at all once a stop is requested
// or while the lines before were lost. False when it gave up.
bool writeBounded(Sink& sink, std::string_view text) {
  const bool wait = !sink.Losing && StopRequested() == 0;
  const WriteOutcome out = sink.Writer.Write(
      text, {wait ? LOG_WRITE_WAIT : std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  sink.Losing = !out.Done;
  if (!out.Done && out.Written > 0) sink.Cut = true;
  return out.Done;
}

// notice is the line that says how many lines a sink lost.
std::string notice(const Sink& sink) {
  const std::string msg = "escheck: " + std::to_string(sink.Unsaid) + " lines lost: " + sink.Name +
                          " took none of them within " +
                          std::to_string(LOG_WRITE_WAIT.count() / 1000) + " s";
  std::string line;
  if (JsonLog()) {
    std::string members;
    AppendMembers(members, Figure{"lines_lost", sink.Unsaid});
    AppendJournalPriority(line, Severity::Warning);
    line += JsonLogLine(msg, members, Severity::Warning);
  } else {
    AppendLinePrefix(line, Severity::Warning);
    line += msg;
  }
  return line + '\n';
}

// writeLine writes one finished line to sink, after the notice of what it
// and the other sink lost, and counts it when it is lost. Under logMutex.
void writeLine(Sink& sink, std::string_view line) {
  std::string text;
  const bool toLog = &sink == &logSink;
  Sink* told[2] = {nullptr, nullptr};
  if (sink.Cut) text += '\n';
  if (toLog) {
    for (Sink* s : {&logSink, &printSink}) {
      if (s->Unsaid > 0) {
        text += notice(*s);
        told[s == &logSink ? 0 : 1] = s;
      }
    }
  }
  if (text.empty()) {
    if (writeBounded(sink, line)) return;
  } else {
    text.append(line);
    if (writeBounded(sink, text)) {
      sink.Cut = false;
      for (Sink* s : told) {
        if (s) s->Unsaid = 0;
      }
      return;
    }
  }
  ++sink.Unsaid;
  linesLost.fetch_add(1);
}

Sink* sinkFor(int fd) {
  prepareOnce();
  if (fd == logSink.Writer.Descriptor()) return &logSink;
  if (fd == printSink.Writer.Descriptor()) return &printSink;
  return nullptr;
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
  Sink* sink = sinkFor(fd);
  Sink other{BoundedWriter(fd), false, false, 0, "a descriptor"};
  if (!sink) sink = &other;
  if (sink == &logSink && !statusLine.empty()) {
    // Clear the status line, write the log line, draw the status line again:
    // one write, so the terminal never shows the two mixed.
    std::string all;
    all.reserve(CLEAR_LINE.size() + line.size() + statusLine.size());
    all.append(CLEAR_LINE).append(line).append(statusLine);
    writeLine(*sink, all);
    return;
  }
  writeLine(*sink, line);
}

void SetStatusLine(std::string_view text) {
  std::lock_guard<std::mutex> hold(logMutex);
  if (text.empty() && statusLine.empty()) return;
  statusLine.assign(text);
  std::string all(CLEAR_LINE);
  all.append(text);
  Sink* sink = sinkFor(logFd.load());
  // A status line that does not get through is redrawn with the next one.
  const bool losing = sink->Losing;
  if (!writeBounded(*sink, all)) sink->Losing = losing;
}

void PrepareLogDescriptors() {
  std::lock_guard<std::mutex> hold(logMutex);
  sinksPrepared = false;
  prepareOnce();
}

std::int64_t LogLinesLost() { return linesLost.load(); }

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

std::string JsonLogLine(std::string_view msg, std::string_view members, Severity level) {
  std::string line = "{\"time\":";
  AppendJsonString(line, Rfc3339Text(static_cast<std::int64_t>(std::time(nullptr))));
  line += ",\"level\":";
  AppendJsonString(line, levelName(level));
  {
    std::lock_guard<std::mutex> hold(dayMutex);
    if (!logDay.empty()) {
      line += ",\"day\":";
      AppendJsonString(line, logDay);
    }
  }
  line += ",\"msg\":";
  AppendJsonString(line, msg);
  line.append(members);
  line += '}';
  return line;
}

void SetLogDay(std::string_view day) {
  std::lock_guard<std::mutex> hold(dayMutex);
  logDay.assign(day);
}

Severity SeverityOf(std::string_view msg, const Severity* given) {
  if (given) return *given;
  return msg.rfind("warning:", 0) == 0 ? Severity::Warning : Severity::Info;
}

void AppendJournalPriority(std::string& out, Severity level) {
  int journal = toJournal.load();
  if (journal < 0) {
    // A line before the descriptors were prepared (a usage error).
    journal = isJournal(logFd.load()) ? 1 : 0;
    toJournal.store(journal);
  }
  if (journal == 0) return;
  out += '<';
  out += static_cast<char>('0' + static_cast<int>(level));
  out += '>';
}

void AppendLinePrefix(std::string& out, Severity level) {
  AppendJournalPriority(out, level);
  AppendLogPrefix(out);
}

void SetLogFd(int fd) {
  std::lock_guard<std::mutex> hold(logMutex);
  logFd.store(fd);
  toJournal.store(isJournal(fd) ? 1 : 0);
  prepare(logSink, fd);
}
void SetPrintFd(int fd) {
  std::lock_guard<std::mutex> hold(logMutex);
  printFd.store(fd);
  prepare(printSink, fd);
}
int LogFd() { return logFd.load(); }
int PrintFd() { return printFd.load(); }

}  // namespace toolbelt
