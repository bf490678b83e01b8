// LogCapture redirects Log and Print into a temporary file for the life of
// the object, so that a test can read back exactly what was written.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "toolbelt/log.h"

namespace escheck::testing {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    toolbelt::SetLogFd(fileno(file_));
    toolbelt::SetPrintFd(fileno(file_));
  }
  ~LogCapture() {
    toolbelt::SetLogFd(STDERR_FILENO);
    toolbelt::SetPrintFd(STDOUT_FILENO);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int Fd() const { return fileno(file_); }

  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(fileno(file_), buf, sizeof(buf), at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  FILE* file_;
};

}  // namespace escheck::testing
