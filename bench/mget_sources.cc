// What the node spends per document on the forms of a batched lookup:
// sources off (the plain check), the whole source, the compared fields'
// sources only (the content check, _source_includes), the whole source with
// the answer cut to the compared fields (filter_path), and both. The forms
// take turns, ROUNDS rounds, on one connection, 100 ids a request, so that
// each round compares them under the same conditions; the node's CPU is read
// from /proc/NODE_PID/stat around each turn. Each content form's answers are
// also read as the check reads them, and said to give the content check's
// answer or not.
//
// Usage: mget_sources URL IDS_FILE NODE_PID FIELDS [ROUNDS]; FIELDS as
// CompareFields ("title,comeintime"); credentials from ESCHECK_ES_USER_NAME /
// ESCHECK_ES_PASSWORD, CA from ESCHECK_ES_CA_FILE. Prints, for each form, its
// node CPU microseconds per document by round.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_client.h"
#include "timed_tasks/escheck/checks/mget_pool.h"

namespace {

// User and system CPU of a process, in clock ticks.
long cpuTicks(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string all;
  std::getline(in, all);
  // The fields after the command name, which may hold spaces: utime is the
  // 12th of them, stime the 13th.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 1; rest >> field; ++i) {
    if (i == 12) utime = std::stol(field);
    if (i == 13) stime = std::stol(field);
  }
  return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: mget_sources URL IDS_FILE NODE_PID FIELDS [ROUNDS]\n");
    return 2;
  }
  std::vector<std::string> ids;
  std::ifstream in(argv[2]);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) ids.push_back(l);
  }
  const std::string pid = argv[3];
  std::vector<std::string> fields;
  std::istringstream names(argv[4]);
  for (std::string f; std::getline(names, f, ',');) fields.push_back(f);
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
  auto client = escheck::tools::SearchClientFromEnv(argv[1]);
  if (!client) {
    std::fprintf(stderr, "mget_sources: %s\n", client.Err().Message.c_str());
    return 1;
  }
  const std::string index = "/bidding/_mget?";
  std::string filterPath = "filter_path=docs._id,docs.found,docs.error";
  for (const auto& f : fields) filterPath += ",docs._source." + escheck::EncodePathSegment(f);
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"sources off", escheck::MgetPath("bidding", {})},
      {"whole sources", index + "_source=true"},
      {"compared fields only", escheck::MgetSourcePath("bidding", fields)},
      {"whole sources, filter_path", escheck::MgetPath("bidding", fields)},
      {"compared fields, filter_path",
       escheck::MgetSourcePath("bidding", fields) + "&" + filterPath},
  };
  // The content check's answer, by field: the form whose answer each other
  // is held against.
  constexpr std::size_t CONTENT = 2;
  escheck::EsConnection conn;
  const long tick = ::sysconf(_SC_CLK_TCK);
  // One turn of a form: node CPU microseconds per document; with answers,
  // the answers too, read as the content check reads them.
  auto turn = [&](const std::string& path, std::vector<escheck::MgetAnswer>* answers = nullptr) {
    const long before = cpuTicks(pid);
    std::size_t docs = 0;
    std::string answer;
    std::vector<std::string> bodies;
    for (std::size_t at = 0; at < ids.size(); at += 100) {
      std::vector<std::string> batch(
          ids.begin() + static_cast<long>(at),
          ids.begin() + static_cast<long>(std::min(at + 100, ids.size())));
      const auto out = (*client)->PostJson(conn, path, escheck::MgetBody(batch), answer, 64 << 20);
      if (out.What != escheck::HttpOutcome::Kind::Answered || out.Status != 200) {
        std::fprintf(stderr, "mget_sources: a lookup failed (%ld %s)\n", out.Status,
                     out.Error.c_str());
        std::exit(1);
      }
      docs += batch.size();
      if (answers) bodies.push_back(answer);
    }
    const double perDoc = static_cast<double>(cpuTicks(pid) - before) * 1e6 /
                          static_cast<double>(tick) / static_cast<double>(docs);
    for (std::size_t b = 0; answers && b < bodies.size(); ++b) {
      const std::size_t at = b * 100;
      std::vector<std::string> batch(
          ids.begin() + static_cast<long>(at),
          ids.begin() + static_cast<long>(std::min(at + 100, ids.size())));
      answers->push_back(escheck::ReadMgetAnswer(bodies[b], batch, fields));
    }
    return perDoc;
  };
  // Whether a form's answers are the content check's, document by document.
  std::vector<escheck::MgetAnswer> content;
  turn(forms[CONTENT].second, &content);
  auto same = [&](const std::vector<escheck::MgetAnswer>& got) {
    for (std::size_t b = 0; b < content.size(); ++b) {
      if (got[b].Kinds != content[b].Kinds || got[b].Values != content[b].Values) return false;
    }
    return true;
  };
  // The node compiles each path on first use, and its figures settle by the
  // third turn.
  for (int warm = 0; warm < 3; ++warm) {
    for (const auto& f : forms) turn(f.second);
  }
  std::vector<std::vector<double>> byRound(forms.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < forms.size(); ++i) {
      // Which goes first turns round by round.
      const std::size_t k = (i + static_cast<std::size_t>(r)) % forms.size();
      byRound[k].push_back(turn(forms[k].second));
    }
  }
  for (std::size_t i = 0; i < forms.size(); ++i) {
    std::printf("%s:", forms[i].first);
    for (double v : byRound[i]) std::printf(" %.1f", v);
    if (i > 1 && i != CONTENT) {
      std::vector<escheck::MgetAnswer> got;
      turn(forms[i].second, &got);
      std::printf(" (%s)", same(got) ? "the content check's answer" : "another answer");
    }
    std::printf("\n");
  }
  return 0;
}
