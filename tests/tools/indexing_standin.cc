// A stand-in for the indexing service, for tests and the demo only.
//
// It listens on 127.0.0.1:17833 (or --listen HOST:PORT), and for each
// re-index request (act 4, JSON {"infoid": ID, "stype": "index_by_id"}) reads
// the document from the store, indexes it into the search node's "bidding"
// index and answers the sender with act 0 and "ok". With --record FILE it
// appends every datagram it receives, as "<bytes> <act> <payload length
// field> <payload>" on one line, for tests to read.
//
// Settings come from the job's own variables: ESCHECK_MONGODB_ADDR,
// ESCHECK_DB_NAME, ESCHECK_USER_NAME, ESCHECK_PASSWORD, ESCHECK_ES_URL,
// ESCHECK_ES_USER_NAME, ESCHECK_ES_PASSWORD.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/search_writer.h"
#include "tests/tools/peer_config.h"
#include "timed_tasks/escheck/requests/json_payload.h"
#include "toolbelt/log.h"
#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/udp/protocol.h"
#include "toolbelt/udp/udp.h"

namespace {

using escheck::tools::Env;
namespace mgo = toolbelt::mongodb;
namespace udp = toolbelt::udp;

std::mutex workMu;  // one request at a time: guards the store session and the writer

std::string toJson(const toolbelt::Document& d) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : d) {
    if (k == "_id") continue;
    if (const auto* s = v.As<std::string>()) {
      j[k] = *s;
    } else if (const auto* i = v.As<std::int32_t>()) {
      j[k] = *i;
    } else if (const auto* l = v.As<std::int64_t>()) {
      j[k] = *l;
    } else if (const auto* f = v.As<double>()) {
      j[k] = *f;
    }
  }
  j["indexed_by"] = "indexing-standin";
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:17833";
  std::string record;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--listen") listen = argv[i + 1];
    if (a == "--record") record = argv[i + 1];
  }
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test or script that started it

  mgo::MongodbSim store;
  store.MongodbAddr = Env("ESCHECK_MONGODB_ADDR");
  store.DbName = Env("ESCHECK_DB_NAME", "tnd");
  store.UserName = Env("ESCHECK_USER_NAME");
  store.Password = Env("ESCHECK_PASSWORD");
  store.Size = 2;
  store.Direct = true;
  mgo::InitPool(store);
  escheck::testing::SearchWriter writer(Env("ESCHECK_ES_URL"), Env("ESCHECK_ES_USER_NAME"),
                                        Env("ESCHECK_ES_PASSWORD"), Env("ESCHECK_ES_CA_FILE"));

  static udp::UdpClient endpoint;
  endpoint.Local = listen;
  endpoint.BufSize = 1024;
  toolbelt::Status listening = udp::Listen(
      endpoint, [&](std::uint8_t act, std::span<const std::uint8_t> data, const sockaddr_in& ra) {
        std::lock_guard<std::mutex> hold(workMu);
        if (!record.empty()) {
          std::ofstream out(record, std::ios::app);
          out << endpoint.BufSize << ' ' << static_cast<int>(act) << ' ' << data.size() << ' '
              << std::string(data.begin(), data.end()) << '\n';
        }
        if (act != udp::OP_TYPE_DATA) return;
        nlohmann::json req = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
        if (!req.is_object() || !req.contains("infoid") || !req["infoid"].is_string()) {
          toolbelt::Log(
              "standin: bad request",
              escheck::EncodeJsonObject({{"raw", std::string(data.begin(), data.end())}}));
          return;
        }
        const std::string id = req["infoid"];
        toolbelt::Document doc;
        bool found = false;
        if (store.C) {
          mgo::MgoSess s = mgo::GetMgoConn(store);
          toolbelt::Value key = id;
          if (id.size() == 24) key = mgo::StringTOBsonId(id);
          s.DB(store.DbName).C("bidding").Find(toolbelt::Document{{"_id", key}});
          mgo::MgoIter it = mgo::Iter(s);
          found = mgo::Next(it, doc);
        }
        long status = found ? writer.Put("bidding", id, toJson(doc)) : 0;
        std::string answer = found && (status == 200 || status == 201) ? "ok" : "not indexed";
        toolbelt::Print("standin: request for", id.empty() ? "(empty id)" : id, "->", answer);
        toolbelt::Status st = udp::WriteUdp(endpoint, answer, udp::OP_NOOP, ra);
        (void)st;
      });
  if (!listening) {
    toolbelt::Log("standin:", listening.Err().Message);
    return 1;
  }
  toolbelt::Print("standin: listening on", listen);
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
