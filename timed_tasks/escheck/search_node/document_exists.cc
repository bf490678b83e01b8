/*
 * Builds and reads the HEAD request that tells whether the search node holds one document.
 * DocumentPath turns an index and id into an encoded request path or an immediate CouldNotCheck.
 * documentExists readies the connection for the caller to send. ExistsFrom maps the exchange's
 * outcome to Present, Absent or CouldNotCheck, and CauseOf gives the short cause that failures are
 * counted by.
 */
#include "timed_tasks/escheck/search_node/document_exists.h"

#include <new>

namespace escheck {

std::string CauseOf(const HttpOutcome& out, std::string_view index) {
  switch (out.What) {
    case HttpOutcome::Kind::Answered:
      // Elasticsearch refuses what the role does not give: a document's
      // HEAD and _mget are both the privilege read.
      if (out.Status == 403) return "answered 403 (needs read on " + std::string(index) + ")";
      return "answered " + std::to_string(out.Status);
    case HttpOutcome::Kind::TimedOut:
      return "timed out";
    case HttpOutcome::Kind::ConnectTimeout:
      return "connect timed out";
    case HttpOutcome::Kind::ConnectFailed:
      return "connection failed";
    case HttpOutcome::Kind::TooLarge:
      return "answer too large";
    case HttpOutcome::Kind::Stopped:
      return "interrupted";
    case HttpOutcome::Kind::OutOfMemory:
      return "out of memory";
    case HttpOutcome::Kind::NoNode:
      // Falls out of the switch to the final return, which also covers any Kind value not listed.
      break;
  }
  return "no node available";
}

bool IsRefusal(std::string_view cause) {
  // A prefix match, so a 403 cause carrying its "(needs read on ...)" suffix still counts as a
  // refusal.
  return cause.rfind("answered 401", 0) == 0 || cause.rfind("answered 403", 0) == 0;
}

std::optional<ExistsResult> DocumentPath(std::string_view indexName, std::string_view documentID,
                                         std::string& path) {
  using Kind = ExistsResult::Kind;
  if (indexName.empty())
    return ExistsResult{Kind::CouldNotCheck, "index name is missing", "no index name"};
  if (documentID.empty())
    return ExistsResult{Kind::CouldNotCheck, "document id is missing", "no id"};
  // Each segment is percent-encoded on its own: an id "a/b" becomes "a%2Fb", so it cannot add a
  // path segment.
  path.assign("/");
  path += EncodePathSegment(indexName);
  path += "/_doc/";
  path += EncodePathSegment(documentID);
  return std::nullopt;
}

ExistsResult ExistsFrom(const HttpOutcome& out, std::string_view index) {
  using Kind = ExistsResult::Kind;
  // Other failures become one more CouldNotCheck; running out of memory ends the whole stage
  // instead.
  if (out.What == HttpOutcome::Kind::OutOfMemory) throw std::bad_alloc();
  if (out.What != HttpOutcome::Kind::Answered)
    return {Kind::CouldNotCheck, out.Error, CauseOf(out, index)};
  if (out.Status == 200) return {Kind::Present, "", ""};
  if (out.Status == 404) return {Kind::Absent, "", ""};
  return {Kind::CouldNotCheck, "unexpected status " + std::to_string(out.Status),
          CauseOf(out, index)};
}

std::optional<ExistsResult> documentExists(EsClient& client, EsConnection& conn,
                                           std::string_view indexName, std::string_view documentID,
                                           std::string& path) {
  if (auto refused = DocumentPath(indexName, documentID, path)) return refused;
  // BeginHead returns an outcome only when the request could not be readied (no usable node, no
  // handle, no memory). It is read like any answer, so an out-of-memory outcome throws here too.
  if (auto none = client.BeginHead(conn, path)) return ExistsFrom(*none, indexName);
  return std::nullopt;
}

}  // namespace escheck
