/*
 * Carries out orphan deletion against the node. FetchCopies searches by id, and ParseCopies turns
 * the hits into ListedCopy values with sequence number and primary term. BulkDeleteBody makes one
 * conditional delete action per copy, and DeleteCopies sends them all in a single _bulk request.
 * ParseBulkAnswer then pairs the answer's items with the copies by position, checking each id.
 * Every copy starts as failed and is upgraded only by an item that matches it.
 */
#include "timed_tasks/escheck/index_side/orphan_deletion.h"

#include <nlohmann/json.hpp>

#include "timed_tasks/escheck/search_node/node_answer.h"
#include "toolbelt/text_escape.h"

namespace escheck {
namespace {

using json = nlohmann::json;

constexpr const char* UNREAD = "the answer could not be read";

// An item's answer says itself what became of it: its status, and for a
// failure the node's reason, as a whole answer would give them.
DeleteOutcome itemOutcome(const json& item) {
  const json* status = item.contains("status") ? &item["status"] : nullptr;
  // An item without an integer status cannot be classed and fails with the unread cause.
  if (!status || !status->is_number_integer()) return {DeleteOutcome::Kind::Failed, UNREAD};
  const long code = status->get<long>();
  // 200, 201 and 404 count only when the item carries no error; with an error they fall through to
  // Failed.
  if (!item.contains("error")) {
    if (code == 200 || code == 201) return {DeleteOutcome::Kind::Deleted, ""};
    if (code == 404) return {DeleteOutcome::Kind::Gone, ""};
  }
  // The copy is not the one listed any more: the condition kept it.
  if (code == 409) return {DeleteOutcome::Kind::Changed, ""};
  // The item's status is wrapped as an answered outcome and its error as a whole answer body, so
  // AnswerCause words an item's failure the way it words a refused request.
  HttpOutcome as{HttpOutcome::Kind::Answered, code, ""};
  json error = json::object();
  if (item.contains("error")) error["error"] = item["error"];
  return {DeleteOutcome::Kind::Failed, AnswerCause(as, error.dump())};
}

}  // namespace

toolbelt::Result<std::vector<ListedCopy>> ParseCopies(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return toolbelt::Error{"the answer is not JSON"};
  if (SomeShardsFailed(j)) return toolbelt::Error{"some shards could not answer"};
  // The hits of a timed-out search are not used.
  if (j.contains("timed_out") && j["timed_out"] == true) {
    return toolbelt::Error{"the search timed out"};
  }
  if (!j.contains("_shards")) {
    return toolbelt::Error{"the answer is not a search answer (no _shards.failed)"};
  }
  std::vector<ListedCopy> out;
  if (!j.contains("hits")) return out;  // none found: filter_path leaves no hits
  const json& hits = j["hits"];
  if (!hits.is_object() || !hits.contains("hits") || !hits["hits"].is_array()) {
    return toolbelt::Error{"the answer's hits are not a list"};
  }
  for (const json& h : hits["hits"]) {
    const auto text = [&h](const char* k) {
      return h.is_object() && h.contains(k) && h[k].is_string();
    };
    const auto number = [&h](const char* k) {
      return h.is_object() && h.contains(k) && h[k].is_number_integer();
    };
    // Every hit must carry all four; one malformed hit fails the whole answer rather than being
    // skipped.
    if (!text("_id") || !text("_index") || !number("_seq_no") || !number("_primary_term")) {
      return toolbelt::Error{"a copy came back without its id, index, sequence number or term"};
    }
    ListedCopy c;
    c.Id = h["_id"].get<std::string>();
    c.Index = h["_index"].get<std::string>();
    if (text("_routing")) c.Routing = h["_routing"].get<std::string>();
    c.SeqNo = h["_seq_no"].get<std::int64_t>();
    c.PrimaryTerm = h["_primary_term"].get<std::int64_t>();
    // A negative sequence number or a term of zero or less cannot back an
    // if_seq_no/if_primary_term condition, so such a copy is refused.
    if (c.SeqNo < 0 || c.PrimaryTerm <= 0) {
      return toolbelt::Error{"a copy came back without a sequence number and primary term"};
    }
    out.push_back(std::move(c));
  }
  return out;
}

toolbelt::Result<std::vector<ListedCopy>> FetchCopies(EsClient& client, EsConnection& conn,
                                                      const std::string& name,
                                                      const std::vector<std::string>& ids,
                                                      std::size_t maxCopies) {
  // Sources are left out and only seq_no_primary_term is asked for; the ids are JSON-escaped into
  // one list, e.g. ["a","b"] for two ids.
  std::string body = "{\"size\":" + std::to_string(maxCopies) +
                     ",\"_source\":false,\"seq_no_primary_term\":true,\"track_total_hits\":false,"
                     "\"query\":{\"ids\":{\"values\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) body += ',';
    toolbelt::AppendJsonString(body, ids[i]);
  }
  body += "]}}}";
  std::string response;
  // filter_path keeps only the fields ParseCopies reads, which is why an empty result comes back
  // with no hits at all.
  const HttpOutcome out = client.Send(
      conn, "POST",
      "/" + EncodePathSegment(name) +
          "/_search?filter_path=timed_out,_shards.failed,hits.hits._id,hits.hits._index,"
          "hits.hits._routing,hits.hits._seq_no,hits.hits._primary_term",
      body, response, SMALL_ANSWER_BYTES);
  if (auto j = JsonAnswer(out, response); !j) return j.Err();
  return ParseCopies(response);
}

