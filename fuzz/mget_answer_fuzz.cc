// The batched lookup's answer parser on arbitrary bytes: it gives one result
// per id asked for, and a document counts as present or absent only where a
// separate reading of the same bytes (their lone surrogates marked, as the
// parser marks them) shows, at that document's position, an object with its
// id, a boolean "found" and no error. With compared fields, a present
// document has a "_source" object there, and each field's value kept is that
// object's member of the same name, or none where it has none, or one the
// parser could not take. Every kept value is then compared, by the content
// checks' rules, with a store value of each kind, which must not fail; and
// the reading of an answer's start must not either.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "timed_tasks/escheck/checks/loose_equal.h"
#include "timed_tasks/escheck/checks/mget_pool.h"
#include "toolbelt/value.h"

namespace {

using Kind = escheck::ExistsResult::Kind;

// A store value of each kind a check compares.
const std::vector<toolbelt::Value>& storeValues() {
  static const std::vector<toolbelt::Value> all = {
      toolbelt::Value(),
      std::int32_t{3},
      std::int64_t{9007199254740993},
      1.5,
      std::string("x"),
      true,
      toolbelt::DateTime{1797382800250},
      toolbelt::ObjectId{},
      toolbelt::Document{{"a", std::int32_t{1}}, {"b", ""}},
      toolbelt::List{std::int32_t{1}, std::string("a")},
      toolbelt::OtherValue{"binary", std::string("\0\x01", 2)},
      toolbelt::OtherValue{"timestamp", std::string(8, '\x01')},
      toolbelt::OtherValue{"regex", std::string("a\0i", 3)},
      toolbelt::OtherValue{"decimal128", "1.50"},
  };
  return all;
}

void check(const std::string& body, const std::vector<std::string>& ids,
           const std::vector<std::string>& fields) {
  const escheck::MgetAnswer answer = escheck::ReadMgetAnswer(body, ids, fields);
  const std::vector<Kind>& got = answer.Kinds;
  if (got.size() != ids.size()) std::abort();
  if (answer.Values.size() != ids.size() * fields.size()) std::abort();
  std::string marked = body;
  escheck::MarkLoneSurrogates(marked);
  const nlohmann::json j = nlohmann::json::parse(marked, nullptr, false);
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
      if (kept && kept->is_discarded()) {
        if (member == source->end()) std::abort();
      } else if (member == source->end() ? kept.has_value() : (!kept || *kept != *member)) {
        std::abort();
      }
      for (const toolbelt::Value& store : storeValues()) {
        (void)escheck::LooseCompare(store, kept ? &*kept : nullptr);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)escheck::FoundBeforeItEnds(body, "a");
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
