/*
 * Asks the search node with one HEAD request whether a document is indexed, and turns the exchange
 * into an ExistsResult.
 */
#include "timed_tasks/escheck/document_exists.h"

namespace escheck {

ExistsResult documentExists(EsClient& client, EsConnection& conn, std::string_view indexName,
                            std::string_view documentID) {
  using Kind = ExistsResult::Kind;
  // An empty argument is refused here, before any request is sent.
  if (indexName.empty()) return {Kind::CouldNotCheck, "index name is missing"};
  if (documentID.empty()) return {Kind::CouldNotCheck, "document id is missing"};
  std::string path = "/";
  path += EncodePathSegment(indexName);
  path += "/_doc/";
  path += EncodePathSegment(documentID);
  HttpOutcome out = client.Head(conn, path);
  // Without an answer there is no status to read, so the transport error is returned as it is.
  if (out.What != HttpOutcome::Kind::Answered) return {Kind::CouldNotCheck, out.Error};
  if (out.Status == 200) return {Kind::Present, ""};
  if (out.Status == 404) return {Kind::Absent, ""};
  // Any other status, such as 503, gives CouldNotCheck with "unexpected status 503".
  return {Kind::CouldNotCheck, "unexpected status " + std::to_string(out.Status)};
}

}  // namespace escheck
