// IndexTarget: what the index name the job is given stands for on the node,
// learnt once at the start of a run. It is one index, or an alias over
// indices; single-document requests (a HEAD, an _mget entry, a delete) on an
// alias over more than one index fail, so the job then names each index
// behind it itself, and lists each one on its own (on OpenSearch a listing
// over several indices would skip documents). A data stream, or a name
// that resolves to nothing, is not a target the job can check.
//
// Thread contract: a plain value once resolved; ResolveIndexTarget has
// EsClient's (one EsConnection per thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "timed_tasks/escheck/search_node/es_client.h"
#include "toolbelt/result.h"

namespace escheck {

struct IndexTarget {
  std::string Name;  // as given
  bool Alias = false;
  // The concrete indices, the one writes go to first (when the alias has
  // one), then by name. One, the name itself, for an index.
  std::vector<std::string> Indices;
  bool HasWriteIndex = false;
  // The alias filters what it shows, or routes what goes through it: its
  // documents are those it shows, which naming its index would not apply.
  // Only an alias over one index can be such (ResolveIndexTarget refuses
  // the rest), and it is then listed through its own name.
  bool Filtered = false;

  bool Several() const { return Indices.size() > 1; }
  // The name the listing of indices[i] goes through: the index, or the
  // alias that filters it.
  const std::string& ListName(std::size_t i) const { return Filtered ? Name : Indices[i]; }
  // "the alias bidding over bidding-2 and bidding-1 (writes go to
  // bidding-2)", for the log.
  std::string Describe() const;
};

// ParseResolvedIndex reads the answers to GET /_resolve/index/NAME and, for
// an alias, GET /_alias/NAME (empty otherwise). nullopt when the name
// resolves to nothing; an error for a data stream, an alias that filters or
// routes over several indices, or an answer it cannot read.
toolbelt::Result<std::optional<IndexTarget>> ParseResolvedIndex(const std::string& name,
                                                                const std::string& resolved,
                                                                const std::string& aliases);

// What the node said of the name.
struct ResolvedIndex {
  enum class Kind {
    Found,     // Target holds it
    Nothing,   // the name resolves to no index
    Unusable,  // it resolves to what the job cannot check (Why says what)
    Unknown,   // the node could not say (Why has its reason)
  };
  Kind What = Kind::Unknown;
  IndexTarget Target;
  std::string Why;
};

// ResolveIndexTarget asks the node what name stands for.
ResolvedIndex ResolveIndexTarget(EsClient& client, EsConnection& conn, const std::string& name);

}  // namespace escheck
