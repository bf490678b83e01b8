/*
 * Compares one day's document counts between the store and the index. The store side's per-hour
 * counts come from HourTally, which is fed each id the scan reads. CountIndexDay then asks the
 * index for the whole day's count through a _count request. Only when the day's two sides differ
 * does it ask for each hour in turn, so the hours that disagree can be found.
 */
#include "timed_tasks/escheck/day_counts.h"

#include <nlohmann/json.hpp>

#include "timed_tasks/escheck/checks/node_answer.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"

namespace escheck {
namespace {

using toolbelt::Figure;
using toolbelt::Log;

constexpr std::int64_t HOUR = 3600;

// Reads the first four bytes of the ObjectId as a big-endian number, which is its creation second.
std::uint32_t secondOf(const toolbelt::ObjectId& id) {
  return (std::uint32_t{id.Bytes[0]} << 24) | (std::uint32_t{id.Bytes[1]} << 16) |
         (std::uint32_t{id.Bytes[2]} << 8) | std::uint32_t{id.Bytes[3]};
}

// How the two sides differ, in the words of the log line.
std::string how(const CountFigures& f) {
  // For example, Index 10 and Candidates 7 give "(3 more in the index)", and the reverse gives "(3
  // fewer in the index)".
  const std::int64_t d = f.Index - f.Candidates;
  if (d == 0) return "(equal)";
  return "(" + std::to_string(d > 0 ? d : -d) + (d > 0 ? " more" : " fewer") + " in the index)";
}

toolbelt::Result<std::int64_t> countIndex(EsClient& client, EsConnection& conn,
                                          const std::string& query) {
  std::string response;
  const HttpOutcome out = client.Send(conn, "POST", "/" + EncodePathSegment(INDEX_NAME) + "/_count",
                                      "{\"query\":" + query + "}", response, SMALL_ANSWER_BYTES);
  // A transport or HTTP failure is returned before the body is parsed as a count.
  if (auto j = JsonAnswer(out, response); !j) return j.Err();
  return ParseCountAnswer(response);
}

}  // namespace

HourTally::HourTally(const DayWindow& window) : start_(window.Start) {
  // The slots are whole hours from Start, with the last one cut at End. A 5400-second window gives
  // two slots, the second 1800 seconds long. An empty window gives none.
  for (std::int64_t t = window.Start; t < window.End; t += HOUR) {
    HourCounts h;
    h.Start = t;
    h.End = std::min(t + HOUR, window.End);
    hours_.push_back(h);
  }
}

void HourTally::Read(const toolbelt::ObjectId& id, int rule) {
  if (hours_.empty()) return;
  // Clamping sends ids from before Start to the first hour and ids from after End to the last.
  // Rule 0 counts as a candidate; any other rule counts as rejected.
  const std::int64_t at = (static_cast<std::int64_t>(secondOf(id)) - start_) / HOUR;
  HourCounts& h = hours_[static_cast<std::size_t>(
      std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(hours_.size()) - 1))];
  ++(rule == 0 ? h.Figures.Candidates : h.Figures.Rejected);
}

toolbelt::Result<std::int64_t> ParseCountAnswer(const std::string& body) {
  // Parsed without exceptions: a body that is not JSON becomes a non-object and is reported as
  // having no count.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // Failed shards make the count partial, so it is refused even if a count is present.
  if (j.is_object() && j.contains("_shards") && j["_shards"].is_object() &&
      j["_shards"].contains("failed") && j["_shards"]["failed"].is_number() &&
      j["_shards"]["failed"].get<double>() > 0) {
    return toolbelt::Error{"some shards could not answer"};
  }
  if (!j.is_object() || !j.contains("count") || !j["count"].is_number_unsigned()) {
    return toolbelt::Error{"the answer has no count"};
  }
  return static_cast<std::int64_t>(j["count"].get<std::uint64_t>());
}

DayCounts CountIndexDay(EsClient& client, const TimeField& field, const DayWindow& window,
                        const CountFigures& day, const std::vector<HourCounts>& hours) {
  DayCounts c;
  c.Field = field.Name;
  c.Day = day;
  const std::string date = toolbelt::LocalTimeText(window.Start, "%Y-%m-%d");
  EsConnection conn;
  auto n = countIndex(client, conn, field.RangeQuery(window.Start, window.End));
  if (!n) {
    c.Failure = n.Err().Message;
    Log("counts: day", date, "not counted in the index:", *c.Failure);
    return c;
  }
  c.Day.Index = *n;
  Log("counts: day", date, "store", Figure{"store", c.Day.Candidates}, "index",
      Figure{"index", c.Day.Index}, how(c.Day),
      toolbelt::LogFields{{{"rejected", c.Day.Rejected}}});
  if (!c.Day.Differ()) return c;
  // The hours are copied, so the caller's list is left untouched, and all of them share one
  // connection. The first hour that fails stops the loop, and c.Hours then holds only the hours
  // counted before it.
  for (HourCounts h : hours) {
    auto hn = countIndex(client, conn, field.RangeQuery(h.Start, h.End));
    if (!hn) {
      c.Failure = "hour " + toolbelt::LocalTimeText(h.Start, "%H:%M") + ": " + hn.Err().Message;
      Log("counts: day", date, "not counted in the index:", *c.Failure);
      return c;
    }
    h.Figures.Index = *hn;
    if (h.Figures.Differ()) {
      Log("counts: day", date, "hour", toolbelt::LocalTimeText(h.Start, "%H:%M"), "store",
          Figure{"store", h.Figures.Candidates}, "index", Figure{"index", h.Figures.Index},
          how(h.Figures), toolbelt::LogFields{{{"rejected", h.Figures.Rejected}}});
    }
    c.Hours.push_back(h);
  }
  return c;
}

}  // namespace escheck
