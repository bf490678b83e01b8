#include "timed_tasks/escheck/id_find.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "timed_tasks/escheck/cli.h"
#include "timed_tasks/escheck/es_client.h"
#include "timed_tasks/escheck/reindex.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"

namespace escheck {
namespace {

using toolbelt::Document;
using toolbelt::Field;
using toolbelt::Log;
namespace mgo = toolbelt::mongodb;

std::string hexSecondId(std::int64_t t) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%" PRIx64, static_cast<std::uint64_t>(t));
  return std::string(buf) + "0000000000000000";
}

// Gives the session back however the run ends.
class SessionGuard {
 public:
  SessionGuard(mgo::MongodbSim& m, mgo::MgoSess& s) : m_(m), s_(s) {}
  ~SessionGuard() { mgo::DestoryMongoConn(m_, s_); }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

 private:
  mgo::MongodbSim& m_;
  mgo::MgoSess& s_;
};

Document dayFilter(const DayWindow& w) {
  return Document{{"_id", Document{{"$gte", mgo::StringTOBsonId(w.StartID)},
                                   {"$lt", mgo::StringTOBsonId(w.EndID)}}}};
}

Document projection() {
  Document fields;
  for (const char* f : {"extracttype", "sensitive", "dataging", "site", "infoformat", "comeintime",
                        "pici", "publishtime", "competehref", "attach_text"}) {
    fields.emplace(f, std::int32_t{1});
  }
  return fields;
}

}  // namespace

DayWindow WindowBetween(std::int64_t start, std::int64_t end) {
  return DayWindow{start, end, hexSecondId(start), hexSecondId(end)};
}

DayWindow YesterdayWindow() {
  return WindowBetween(toolbelt::GetDayStartSecond(-1), toolbelt::GetDayStartSecond(0));
}

int FailedRule(const Document& doc) {
  if (toolbelt::IntAll(Field(doc, "extracttype")) == -1) return 1;
  if (toolbelt::ObjToStringView(Field(doc, "sensitive")) == "测试") return 2;
  if (toolbelt::IntAll(Field(doc, "dataging")) == 1) return 3;
  if (toolbelt::Float64All(Field(doc, "infoformat")) == 3) return 4;
  return 0;
}

void PrepareDaySession(mgo::MgoSess& sess, const std::string& db, const DayWindow& window) {
  sess.DB(db).C(COLLECTION_NAME).Find(dayFilter(window)).Select(projection());
}

ScanResult ScanDay(mgo::MgoIter& query, CheckPool& checks) {
  ScanResult result;
  Document tmp;
  while (mgo::Next(query, tmp)) {
    if (result.Count % PROGRESS_EVERY == 0) Log("current:", result.Count, checks.MissingCount());
    if (FailedRule(tmp) == 0) {
      checks.Submit(std::move(tmp));
      tmp = Document();
    }
    ++result.Count;
  }
  result.Failure = query.Failure();
  return result;
}

int findIDHWY(const Settings& settings) {
  SetUpEndpoint();

  mgo::MongodbSim Mgo;
  Mgo.MongodbAddr = settings.MongodbAddr;
  Mgo.DbName = settings.DbName;
  Mgo.Size = POOL_SIZE;
  Mgo.Direct = true;
  Mgo.UserName = settings.UserName;
  Mgo.Password = settings.Password;
  mgo::InitPool(Mgo);

  const DayWindow window = YesterdayWindow();

  auto es = EsClient::Create(settings.EsURL, settings.EsUserName, settings.EsPassword);
  if (!es) {
    Log("创建 Elasticsearch 客户端失败：" + es.Err().Message);
    return EXIT_RUN_FAILED;
  }
  EsClient& client = **es;

  mgo::MgoSess sess = mgo::GetMgoConn(Mgo);
  SessionGuard giveBack(Mgo, sess);
  PrepareDaySession(sess, Mgo.DbName, window);

  ScanResult scan;
  std::vector<std::string> ids;
  {
    CheckPool checks(CHECK_SLOTS,
                     [&client] { return std::make_unique<EsChecker>(client, INDEX_NAME); });
    if (Mgo.C) {
      mgo::MgoIter query = mgo::Iter(sess);
      scan = ScanDay(query, checks);
    } else {
      scan.Failure = toolbelt::Error{"no store client"};
    }
    ids = checks.Finish();
  }

  const std::size_t dropped = Dispatch(ids, REQUEST_PAUSE);

  if (scan.Failure) {
    Log("day not fully read:", scan.Failure->Message, "(documents read:", scan.Count, ")");
  }
  if (dropped > 0) Log("re-index requests dropped:", dropped, "of", ids.size());
  Log("over", ids.size());
  return scan.Failure || dropped > 0 ? EXIT_RUN_FAILED : EXIT_RUN_OK;
}

}  // namespace escheck
