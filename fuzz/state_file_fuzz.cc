// The catch-up state file on arbitrary contents: no crash; a text it accepts
// names real dates, and its written form reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "timed_tasks/escheck/operator_files/catch_up.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = escheck::ParseState(text, "fuzz");
  if (!state) return 0;
  auto real = [](const escheck::LocalDate& d) {
    return escheck::ParseDate(escheck::DateText(d)).has_value();
  };
  if (!real(state->Reached)) std::abort();
  for (const auto& d : state->Due) {
    if (!real(d.Day) || !real(d.Since) || (d.Tried && !real(*d.Tried))) std::abort();
  }
  auto again = escheck::ParseState(escheck::StateText(*state), "fuzz");
  if (!again || again->Reached != state->Reached || again->Due.size() != state->Due.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < state->Due.size(); ++i) {
    if (again->Due[i].Day != state->Due[i].Day || again->Due[i].Since != state->Due[i].Since ||
        again->Due[i].Tried != state->Due[i].Tried) {
      std::abort();
    }
  }
  return 0;
}
