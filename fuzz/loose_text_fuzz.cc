// The loose text conversions on arbitrary text: no crash, and the canonical
// text of a result reads back as the same result.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "toolbelt/common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::int64_t i = toolbelt::ParseIntText(s);
  if (toolbelt::ParseIntText(std::to_string(i)) != i) std::abort();
  if (toolbelt::IntAll(toolbelt::Value(std::string(s))) != i) std::abort();

  const double f = toolbelt::ParseFloatText(s);
  if (std::isfinite(f)) {
    // The shortest text that reads back the same, in %a form too.
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.17g", f);
    if (toolbelt::ParseFloatText(buf) != f) std::abort();
    std::snprintf(buf, sizeof(buf), "%a", f);
    if (toolbelt::ParseFloatText(buf) != f) std::abort();
  }
  const double viaValue = toolbelt::Float64All(toolbelt::Value(std::string(s)));
  if (!(viaValue == f || (std::isnan(viaValue) && std::isnan(f)))) std::abort();
  return 0;
}
