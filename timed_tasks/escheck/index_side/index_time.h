// IndexTimeField: the index field that says when a document of the index
// came into being, by which the index's documents of one day are found (an
// _id can be neither ranged nor prefixed). The indexing service writes it
// into each document.
//
// The field is mapped as a date or as a number. A date is given its bounds
// as epoch milliseconds, whatever its format. A number carries no unit, so
// the job reads the largest value the index holds in it: from
// MILLISECONDS_FROM on (in seconds the year 5138, in milliseconds March
// 1973) it holds milliseconds, below it seconds. A wrong choice asks for a
// window a thousand times off, which lists nothing of the day, so the
// listing's count differs from the store's; it never makes orphans.
//
// Thread contract: TimeField is a plain value; ResolveTimeField has
// EsClient's.
#pragma once

#include <cstdint>
#include <string>

#include "timed_tasks/escheck/search_node/es_client.h"
#include "toolbelt/result.h"

namespace escheck {

inline constexpr double MILLISECONDS_FROM = 1e11;

struct TimeField {
  enum class Unit { Date, Seconds, Milliseconds };
  std::string Name;
  Unit In = Unit::Date;
  std::string MappedAs;  // the mapping's type: "date", "long", ...

  // "date", "a number of seconds", "a number of milliseconds".
  std::string Describe() const;
  // RangeQuery is the query for the documents whose field lies in [start,
  // end), both Unix seconds: {"range":{NAME:{...}}}.
  std::string RangeQuery(std::int64_t start, std::int64_t end) const;
};

// UsableFieldName: a name the mapping request cannot read as several
// fields (no "*" or ","), not empty.
bool UsableFieldName(const std::string& name);

// The kind of a mapped field, from the answer to GET
// /INDEX/_mapping/field/NAME: every index behind the name must map it, and
// all as dates or all as numbers.
enum class FieldKind { Date, Number };
toolbelt::Result<std::pair<FieldKind, std::string>> ParseFieldMapping(const std::string& body,
                                                                      const std::string& name);

// ParseLargestValue reads the "largest" max aggregation from a search
// answer: its value, or unset when no document holds the field; an error
// when the answer has no such aggregation or some shards failed.
toolbelt::Result<std::optional<double>> ParseLargestValue(const std::string& body);

// ResolveTimeField reads the field's mapping on index and, for a number,
// the largest value it holds; once per run.
toolbelt::Result<TimeField> ResolveTimeField(EsClient& client, const std::string& index,
                                             const std::string& name);

}  // namespace escheck
