// The search node's own ceiling for the job's existence requests: HEAD
// /bidding/_doc/{id} over N keep-alive connections (one thread each), walking
// a list of ids for a fixed time, with nothing else to do. (wrk cannot serve
// here: it waits for the body a HEAD answer announces but never sends.)
//
// Usage: head_ceiling URL IDS_FILE [CONNECTIONS] [SECONDS]; credentials from
// ESCHECK_ES_USER_NAME / ESCHECK_ES_PASSWORD, an https node's CA from
// ESCHECK_ES_CA_FILE. Prints requests per second.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: head_ceiling URL IDS_FILE [CONNECTIONS] [SECONDS]\n");
    return 2;
  }
  const std::string base = argv[1];
  std::vector<std::string> ids;
  std::ifstream in(argv[2]);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) ids.push_back(l);
  }
  if (ids.empty()) return 2;
  const int conns = argc > 3 ? std::atoi(argv[3]) : 15;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const char* user = std::getenv("ESCHECK_ES_USER_NAME");
  const char* pass = std::getenv("ESCHECK_ES_PASSWORD");
  const char* ca = std::getenv("ESCHECK_ES_CA_FILE");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::atomic<long> done{0}, failed{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      if (ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
      if (user && *user) {
        curl_easy_setopt(c, CURLOPT_USERNAME, user);
        curl_easy_setopt(c, CURLOPT_PASSWORD, pass ? pass : "");
      }
      std::size_t i = static_cast<std::size_t>(t);
      while (std::chrono::steady_clock::now() < end) {
        std::string url = base + "/bidding/_doc/" + ids[i % ids.size()];
        i += static_cast<std::size_t>(conns);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        long status = 0;
        if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        (status == 200 || status == 404 ? done : failed)++;
      }
      curl_easy_cleanup(c);
    });
  }
  for (auto& th : threads) th.join();
  std::printf("%.1f\n", static_cast<double>(done.load()) / seconds);
  if (failed.load() > 0) std::fprintf(stderr, "head_ceiling: %ld requests failed\n", failed.load());
  return 0;
}
