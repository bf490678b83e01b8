// The parsers of the node's answers that the index's side of a day reads,
// on arbitrary bytes: a listing page gives exactly the ids a separate
// reading of the same bytes finds in its hits, or says why it cannot be
// used; a bulk answer gives one outcome per copy, and a deletion only where
// the item at that position holds that id and a status of 200 or 201 with
// no error; a resolution of the index name is an index, an alias over the
// indices the answer names, nothing or an error; an id text's forms start
// with the text itself; the rest must simply not crash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "timed_tasks/escheck/index_side/day_counts.h"
#include "timed_tasks/escheck/index_side/index_listing.h"
#include "timed_tasks/escheck/index_side/index_time.h"
#include "timed_tasks/escheck/index_side/orphan_deletion.h"
#include "timed_tasks/escheck/search_node/index_target.h"
#include "timed_tasks/escheck/search_node/node_answer.h"
#include "timed_tasks/escheck/search_node/search_engine.h"
#include "toolbelt/mongodb/id_lookup.h"

namespace {

using json = nlohmann::json;

// An index's resolution names the index itself, and only it.
const std::vector<std::string>& indexNames() {
  static const std::vector<std::string> names{"bidding"};
  return names;
}

void checkPage(const std::string& body) {
  const escheck::ListingPage page = escheck::ParseListingPage(body);
  if (page.Failure) return;
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object()) std::abort();
  std::vector<std::string> ids;
  if (j.contains("hits") && j["hits"].is_object() && j["hits"].contains("hits") &&
      j["hits"]["hits"].is_array()) {
    for (const json& hit : j["hits"]["hits"]) {
      if (!hit.is_object()) continue;
      if (!hit.contains("_id") || !hit["_id"].is_string()) std::abort();
      ids.push_back(hit["_id"].get<std::string>());
    }
  }
  // A repeated "hits" member counts as its last value when parsed whole;
  // the streaming reader lists every one, so the whole reading's ids end
  // its list.
  std::vector<std::string> listed;
  for (const escheck::ListedCopy& c : page.Copies) {
    listed.push_back(c.Id);
  }
  if (ids.size() > listed.size()) std::abort();
  if (!std::equal(ids.begin(), ids.end(), listed.end() - static_cast<long>(ids.size()))) {
    std::abort();
  }
}

void checkBulk(const std::string& body, const std::vector<escheck::ListedCopy>& copies) {
  const auto got = escheck::ParseBulkAnswer(body, copies);
  if (got.size() != copies.size()) std::abort();
  const json j = json::parse(body, nullptr, false);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (got[i].What != escheck::DeleteOutcome::Kind::Deleted) continue;
    const json& item = j.at("items").at(i).at("delete");
    if (item.at("_id").get<std::string>() != copies[i].Id || item.contains("error")) std::abort();
    const long status = item.at("status").get<long>();
    if (status != 200 && status != 201) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  checkPage(body);
  static const std::vector<escheck::ListedCopy> all = [] {
    std::vector<escheck::ListedCopy> copies;
    for (const char* id : {"6b209f205eed00006b21e718", "a", "b\"c"}) {
      escheck::ListedCopy c;
      c.Id = id;
      c.Index = "bidding";
      c.SeqNo = 1;
      c.PrimaryTerm = 1;
      copies.push_back(c);
    }
    return copies;
  }();
  for (std::size_t n = 0; n <= all.size(); ++n) {
    checkBulk(body,
              std::vector<escheck::ListedCopy>(all.begin(), all.begin() + static_cast<long>(n)));
  }
  // The name's resolution, the alias's answer the same bytes or none.
  for (const std::string& aliases : {std::string(), body}) {
    auto resolved = escheck::ParseResolvedIndex("bidding", body, aliases);
    if (resolved && *resolved && (*resolved)->Indices.empty()) std::abort();
    if (resolved && *resolved && !(*resolved)->Alias && (*resolved)->Indices != indexNames()) {
      std::abort();
    }
  }
  (void)escheck::RefusalReason(body);
  if (auto copies = escheck::ParseCopies(body)) {
    for (const escheck::ListedCopy& c : *copies) {
      if (c.SeqNo < 0 || c.PrimaryTerm <= 0) std::abort();  // no delete could name it
    }
  }
  const std::vector<std::string> keys = toolbelt::mongodb::IdFormKeys(body);
  if (keys.empty() || keys.front() != "s" + body) std::abort();
  (void)escheck::ParseFieldMapping(body, "t");
  (void)escheck::ParseLargestValue(body);
  (void)escheck::ParseEngine(body);
  (void)escheck::ParseCountAnswer(body);
  if (auto hours = escheck::ParseHourCounts(body, 3); hours && hours->size() != 3) std::abort();
  escheck::HttpOutcome answered{escheck::HttpOutcome::Kind::Answered, 400, ""};
  (void)escheck::AnswerCause(answered, body);
  return 0;
}
