/*
 * Counts both sides of a day for the counting pass. HourTally, fed by the scan, splits a day
 * window into hour spans and files each read document under the hour its object id's time falls
 * in. CountIndexDay asks the index for the day's _count over the index time field's range. Only
 * when that count differs from the store's candidates does it send one _msearch with an exact
 * per-hour count, on the same connection. ParseCountAnswer and ParseHourCounts turn the answers
 * into numbers or errors.
 */
#include "timed_tasks/escheck/index_side/day_counts.h"

#include <nlohmann/json.hpp>

#include "timed_tasks/escheck/search_node/node_answer.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"
#include "toolbelt/text_escape.h"

namespace escheck {
namespace {

using toolbelt::Figure;
using toolbelt::Log;

// Hours are fixed 3600-second spans from the window's start, so a day of 23 or 25 hours gets that
// many entries.
constexpr std::int64_t HOUR = 3600;

// The first four bytes of an object id, most significant first, are the second it was made;
// documents are placed by that, not by any field.
std::uint32_t secondOf(const toolbelt::ObjectId& id) {
  return (std::uint32_t{id.Bytes[0]} << 24) | (std::uint32_t{id.Bytes[1]} << 16) |
         (std::uint32_t{id.Bytes[2]} << 8) | std::uint32_t{id.Bytes[3]};
}

// How the two sides differ, in the words of the log line.
std::string how(const CountFigures& f) {
  // Worked: index 10, candidates 7 gives d = 3 and "(3 more in the index)"; index 7, candidates 10
  // gives "(3 fewer in the index)".
  const std::int64_t d = f.Index - f.Candidates;
  if (d == 0) return "(equal)";
  return "(" + std::to_string(d > 0 ? d : -d) + (d > 0 ? " more" : " fewer") + " in the index)";
}

toolbelt::Result<std::int64_t> countIndex(EsClient& client, EsConnection& conn,
                                          const std::string& index, const std::string& query) {
  std::string response;
  const HttpOutcome out = client.Send(conn, "POST", "/" + EncodePathSegment(index) + "/_count",
                                      "{\"query\":" + query + "}", response, SMALL_ANSWER_BYTES);
  if (auto j = JsonAnswer(out, response); !j) return j.Err();
  return ParseCountAnswer(response);
}

}  // namespace

HourTally::HourTally(const DayWindow& window) : start_(window.Start) {
  // The last span is cut at the window's end: a 5400-second window gives [S, S+3600) and [S+3600,
  // S+5400).
  for (std::int64_t t = window.Start; t < window.End; t += HOUR) {
    HourCounts h;
    h.Start = t;
    h.End = std::min(t + HOUR, window.End);
    hours_.push_back(h);
  }
}

void HourTally::Read(const toolbelt::ObjectId& id, int rule) {
  // A window with End <= Start has no hour, so the document is ignored.
  if (hours_.empty()) return;
  // Example: an id made at start_ + 7300 lands in hour 2; one before the window or past its end is
  // clamped into the first or last hour, never dropped.
  const std::int64_t at = (static_cast<std::int64_t>(secondOf(id)) - start_) / HOUR;
  HourCounts& h = hours_[static_cast<std::size_t>(
      std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(hours_.size()) - 1))];
  ++(rule == 0 ? h.Figures.Candidates : h.Figures.Rejected);
}

toolbelt::Result<std::vector<std::int64_t>> ParseHourCounts(const std::string& body,
                                                            std::size_t hours) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // Answers come in the order of the request's lines, so the i-th count belongs to hours[i]; a
  // length mismatch would misplace them.
  if (!j.is_object() || !j.contains("responses") || !j["responses"].is_array() ||
      j["responses"].size() != hours) {
    return toolbelt::Error{"the answer does not hold a count for each hour"};
  }
  std::vector<std::int64_t> out;
  for (const nlohmann::json& r : j["responses"]) {
    const bool failed = SomeShardsFailed(r);
    const nlohmann::json* total = nullptr;
    if (r.is_object() && !r.contains("error") && r.contains("hits") && r["hits"].is_object() &&
        r["hits"].contains("total") && r["hits"]["total"].is_object() &&
        r["hits"]["total"].contains("value") && r["hits"]["total"]["value"].is_number_unsigned()) {
      total = &r["hits"]["total"]["value"];
    }
    // A count the node only bounds ("gte") would not be a count.
    const bool exact =
        total && r["hits"]["total"].contains("relation") && r["hits"]["total"]["relation"] == "eq";
    if (failed || !exact) return toolbelt::Error{"an hour's count is not in the answer"};
    out.push_back(static_cast<std::int64_t>(total->get<std::uint64_t>()));
  }
  return out;
}

