// documentExists: asks the search node whether one document is indexed.
//
// Thread contract: safe from many threads at once, each with its own
// EsConnection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "timed_tasks/escheck/es_client.h"

namespace escheck {

// What a check found. Absent and CouldNotCheck are kept apart here although
// the run treats both as missing.
struct ExistsResult {
  enum class Kind { Present, Absent, CouldNotCheck };
  Kind What = Kind::CouldNotCheck;
  std::string Error;  // set for CouldNotCheck
  std::string Cause;  // for CouldNotCheck: a short kind of failure ("answered 503")

  bool Exists() const { return What == Kind::Present; }
};

// CauseOf names how an exchange that gave no answer about a document
// ended: "answered N" for an unexpected status, else the kind of transport
// failure ("timed out", "connect timed out", "connection failed", "no node
// available"). Causes are counted per kind, so they hold no id or address.
std::string CauseOf(const HttpOutcome& out);

// DocumentPath writes the request path of one document into path; when an
// argument is empty no request can ask, and the result is returned instead.
std::optional<ExistsResult> DocumentPath(std::string_view indexName, std::string_view documentID,
                                         std::string& path);

// ExistsFrom reads the answer to a document's HEAD request.
ExistsResult ExistsFrom(const HttpOutcome& out);

// documentExists sends HEAD /{indexName}/_doc/{documentID}, each segment
// percent-encoded: 200 is Present, 404 Absent, anything else (another status,
// no usable node, a connection failure, an empty argument) CouldNotCheck.
ExistsResult documentExists(EsClient& client, EsConnection& conn, std::string_view indexName,
                            std::string_view documentID);

}  // namespace escheck
