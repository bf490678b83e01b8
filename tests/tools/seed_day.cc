// Seeds a day of bidding documents into the store, for the demo and the
// benchmarks: some already indexed in the search node, some failing the
// field rules, the rest waiting to be found missing.
//
// Usage: seed_day --docs N [--indexed-every K] [--rejected-every R]
//                 [--day-offset D] [--salt S] [--append] [--copies]
//                 [--time-field NAME] [--extra-indexed E]
// Documents get ids created during the local day D days from today (default
// -1, yesterday). Every R-th document fails one of the four rules in turn;
// of the others every K-th is indexed: as a small stand-in, or with
// --copies as a copy of the stored document's fields (for content checks).
// With --time-field each indexed document also carries its creation second
// in that field (mapped as a long), and E more documents of the day that
// the store does not hold are indexed. Settings come from the job's
// ESCHECK_* variables.

#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/ids.h"
#include "tests/support/search_writer.h"
#include "tests/support/store_client.h"
#include "tests/tools/peer_config.h"
#include "toolbelt/common.h"
#include "toolbelt/mongodb/bson_codec.h"
#include "toolbelt/mongodb/bson_handles.h"
#include "toolbelt/mongodb/mongodb.h"

// Vectors of bson_t pointers drop the type's alignment attribute, which the
// pointers never need.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

using escheck::tools::Env;
using toolbelt::Document;
namespace mgo = toolbelt::mongodb;

