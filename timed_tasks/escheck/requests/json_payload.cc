#include "timed_tasks/escheck/requests/json_payload.h"

#include "toolbelt/common.h"
#include "toolbelt/text_escape.h"

namespace escheck {

std::string EncodeJsonObject(const toolbelt::Document& doc) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : doc) {  // a Document keeps its keys in ascending order
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
    AppendJsonString(out, toolbelt::ObjToStringView(v));
  }
  out += '}';
  return out;
}

}  // namespace escheck
