// ScopedZone sets the process's time zone (TZ) for its lifetime and puts the
// previous one back when it goes.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace escheck::testing {

class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    Use(zone);
  }
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

  // Use switches to another zone; the one from before the object still comes back.
  void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace escheck::testing
