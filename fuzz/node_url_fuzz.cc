// The search node URL parser on arbitrary text: no crash, and its canonical
// form is canonical: parsed again it stays the same, with no trailing slash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "timed_tasks/escheck/search_node/es_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  auto node = escheck::ParseNodeUrl(url);
  if (!node) return 0;
  if (!node->Base.empty() && node->Base.back() == '/') std::abort();
  if (!node->Usable) return 0;
  auto again = escheck::ParseNodeUrl(node->Base);
  if (!again || again->Base != node->Base) std::abort();
  return 0;
}
