// documentExists: whether the search node holds one document.
//
// Thread contract: safe from many threads at once, each with its own
// EsConnection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "timed_tasks/escheck/search_node/es_client.h"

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

// CauseOf names how an exchange that gave no answer about a document of
// index ended: "answered N" for an unexpected status (a refusal, 403, also
// names the privilege it lacks: "answered 403 (needs read on bidding)"),
// else the kind of transport failure ("timed out", "connect timed out",
// "connection failed", "no node available"). Causes are counted per kind,
// so they hold no id or address.
std::string CauseOf(const HttpOutcome& out, std::string_view index);

// IsRefusal: whether a cause (CauseOf's) is the node refusing the job's
// credentials (401) or what they may do (403), rather than failing.
bool IsRefusal(std::string_view cause);

// DocumentPath writes the request path of one document into path; when an
// argument is empty no request can ask, and the result is returned instead.
std::optional<ExistsResult> DocumentPath(std::string_view indexName, std::string_view documentID,
                                         std::string& path);

// ExistsFrom reads the answer to the HEAD request of a document of index. An
// exchange that ran out of memory throws std::bad_alloc: it is not a check
// that failed but checks that cannot go on, which the stage gives up.
ExistsResult ExistsFrom(const HttpOutcome& out, std::string_view index);

// documentExists begins the check of one document: it readies conn for
// HEAD /{indexName}/_doc/{documentID}, each segment percent-encoded (path
// keeps the request's path), and returns nullopt; or, when no request can
// ask (an empty argument, no usable handle), the result at once. The caller
// sends the request (the HEAD stage drives many at once on one thread) and
// reads the answer with ExistsFrom: 200 is Present, 404 Absent, anything
// else (another status, a connection failure, a timeout) CouldNotCheck.
// Like ExistsFrom, it throws std::bad_alloc when memory ran out.
std::optional<ExistsResult> documentExists(EsClient& client, EsConnection& conn,
                                           std::string_view indexName, std::string_view documentID,
                                           std::string& path);

}  // namespace escheck
