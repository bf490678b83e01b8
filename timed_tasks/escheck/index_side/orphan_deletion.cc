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
  if (!status || !status->is_number_integer()) return {DeleteOutcome::Kind::Failed, UNREAD};
  const long code = status->get<long>();
  if (!item.contains("error")) {
    if (code == 200 || code == 201) return {DeleteOutcome::Kind::Deleted, ""};
    if (code == 404) return {DeleteOutcome::Kind::Gone, ""};
  }
  // The copy is not the one listed any more: the condition kept it.
  if (code == 409) return {DeleteOutcome::Kind::Changed, ""};
  HttpOutcome as{HttpOutcome::Kind::Answered, code, ""};
  json error = json::object();
  if (item.contains("error")) error["error"] = item["error"];
  return {DeleteOutcome::Kind::Failed, AnswerCause(as, error.dump())};
}

}  // namespace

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
    body += ",\"if_seq_no\":" + std::to_string(c.SeqNo) +
            ",\"if_primary_term\":" + std::to_string(c.PrimaryTerm) + "}}\n";
  }
  return body;
}

std::vector<DeleteOutcome> ParseBulkAnswer(const std::string& body,
                                           const std::vector<ListedCopy>& copies) {
  std::vector<DeleteOutcome> out(copies.size(), DeleteOutcome{DeleteOutcome::Kind::Failed, UNREAD});
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("items") || !j["items"].is_array()) return out;
  const json& items = j["items"];
  for (std::size_t i = 0; i < copies.size() && i < items.size(); ++i) {
    const json& wrapper = items[i];
    if (!wrapper.is_object() || !wrapper.contains("delete") || !wrapper["delete"].is_object()) {
      continue;
    }
    const json& item = wrapper["delete"];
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
  if (out.What != HttpOutcome::Kind::Answered || out.Status != 200) {
    return std::vector<DeleteOutcome>(
        copies.size(), DeleteOutcome{DeleteOutcome::Kind::Failed, AnswerCause(out, response)});
  }
  return ParseBulkAnswer(response, copies);
}

}  // namespace escheck
