// The store's own rate for the job's scan: the same query (yesterday's _id
// range, the job's projection) in batches of the same size, read with the
// driver alone and nothing done with the documents, so that the job's scan
// rate can be quoted as a share of it. The connection and its
// authentication come first and are not timed, as the job's rates leave out
// its start-up.
//
// Usage: raw_cursor; settings from the job's ESCHECK_* variables. Prints
// "DOCUMENTS SECONDS".

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdio>

#include "tests/support/store_client.h"
#include "tests/tools/peer_config.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "toolbelt/mongodb/bson_codec.h"
#include "toolbelt/mongodb/bson_handles.h"

namespace mgo = toolbelt::mongodb;

int main() {
  using escheck::tools::Env;
  mgo::ClientPtr client = escheck::testing::DirectClient(
      Env("ESCHECK_MONGODB_ADDR"), Env("ESCHECK_USER_NAME"), Env("ESCHECK_PASSWORD"));
  if (!client) return 2;
  const escheck::DayWindow w = escheck::YesterdayWindow();
  mgo::CollectionPtr coll(
      mongoc_client_get_collection(client.get(), Env("ESCHECK_DB_NAME", "tnd").c_str(), "bidding"));
  mgo::StackBson filter, opts;
  mgo::AppendDocument(filter.Get(),
                      {{"_id", toolbelt::Document{{"$gte", mgo::StringTOBsonId(w.StartID)},
                                                  {"$lt", mgo::StringTOBsonId(w.EndID)}}}});
  bson_append_int32(opts.Get(), "batchSize", -1, mgo::BATCH_SIZE);
  bson_t proj;
  bson_append_document_begin(opts.Get(), "projection", -1, &proj);
  for (const char* f : {"extracttype", "sensitive", "dataging", "site", "infoformat", "comeintime",
                        "pici", "publishtime", "competehref", "attach_text"}) {
    bson_append_int32(&proj, f, -1, 1);
  }
  bson_append_document_end(opts.Get(), &proj);
  mgo::StackBson ping, reply;
  bson_append_int32(ping.Get(), "ping", -1, 1);
  bson_error_t error;
  if (!mongoc_client_command_simple(client.get(), "admin", ping.Get(), nullptr, reply.Get(),
                                    &error)) {
    std::fprintf(stderr, "raw_cursor: %s\n", error.message);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  mgo::CursorPtr cursor(
      mongoc_collection_find_with_opts(coll.get(), filter.Get(), opts.Get(), nullptr));
  const bson_t* doc = nullptr;
  long n = 0;
  while (mongoc_cursor_next(cursor.get(), &doc)) ++n;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    std::fprintf(stderr, "raw_cursor: %s\n", error.message);
    return 1;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld %.3f\n", n, secs);
  return 0;
}
