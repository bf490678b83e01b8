/*
 * Works out what an index name stands for on the node, from two JSON answers. ResolveIndexTarget
 * first sends GET /_resolve/index/NAME and runs ParseResolvedIndex with an empty alias answer.
 * Only when that finds an alias does it send GET /_alias/NAME and parse both answers again, so the
 * second pass can put the write index first and notice filters or routing. ParseResolvedIndex
 * yields an IndexTarget, nullopt, or a refusal for a data stream, an unreadable answer or a
 * filtering alias over several indices; Describe renders the result for the log with every name
 * escaped.
 */
#include "timed_tasks/escheck/search_node/index_target.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "timed_tasks/escheck/search_node/node_answer.h"
#include "toolbelt/text_escape.h"

namespace escheck {
namespace {

using json = nlohmann::json;
using toolbelt::Error;

// The names in one member of a _resolve/index answer, each entry's "name".
std::vector<std::string> namesIn(const json& answer, const char* member) {
  std::vector<std::string> out;
  const auto list = answer.find(member);
  // A missing or non-array member gives an empty list, and entries without a string "name" are
  // skipped, so a malformed member reads as "none of that kind" rather than as an error.
  if (list == answer.end() || !list->is_array()) return out;
  for (const json& e : *list) {
    if (e.is_object() && e.contains("name") && e["name"].is_string()) {
      out.push_back(e["name"].get<std::string>());
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Separators depend on position: ["a","b","c"] gives "a, b and c", one name gives "a", and an
    // empty list gives "".
    out += (i == 0                  ? ""
            : i + 1 == names.size() ? " and "
                                    : ", ") +
           toolbelt::EscapeForLog(names[i]);
  }
  return out;
}

}  // namespace

std::string IndexTarget::Describe() const {
  const std::string name = toolbelt::EscapeForLog(Name);
  // An index is described by its name alone; Filtered and HasWriteIndex only show up for an alias.
  if (!Alias) return "the index " + name;
  std::string s = std::string(Filtered ? "the filtered alias " : "the alias ") + name + " over " +
                  joined(Indices);
  // The write index is the first entry because ParseResolvedIndex rotates it to the front before
  // it sets HasWriteIndex.
  if (HasWriteIndex) s += " (writes go to " + toolbelt::EscapeForLog(Indices.front()) + ")";
  return s;
}

toolbelt::Result<std::optional<IndexTarget>> ParseResolvedIndex(const std::string& name,
                                                                const std::string& resolved,
                                                                const std::string& aliases) {
  // Parsing without exceptions turns text that is not JSON, such as "<html>", into a discarded
  // value, which the is_object test turns into the "does not say" error.
  const json r = json::parse(resolved, nullptr, false);
  if (!r.is_object() || !r.contains("indices") || !r.contains("aliases")) {
    return Error{"the node's answer does not say what the name resolves to"};
  }
  // Checked before the indices, so a name that is a data stream is refused whatever else the
  // resolution lists.
  if (!namesIn(r, "data_streams").empty()) {
    return Error{"it is a data stream, whose documents the job cannot check one by one"};
  }
  IndexTarget t;
  t.Name = name;
  for (const std::string& index : namesIn(r, "indices")) {
    // The name is a concrete index only when the resolution lists an index of exactly that name;
    // it is then its own single write target.
    if (index == name) {
      t.Indices = {index};
      t.HasWriteIndex = true;
    }
  }
  // An index returns here, so the alias answer is never read for it.
  if (!t.Indices.empty()) return std::optional<IndexTarget>(t);
  // An alias: its indices from the resolution, which of them takes writes
  // from the alias's own answer.
  const auto list = r.find("aliases");
  if (!list->is_array()) return Error{"the node's answer does not say what the name resolves to"};
  for (const json& a : *list) {
    // Only the alias of the given name counts: an answer that lists only "other" over b-9 leaves
    // Indices empty, and the name resolves to nothing.
    if (!a.is_object() || !a.contains("name") || a["name"] != name) continue;
    // A matching entry without an indices array ends the search.
    if (!a.contains("indices") || !a["indices"].is_array()) break;
    for (const json& i : a["indices"]) {
      if (i.is_string()) t.Indices.push_back(i.get<std::string>());
    }
  }
  if (t.Indices.empty()) return std::optional<IndexTarget>();
  t.Alias = true;
  // Sorting by name gives the same order whatever order the node used; the write index is moved to
  // the front afterwards.
  std::sort(t.Indices.begin(), t.Indices.end());
  // On the first pass aliases is "", which does not parse to an object, so this block is skipped
  // and HasWriteIndex and Filtered stay false.
  const json w = json::parse(aliases, nullptr, false);
  if (w.is_object()) {
    for (auto it = w.begin(); it != w.end(); ++it) {
      const json& entry = it.value();
      if (!entry.is_object() || !entry.contains("aliases") || !entry["aliases"].is_object()) {
        continue;
      }
      const json& as = entry["aliases"];
      const auto mine = as.find(name);
      if (mine == as.end() || !mine->is_object()) continue;
      const auto write = mine->find("is_write_index");
      // An index takes the writes when it says is_write_index true, or when the alias covers one
      // index and says nothing; an explicit false over one index does not count.
      const bool writes = (write != mine->end() && write->is_boolean() && write->get<bool>()) ||
                          (t.Indices.size() == 1 && write == mine->end());
      // Any one of these members on any index of the alias marks the whole alias as filtered.
      for (const char* shown : {"filter", "routing", "index_routing", "search_routing"}) {
        if (mine->contains(shown)) t.Filtered = true;
      }
      // Keys of the alias answer that are not among the resolved indices are ignored.
      const auto at = std::find(t.Indices.begin(), t.Indices.end(), it.key());
      if (writes && at != t.Indices.end()) {
        // Rotating [at, at+1) to the front moves only the write index and keeps the rest in name
        // order: [b-1, b-2] with b-2 writing becomes [b-2, b-1].
        std::rotate(t.Indices.begin(), at, at + 1);
        t.HasWriteIndex = true;
      }
    }
  }
  // The refusal comes after the whole loop, so a filter on any one of several indices refuses the
  // alias.
  if (t.Filtered && t.Several()) {
    return Error{
        "it is an alias that filters or routes over several indices, which the job "
        "would name one by one and so could not apply"};
  }
  return std::optional<IndexTarget>(t);
}

ResolvedIndex ResolveIndexTarget(EsClient& client, EsConnection& conn, const std::string& name) {
  using Kind = ResolvedIndex::Kind;
  const std::string segment = EncodePathSegment(name);
  std::string resolved;
  HttpOutcome out =
      client.Send(conn, "GET", "/_resolve/index/" + segment, "", resolved, SMALL_ANSWER_BYTES);
  // Elasticsearch answers 404 for a name that resolves to nothing, OpenSearch
  // an empty resolution.
  if (out.What == HttpOutcome::Kind::Answered && out.Status == 404) return {Kind::Nothing, {}, ""};
  // Any other failed exchange, non-2xx status or body that is not a JSON object is Unknown, and
  // Why keeps the path that was asked.
  if (auto j = JsonAnswer(out, resolved); !j) {
    return {Kind::Unknown, {}, "GET /_resolve/index/" + segment + " " + j.Err().Message};
  }
  // The first pass has no alias answer, which is enough to tell an index from an alias or from
  // nothing.
  auto first = ParseResolvedIndex(name, resolved, "");
  if (!first) return {Kind::Unusable, {}, first.Err().Message};
  if (!*first) return {Kind::Nothing, {}, ""};
  // An index needs no second request.
  if (!(*first)->Alias) return {Kind::Found, std::move(**first), ""};
  std::string aliases;
  out = client.Send(conn, "GET", "/_alias/" + segment, "", aliases, SMALL_ANSWER_BYTES);
  if (auto j = JsonAnswer(out, aliases); !j) {
    return {Kind::Unknown, {}, "GET /_alias/" + segment + " " + j.Err().Message};
  }
  // Both answers are parsed again from the start, since the first result has neither the
  // write-index order nor the filter flag.
  auto target = ParseResolvedIndex(name, resolved, aliases);
  if (!target) return {Kind::Unusable, {}, target.Err().Message};
  if (!*target) return {Kind::Nothing, {}, ""};
  return {Kind::Found, std::move(**target), ""};
}

}  // namespace escheck
