// Settings of the test tools, from the same ESCHECK_* variables the job reads.
#pragma once

#include <cstdlib>
#include <string>

namespace escheck::tools {

inline std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

}  // namespace escheck::tools