toolbelt::Result<std::int64_t> ParseCountAnswer(const std::string& body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // Shard failures are checked first, since a count from only the shards that answered would
  // undercount.
  if (SomeShardsFailed(j)) {
    return toolbelt::Error{"some shards could not answer"};
  }
  if (!j.is_object() || !j.contains("count") || !j["count"].is_number_unsigned()) {
    return toolbelt::Error{"the answer has no count"};
  }
  return static_cast<std::int64_t>(j["count"].get<std::uint64_t>());
}

std::string HourLabel(const std::vector<HourCounts>& hours, std::size_t i) {
  const std::string local = toolbelt::LocalTimeText(hours[i].Start, "%H:%M");
  std::size_t same = 0;
  // Two hours with the same local time mean the clocks went back; with at most 25 hours, comparing
  // each against all is cheap.
  for (const HourCounts& h : hours) same += toolbelt::LocalTimeText(h.Start, "%H:%M") == local;
  if (same < 2) return local;
  std::string offset = toolbelt::LocalTimeText(hours[i].Start, "%z");  // "+0200"
  if (offset.size() == 5) offset.insert(3, ":");
  return local + " UTC" + offset;
}

DayCounts CountIndexDay(EsClient& client, const std::string& index, const TimeField& field,
                        const DayWindow& window, const CountFigures& day,
                        const std::vector<HourCounts>& hours) {
  DayCounts c;
  c.Field = field.Name;
  c.Day = day;
  const std::string date = toolbelt::LocalTimeText(window.Start, "%Y-%m-%d");
  EsConnection conn;
  auto n = countIndex(client, conn, index, field.RangeQuery(window.Start, window.End));
  if (!n) {
    c.Failure = n.Err().Message;
    Log(toolbelt::Severity::Error, "counts: day", date, "not counted in the index:", *c.Failure);
    return c;
  }
  c.Day.Index = *n;
  Log(c.Day.Differ() ? toolbelt::Severity::Warning : toolbelt::Severity::Info, "counts: day", date,
      "store", Figure{"store", c.Day.Candidates}, "index", Figure{"index", c.Day.Index}, how(c.Day),
      toolbelt::LogFields{{{"rejected", c.Day.Rejected}}});
  // An equal day returns with Hours empty; hourly counts are asked for only when the day differs.
  if (!c.Day.Differ()) return c;
  // Every hour in one request: a count for each, as the day's.
  std::string body;
  for (const HourCounts& h : hours) {
    body += "{\"index\":";
    toolbelt::AppendJsonString(body, index);
    // Each hour takes two NDJSON lines: a header naming the index, then a hitless search with
    // exact totals, so relation comes back "eq".
    body += std::string("}\n{\"size\":0,\"track_total_hits\":true,") +
            "\"query\":" + field.RangeQuery(h.Start, h.End) + "}\n";
  }
  std::string response;
  const HttpOutcome out = client.Send(conn, "POST",
                                      "/_msearch?filter_path=responses.hits.total,responses.error,"
                                      "responses._shards.failed,responses.status",
                                      body, response, SMALL_ANSWER_BYTES, "application/x-ndjson");
  auto counted = JsonAnswer(out, response) ? ParseHourCounts(response, hours.size())
                                           : toolbelt::Result<std::vector<std::int64_t>>(
                                                 toolbelt::Error{AnswerCause(out, response)});
  if (!counted) {
    // On failure Hours stays empty and Failure is set, so the DayCounts reads as not differing.
    c.Failure = "its hours: " + counted.Err().Message;
    Log(toolbelt::Severity::Error, "counts: day", date, "not counted in the index:", *c.Failure);
    return c;
  }
  for (std::size_t i = 0; i < hours.size(); ++i) {
    // Each hour keeps the tally's store figures and gains only its index count; every hour is
    // kept, but only differing ones are logged.
    HourCounts h = hours[i];
    h.Figures.Index = (*counted)[i];
    if (h.Figures.Differ()) {
      Log(toolbelt::Severity::Warning, "counts: day", date, "hour", HourLabel(hours, i), "store",
          Figure{"store", h.Figures.Candidates}, "index", Figure{"index", h.Figures.Index},
          how(h.Figures), toolbelt::LogFields{{{"rejected", h.Figures.Rejected}}});
    }
    c.Hours.push_back(h);
  }
  return c;
}

}  // namespace escheck
