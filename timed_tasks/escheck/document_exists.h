// documentExists: asks the search node whether one document is indexed.
//
// Thread contract: safe from many threads at once, each with its own
// EsConnection.
#pragma once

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

  bool Exists() const { return What == Kind::Present; }
};

// documentExists sends HEAD /{indexName}/_doc/{documentID}, each segment
// percent-encoded: 200 is Present, 404 Absent, anything else (another status,
// no usable node, a connection failure, an empty argument) CouldNotCheck.
ExistsResult documentExists(EsClient& client, EsConnection& conn, std::string_view indexName,
                            std::string_view documentID);

}  // namespace escheck
