/*
 * Identifies the search engine from GET / and supplies the engine-specific paths, bodies and sort
 * for paging through a point in time. DetectEngine requires a 200 and passes the body to
 * ParseEngine. ParseEngine needs a string version.number, takes the distribution "opensearch" as
 * OpenSearch and anything else as Elasticsearch, and refuses an unreadable version or one below
 * Elasticsearch 7.12 or OpenSearch 2.4. Each SearchEngine method branches on What alone, so a
 * detected value can be copied and used on any thread.
 */
#include "timed_tasks/escheck/search_node/search_engine.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "timed_tasks/escheck/search_node/node_answer.h"
#include "toolbelt/text_escape.h"

namespace escheck {
namespace {

// The version's major and minor numbers; false when it does not start so.
bool majorMinor(const std::string& v, int& major, int& minor) {
  // "8.19.4" gives 8 and 19; "8" alone or text before the digits gives fewer than two numbers and
  // so false.
  return std::sscanf(v.c_str(), "%d.%d", &major, &minor) == 2;
}

}  // namespace

// With a keep-alive of 60 seconds this gives "60s".
std::string KeepAliveText() { return std::to_string(POINT_IN_TIME_KEEP_ALIVE.count()) + "s"; }

std::string SearchEngine::Name() const {
  // The version is appended as the node sent it; ParseEngine escapes the whole name before it goes
  // into an error.
  return std::string(What == Kind::OpenSearch ? "OpenSearch " : "Elasticsearch ") + Version;
}

std::string SearchEngine::OpenPointInTimePath(const std::string& index) const {
  // The index is encoded as one path segment, so characters in its name cannot change the path.
  const std::string at = "/" + EncodePathSegment(index);
  if (What == Kind::OpenSearch) {
    // A point in time that some shards could not join would list part of
    // the index as if it were all of it.
    return at + "/_search/point_in_time?keep_alive=" + KeepAliveText() +
           "&allow_partial_pit_creation=false";
  }
  return at + "/_pit?keep_alive=" + KeepAliveText();
}

const char* SearchEngine::PointInTimeMember() const {
  return What == Kind::OpenSearch ? "pit_id" : "id";
}

std::string SearchEngine::ClosePointInTimePath() const {
  return What == Kind::OpenSearch ? "/_search/point_in_time" : "/_pit";
}

std::string SearchEngine::ClosePointInTimeBody(const std::string& id) const {
  // Elasticsearch takes one id, {"id":"ID"}, and OpenSearch a list of ids, {"pit_id":["ID"]};
  // AppendJsonString writes the id quoted and escaped.
  std::string body = What == Kind::OpenSearch ? "{\"pit_id\":[" : "{\"id\":";
  toolbelt::AppendJsonString(body, id);
  body += What == Kind::OpenSearch ? "]}" : "}";
  return body;
}

const char* SearchEngine::PageSort() const {
  return What == Kind::OpenSearch ? "_doc" : "_shard_doc";
}

// Slicing depends only on the engine, whatever OpenSearch version runs.
bool SearchEngine::SlicePerShard() const { return What == Kind::OpenSearch; }

toolbelt::Result<SearchEngine> ParseEngine(const std::string& body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  const nlohmann::json* version = nullptr;
  // A pointer into j avoids copying the version object.
  if (j.is_object() && j.contains("version") && j["version"].is_object()) version = &j["version"];
  if (!version || !version->contains("number") || !(*version)["number"].is_string()) {
    return toolbelt::Error{
        "the search node did not say which engine it runs (GET / has no version)"};
  }
  SearchEngine e;
  e.Version = (*version)["number"].get<std::string>();
  // A missing or non-string distribution counts as Elasticsearch.
  const bool openSearch = version->contains("distribution") &&
                          (*version)["distribution"].is_string() &&
                          (*version)["distribution"].get<std::string>() == "opensearch";
  e.What = openSearch ? SearchEngine::Kind::OpenSearch : SearchEngine::Kind::Elasticsearch;
  int major = 0, minor = 0;
  const bool known = majorMinor(e.Version, major, minor);
  // OpenSearch "2.3.0" is too old and "2.4.1" is accepted; Elasticsearch "7.11.2" is too old,
  // while "7.12.0" and "8.0.0" are accepted.
  const bool tooOld = openSearch ? (major < 2 || (major == 2 && minor < 4))
                                 : (major < 7 || (major == 7 && minor < 12));
  // A version that does not read as two numbers gets the same refusal as one that is too old.
  if (!known || tooOld) {
    return toolbelt::Error{"the search node runs " + toolbelt::EscapeForLog(e.Name()) +
                           ", which cannot list an index through a point in time (Elasticsearch "
                           "7.12 or OpenSearch 2.4 is needed)"};
  }
  return e;
}

toolbelt::Result<SearchEngine> DetectEngine(EsClient& client, EsConnection& conn) {
  std::string response;
  const HttpOutcome out = client.Send(conn, "GET", "", "", response, SMALL_ANSWER_BYTES);
  // Only 200 counts here, not every 2xx; any other outcome is reported with AnswerCause.
  if (out.What != HttpOutcome::Kind::Answered || out.Status != 200) {
    return toolbelt::Error{"the search node did not say which engine it runs: " +
                           AnswerCause(out, response)};
  }
  return ParseEngine(response);
}

}  // namespace escheck
