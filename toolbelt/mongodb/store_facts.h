// What the store is and what a collection's indexes are: what a set-up
// check asks of the store beyond the queries of a run.
//
// Thread contract: as the pool's other users, from any thread.
#pragma once

#include <string>

#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/result.h"

namespace toolbelt::mongodb {

// The server the pool reaches: MongoDB, or FerretDB speaking its protocol,
// and its version, from buildInfo.
struct ServerKind {
  bool FerretDB = false;
  std::string Version;
  // "MongoDB 7.0.14", "FerretDB 1.24.2".
  std::string Name() const { return (FerretDB ? "FerretDB " : "MongoDB ") + Version; }
};
Result<ServerKind> AskServerKind(MongodbSim& m);

// HasIndexLeadingWith: whether one of coll's indexes starts with field,
// which a query on field walks; an error when the store could not say.
Result<bool> HasIndexLeadingWith(MongodbSim& m, const std::string& db, const std::string& coll,
                                 const std::string& field);

}  // namespace toolbelt::mongodb
