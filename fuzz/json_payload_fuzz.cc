// The JSON payload writer on arbitrary text: the result is valid JSON whose
// string is the input, with each byte of invalid UTF-8 read as U+FFFD.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "timed_tasks/escheck/requests/json_payload.h"
#include "toolbelt/text_escape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::string json;
  escheck::AppendJsonString(json, s);
  for (char c : json) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  std::string want;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : toolbelt::Utf8Length(s, i);
    if (n == 0) {
      want += "\xEF\xBF\xBD";
      ++i;
    } else {
      want.append(s.substr(i, n));
      i += n;
    }
  }
  nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_string() || parsed.get<std::string>() != want) std::abort();
  // The whole payload: a two-member object, keys in order.
  const std::string payload =
      escheck::EncodeJsonObject({{"stype", "index_by_id"}, {"infoid", std::string(s)}});
  nlohmann::json obj = nlohmann::json::parse(payload, nullptr, false);
  if (!obj.is_object() || obj.size() != 2 || obj["infoid"] != want) std::abort();
  if (payload.rfind("{\"infoid\":", 0) != 0) std::abort();
  return 0;
}
