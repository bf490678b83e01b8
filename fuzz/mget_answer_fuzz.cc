// The batched lookup's answer parser on arbitrary bytes: it gives one result
// per id asked for, and a document counts as present or absent only where a
// separate reading of the same bytes shows, at that document's position, an
// object with its id, a boolean "found" and no error. With compared fields, a
// present document has a "_source" object there, and each field's value kept
// is that object's member of the same name, or none where it has none.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "timed_tasks/escheck/checks/mget_pool.h"

namespace {

using Kind = escheck::ExistsResult::Kind;

void check(const std::string& body, const std::vector<std::string>& ids,
           const std::vector<std::string>& fields) {
  const escheck::MgetAnswer answer = escheck::ReadMgetAnswer(body, ids, fields);
  const std::vector<Kind>& got = answer.Kinds;
  if (got.size() != ids.size()) std::abort();
  if (answer.Values.size() != ids.size() * fields.size()) std::abort();
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (got[i] == Kind::CouldNotCheck) continue;
    if (!j.is_object()) std::abort();
    auto docs = j.find("docs");
    if (docs == j.end() || !docs->is_array() || docs->size() != ids.size()) std::abort();
    const nlohmann::json& d = (*docs)[i];
    if (!d.is_object() || d.contains("error")) std::abort();
    auto id = d.find("_id");
    if (id == d.end() || !id->is_string() || id->get<std::string>() != ids[i]) std::abort();
    auto found = d.find("found");
    if (found == d.end() || !found->is_boolean()) std::abort();
    if (found->get<bool>() != (got[i] == Kind::Present)) std::abort();
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const auto& kept = answer.Value(i, k, fields.size());
      if (got[i] != Kind::Present) {
        if (kept) std::abort();
        continue;
      }
      auto source = d.find("_source");
      if (source == d.end() || !source->is_object()) std::abort();
      auto member = source->find(fields[k]);
      if (member == source->end() ? kept.has_value() : (!kept || *kept != *member)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> all{"6b209f205eed00006b21e718", "a", "b\"c"};
  static const std::vector<std::vector<std::string>> fieldSets{{}, {"a"}, {"a", "b\"c", "_id"}};
  for (std::size_t n = 0; n <= all.size(); ++n) {
    for (const auto& fields : fieldSets) {
      check(body, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(n)),
            fields);
    }
  }
  return 0;
}
