// SearchEngine: which engine the search node runs, and the one place where
// the job's requests differ between Elasticsearch and OpenSearch. Both
// page through a point in time with search_after; they differ in how one
// is opened and closed, and in the sort that lists each document once:
//
//   Elasticsearch (7.12 on): POST /INDEX/_pit answers "id"; DELETE /_pit
//     {"id": ...}; sorted on "_shard_doc", unique across shards.
//   OpenSearch (2.4 on): POST /INDEX/_search/point_in_time answers
//     "pit_id"; DELETE /_search/point_in_time {"pit_id": [...]}. Before 3.3
//     it has no "_shard_doc": "_doc" is unique within one shard only, so an
//     index of several shards is listed one slice per shard.
//
// Thread contract: a plain value once detected; DetectEngine has EsClient's.
#pragma once

#include <chrono>
#include <string>

#include "timed_tasks/escheck/search_node/es_client.h"
#include "toolbelt/result.h"

namespace escheck {

// How long a point in time is kept between two pages of a listing.
inline constexpr std::chrono::seconds POINT_IN_TIME_KEEP_ALIVE{60};
// The same as the engines write a time: "60s".
std::string KeepAliveText();

struct SearchEngine {
  enum class Kind { Elasticsearch, OpenSearch };
  Kind What = Kind::Elasticsearch;
  std::string Version;  // as the node gives it: "8.19.4", "2.19.6"

  // "Elasticsearch 8.19.4", "OpenSearch 2.19.6".
  std::string Name() const;

  // Opening a point in time on index: the path of the POST, and the member
  // of its answer that holds the point in time's id.
  std::string OpenPointInTimePath(const std::string& index) const;
  const char* PointInTimeMember() const;
  // Closing one: the path of the DELETE and its body.
  std::string ClosePointInTimePath() const;
  std::string ClosePointInTimeBody(const std::string& id) const;
  // The sort that pages through a point in time, one document at a time.
  const char* PageSort() const;
  // Whether a point in time over several shards is to be listed one slice
  // per shard, PageSort being unique within a shard only.
  bool SlicePerShard() const;
};

// ParseEngine reads the node's answer to GET / (its name, version and
// distribution); an error for an answer that is neither engine's or for a
// version that has no point in time with a unique sort.
toolbelt::Result<SearchEngine> ParseEngine(const std::string& body);

// DetectEngine asks the node (GET /) which engine it runs.
toolbelt::Result<SearchEngine> DetectEngine(EsClient& client, EsConnection& conn);

}  // namespace escheck
