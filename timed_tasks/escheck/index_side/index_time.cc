/*
 * Works out how the job bounds a day on an index's time field. ResolveTimeField fetches the
 * field's mapping, and ParseFieldMapping classes it as a date or a number. For a number, a max
 * aggregation read by ParseLargestValue then picks seconds or milliseconds. The resulting
 * TimeField renders range queries through RangeQuery, scaling Unix-second bounds by that unit.
 * Both requests share one EsConnection, and the search is sent only once the mapping has named a
 * number.
 */
#include "timed_tasks/escheck/index_side/index_time.h"

#include <nlohmann/json.hpp>
#include <set>

#include "timed_tasks/escheck/search_node/node_answer.h"
#include "toolbelt/text_escape.h"

namespace escheck {
namespace {

using toolbelt::Error;
using json = nlohmann::json;

const std::set<std::string>& dateTypes() {
  static const std::set<std::string> t{"date", "date_nanos"};
  return t;
}

const std::set<std::string>& numberTypes() {
  static const std::set<std::string> t{"long",   "integer",      "short",        "byte",
                                       "double", "scaled_float", "unsigned_long"};
  return t;
}

// Numbers too coarse for a time: a float keeps 24 bits, so a second of
// today is rounded to 128 seconds (a millisecond to days), and a document
// of 23:59 lands on the next day.
const std::set<std::string>& coarseTypes() {
  static const std::set<std::string> t{"float", "half_float"};
  return t;
}

// Dates are bounded with epoch_millis, so only Unit::Seconds keeps the value as it is: 86400
// becomes "86400" for seconds and "86400000" for milliseconds or a date.
std::string bound(std::int64_t seconds, TimeField::Unit in) {
  return std::to_string(in == TimeField::Unit::Seconds ? seconds : seconds * 1000);
}

}  // namespace

std::string TimeField::Describe() const {
  switch (In) {
    case Unit::Date:
      return "a date";
    case Unit::Seconds:
      return "a number of seconds";
    case Unit::Milliseconds:
      // Milliseconds falls out of the switch to the final return, which also answers for any value
      // outside the three named ones.
      break;
  }
  return "a number of milliseconds";
}

// For a field "ts" in seconds, start 0 and end 86400 give {"range":{"ts":{"gte":0,"lt":86400}}}; a
// date adds the epoch_millis format so its millisecond bounds are read whatever the mapping's own
// format.
std::string TimeField::RangeQuery(std::int64_t start, std::int64_t end) const {
  std::string q = "{\"range\":{";
  toolbelt::AppendJsonString(q, Name);
  q += ":{\"gte\":" + bound(start, In) + ",\"lt\":" + bound(end, In);
  if (In == Unit::Date) q += ",\"format\":\"epoch_millis\"";
  q += "}}}";
  return q;
}

bool UsableFieldName(const std::string& name) {
  return !name.empty() && name.find_first_of("*,") == std::string::npos;
}

toolbelt::Result<std::pair<FieldKind, std::string>> ParseFieldMapping(const std::string& body,
                                                                      const std::string& name) {
  const json j = json::parse(body, nullptr, false);
  // A non-empty object means the loop below runs at least once, so kind is set by the time it is
  // dereferenced at the end.
  if (!j.is_object() || j.empty()) return Error{"the mapping answer names no index"};
  std::optional<FieldKind> kind;
  std::string mappedAs;
  for (const auto& [index, entry] : j.items()) {
    const json* field = nullptr;
    if (entry.is_object() && entry.contains("mappings") && entry["mappings"].is_object() &&
        entry["mappings"].contains(name)) {
      field = &entry["mappings"][name];
    }
    // Keyed by the field's last name ("b" of "a.b"); there is one.
    const json* leaf = nullptr;
    // Exactly one entry under "mapping" is required; none or several leave the field unresolved
    // and fail this index.
    if (field && field->is_object() && field->contains("mapping") &&
        (*field)["mapping"].is_object() && (*field)["mapping"].size() == 1) {
      leaf = &(*field)["mapping"].begin().value();
    }
    if (!leaf) return Error{"the index " + toolbelt::EscapeForLog(index) + " has no field"};
    const std::string type =
        leaf->is_object() && leaf->contains("type") && (*leaf)["type"].is_string()
            ? (*leaf)["type"].get<std::string>()
            : "";
    FieldKind k;
    // Coarse types are rejected before the date and number sets are consulted, so they get their
    // own advice rather than the generic error below.
    if (coarseTypes().count(type)) {
      return Error{"the index " + toolbelt::EscapeForLog(index) + " maps it as " + type +
                   ", which cannot hold a time to the second; map it as a date or a long"};
    }
    if (dateTypes().count(type)) {
      k = FieldKind::Date;
    } else if (numberTypes().count(type)) {
      k = FieldKind::Number;
    } else {
      return Error{"the index " + toolbelt::EscapeForLog(index) + " maps it as " +
                   (type.empty() ? "no type" : toolbelt::EscapeForLog(type)) +
                   ", not as a date or a number"};
    }
    // Indexes may differ within a kind, say one "long" and one "integer"; both count as Number,
    // and MappedAs keeps the type of the last index iterated.
    if (kind && *kind != k) {
      return Error{"the indexes behind the name map it as a date and as a number"};
    }
    kind = k;
    mappedAs = type;
  }
  return std::make_pair(*kind, mappedAs);
}

toolbelt::Result<std::optional<double>> ParseLargestValue(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  if (SomeShardsFailed(j)) {
    return Error{"some shards could not answer"};
  }
  const json* value = nullptr;
  if (j.is_object() && j.contains("aggregations") && j["aggregations"].is_object() &&
      j["aggregations"].contains("largest") && j["aggregations"]["largest"].is_object() &&
      j["aggregations"]["largest"].contains("value")) {
    value = &j["aggregations"]["largest"]["value"];
  }
  if (!value || !(value->is_null() || value->is_number())) {
    return Error{"the answer has no largest value"};
  }
  if (value->is_null()) return std::optional<double>();
  return std::optional<double>(value->get<double>());
}

toolbelt::Result<TimeField> ResolveTimeField(EsClient& client, const std::string& index,
                                             const std::string& name) {
  const std::string at = "/" + EncodePathSegment(index);
  EsConnection conn;
  std::string response;
  HttpOutcome out = client.Send(conn, "GET", at + "/_mapping/field/" + EncodePathSegment(name), "",
                                response, SMALL_ANSWER_BYTES);
  // Only an answered 404 means a missing index; any other failure is left to JsonAnswer to
  // describe.
  if (out.What == HttpOutcome::Kind::Answered && out.Status == 404) {
    return Error{"the index " + index + " does not exist"};
  }
  if (auto j = JsonAnswer(out, response); !j) return Error{"its mapping: " + j.Err().Message};
  auto kind = ParseFieldMapping(response, name);
  if (!kind) return kind.Err();
  TimeField f;
  f.Name = name;
  f.MappedAs = kind->second;
  // A date carries its own unit, so no search is needed and In stays Date.
  if (kind->first == FieldKind::Date) return f;

  std::string ask =
      "{\"size\":0,\"track_total_hits\":false,\"aggs\":{\"largest\":{\"max\":{"
      "\"field\":";
  toolbelt::AppendJsonString(ask, name);
  ask += "}}}}";
  out = client.Send(conn, "POST", at + "/_search", ask, response, SMALL_ANSWER_BYTES);
  if (auto j = JsonAnswer(out, response); !j) {
    return Error{"its largest value: " + j.Err().Message};
  }
  auto largest = ParseLargestValue(response);
  if (!largest) return Error{"its largest value: " + largest.Err().Message};
  // A field no document holds gives a null max, counted as 0 and so as seconds. A largest value of
  // 1.7e12 is at least MILLISECONDS_FROM and picks milliseconds; 1.7e9 picks seconds.
  f.In = largest->value_or(0) >= MILLISECONDS_FROM ? TimeField::Unit::Milliseconds
                                                   : TimeField::Unit::Seconds;
  return f;
}

}  // namespace escheck