std::string BulkDeleteBody(const std::vector<ListedCopy>& copies) {
  std::string body;
  for (const ListedCopy& c : copies) {
    body += "{\"delete\":{\"_index\":";
    toolbelt::AppendJsonString(body, c.Index);
    body += ",\"_id\":";
    toolbelt::AppendJsonString(body, c.Id);
    if (c.Routing) {
      body += ",\"routing\":";
      toolbelt::AppendJsonString(body, *c.Routing);
    }
    // Each action is one line ending in a newline, the last one included, as _bulk's NDJSON needs,
    // e.g. {"delete":{"_index":"i","_id":"a","if_seq_no":5,"if_primary_term":105}}; a delete
    // action takes no source line.
    body += ",\"if_seq_no\":" + std::to_string(c.SeqNo) +
            ",\"if_primary_term\":" + std::to_string(c.PrimaryTerm) + "}}\n";
  }
  return body;
}

std::vector<DeleteOutcome> ParseBulkAnswer(const std::string& body,
                                           const std::vector<ListedCopy>& copies) {
  // Every copy starts as Failed with the unread cause; a body that cannot be parsed, or one
  // without items, leaves them all so.
  std::vector<DeleteOutcome> out(copies.size(), DeleteOutcome{DeleteOutcome::Kind::Failed, UNREAD});
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("items") || !j["items"].is_array()) return out;
  const json& items = j["items"];
  // Items are matched by position: extra items are ignored, and missing ones leave their copies
  // failed.
  for (std::size_t i = 0; i < copies.size() && i < items.size(); ++i) {
    const json& wrapper = items[i];
    if (!wrapper.is_object() || !wrapper.contains("delete") || !wrapper["delete"].is_object()) {
      continue;
    }
    const json& item = wrapper["delete"];
    // An item under another id is not taken as copy i's answer, so that copy stays failed.
    if (!item.contains("_id") || !item["_id"].is_string() ||
        item["_id"].get<std::string>() != copies[i].Id) {
      continue;
    }
    out[i] = itemOutcome(item);
  }
  return out;
}

std::vector<DeleteOutcome> DeleteCopies(EsClient& client, EsConnection& conn,
                                        const std::vector<ListedCopy>& copies) {
  std::string response;
  const HttpOutcome out =
      client.Send(conn, "POST", "/_bulk?filter_path=items.*._id,items.*.status,items.*.error",
                  BulkDeleteBody(copies), response, SMALL_ANSWER_BYTES, "application/x-ndjson");
  // Anything but an answered 200, whether a transport failure or a refused request, fails every
  // copy with the same cause.
  if (out.What != HttpOutcome::Kind::Answered || out.Status != 200) {
    return std::vector<DeleteOutcome>(
        copies.size(), DeleteOutcome{DeleteOutcome::Kind::Failed, AnswerCause(out, response)});
  }
  return ParseBulkAnswer(response, copies);
}

}  // namespace escheck