long argOr(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

bool flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == name) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const long docs = argOr(argc, argv, "--docs", 20);
  const long indexedEvery = argOr(argc, argv, "--indexed-every", 3);
  const long rejectedEvery = argOr(argc, argv, "--rejected-every", 5);
  const long dayOffset = argOr(argc, argv, "--day-offset", -1);
  const auto salt = static_cast<std::uint32_t>(argOr(argc, argv, "--salt", std::time(nullptr)));
  const long extraIndexed = argOr(argc, argv, "--extra-indexed", 0);
  std::string timeField;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--time-field") timeField = argv[i + 1];
  }

  mgo::ClientPtr client = escheck::testing::DirectClient(
      Env("ESCHECK_MONGODB_ADDR"), Env("ESCHECK_USER_NAME"), Env("ESCHECK_PASSWORD"));
  if (!client) {
    std::fprintf(stderr, "seed_day: bad ESCHECK_MONGODB_ADDR\n");
    return 2;
  }
  const std::string db = Env("ESCHECK_DB_NAME", "tnd");
  mgo::CollectionPtr coll(mongoc_client_get_collection(client.get(), db.c_str(), "bidding"));
  bson_error_t error;
  if (!flag(argc, argv, "--append")) {
    mongoc_collection_drop(coll.get(), &error);
    // The collection is there even with no document, as a store's is.
    mongoc_database_t* d = mongoc_client_get_database(client.get(), db.c_str());
    if (mongoc_collection_t* made =
            mongoc_database_create_collection(d, "bidding", nullptr, &error)) {
      mongoc_collection_destroy(made);
    }
    mongoc_database_destroy(d);
  }

  escheck::testing::SearchWriter writer(Env("ESCHECK_ES_URL"), Env("ESCHECK_ES_USER_NAME"),
                                        Env("ESCHECK_ES_PASSWORD"), Env("ESCHECK_ES_CA_FILE"));
  writer.CreateIndex("bidding");  // already there is fine
  if (!timeField.empty()) {
    std::string mapping = "{\"properties\":{";
    escheck::AppendJsonString(mapping, timeField);
    mapping += ":{\"type\":\"long\"}}}";
    if (long st = writer.Send("PUT", "/bidding/_mapping", mapping); st != 200) {
      std::fprintf(stderr, "seed_day: mapping the time field failed with status %ld\n", st);
      return 1;
    }
  }

  const std::int64_t start = toolbelt::GetDayStartSecond(static_cast<int>(dayOffset));
  const std::int64_t end = toolbelt::GetDayStartSecond(static_cast<int>(dayOffset) + 1);
  long indexed = 0, rejected = 0;
  std::vector<bson_t*> batch;
  auto flush = [&] {
    if (batch.empty()) return true;
    bool ok = mongoc_collection_insert_many(coll.get(), const_cast<const bson_t**>(batch.data()),
                                            batch.size(), nullptr, nullptr, &error);
    for (bson_t* b : batch) bson_destroy(b);
    batch.clear();
    if (!ok) std::fprintf(stderr, "seed_day: insert failed: %s\n", error.message);
    return ok;
  };
  const bool copies = flag(argc, argv, "--copies");
  std::vector<std::pair<std::string, std::string>> toIndex;
  // The time field, when asked for, in a document's source.
  auto withTime = [&](std::string source, std::int64_t t) {
    if (timeField.empty()) return source;
    source.pop_back();  // the closing brace
    source += ",";
    escheck::AppendJsonString(source, timeField);
    return source + ":" + std::to_string(t) + "}";
  };
  auto flushIndex = [&] {
    if (toIndex.empty()) return true;
    long st = writer.Bulk("bidding", toIndex);
    toIndex.clear();
    if (st != 200) std::fprintf(stderr, "seed_day: indexing failed with status %ld\n", st);
    return st == 200;
  };
  for (long i = 0; i < docs; ++i) {
    std::int64_t t = start + (end - start) * i / (docs > 0 ? docs : 1);
    toolbelt::ObjectId id = escheck::testing::IdAt(t, salt + static_cast<std::uint32_t>(i));
    Document d{{"_id", id},
               {"site", "example-site"},
               {"title", "bidding notice " + std::to_string(i)},
               {"comeintime", std::int64_t{t}},
               {"extracttype", std::int32_t{1}}};
    if (rejectedEvery > 0 && i % rejectedEvery == rejectedEvery - 1) {
      switch ((i / rejectedEvery) % 4) {
        case 0:
          d["extracttype"] = std::int32_t{-1};
          break;
        case 1:
          d["sensitive"] = "测试";
          break;
        case 2:
          d["dataging"] = std::int32_t{1};
          break;
        default:
          d["infoformat"] = std::int32_t{3};
          break;
      }
      ++rejected;
    } else if (indexedEvery > 0 && i % indexedEvery == 0) {
      std::string source = R"({"seeded":true})";
      if (copies) {
        source = "{\"site\":";
        escheck::AppendJsonString(source, toolbelt::ObjToStringView(d["site"]));
        source += ",\"title\":";
        escheck::AppendJsonString(source, toolbelt::ObjToStringView(d["title"]));
        source += ",\"comeintime\":" + std::to_string(t) + ",\"extracttype\":1}";
      }
      toIndex.emplace_back(mgo::ObjectIdHex(id), withTime(std::move(source), t));
      ++indexed;
    }
    bson_t* b = bson_new();
    mgo::AppendDocument(b, d);
    batch.push_back(b);
    if (batch.size() == 1000 && !flush()) return 1;
    if (toIndex.size() == 1000 && !flushIndex()) return 1;
  }
  // Index documents of the day that the store does not hold.
  for (long i = 0; i < extraIndexed && !timeField.empty(); ++i) {
    const std::int64_t t = start + (end - start) * i / extraIndexed;
    toIndex.emplace_back(mgo::ObjectIdHex(escheck::testing::IdAt(
                             t, salt + static_cast<std::uint32_t>(docs + i) + 0x40000000u)),
                         withTime(R"({"seeded":true})", t));
    if (toIndex.size() == 1000 && !flushIndex()) return 1;
  }
  if (!flush() || !flushIndex()) return 1;
  writer.Refresh("bidding");
  std::printf(
      "seeded %ld documents into %s.bidding: %ld already indexed, %ld failing the rules, "
      "%ld to be found missing\n",
      docs, db.c_str(), indexed, rejected, docs - indexed - rejected);
  return 0;
}
