// The catch-up state file on arbitrary contents: no crash; a file it accepts
// names a real date, and writing that date back reads back the same.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "timed_tasks/escheck/operator_files/catch_up.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/escheck-state-fuzz-" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto day = escheck::ReadState(path);
  if (!day || !*day) return 0;
  const escheck::LocalDate read = **day;
  if (!escheck::ParseDate(escheck::DateText(read))) std::abort();
  if (!escheck::WriteState(path, read)) std::abort();
  auto again = escheck::ReadState(path);
  if (!again || !*again || !(**again == read)) std::abort();
  return 0;
}
