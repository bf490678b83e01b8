// SearchWriter writes to the search node over HTTP, for tests and the test
// tools only (the job itself never writes to the index).
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "timed_tasks/escheck/requests/json_payload.h"
#include "timed_tasks/escheck/search_node/curl_handles.h"
#include "timed_tasks/escheck/search_node/es_client.h"

namespace escheck::testing {

class SearchWriter {
 public:
  // caFile: the CA certificates of an https node (empty: the system's).
  SearchWriter(std::string url, std::string user, std::string password, std::string caFile = "")
      : url_(std::move(url)),
        user_(std::move(user)),
        password_(std::move(password)),
        caFile_(std::move(caFile)),
        curl_(curl_easy_init()) {
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
  }

  // Put stores body (JSON) under id; returns the HTTP status, 0 on no answer.
  long Put(const std::string& index, const std::string& id, const std::string& body) {
    return send("PUT", "/" + EncodePathSegment(index) + "/_doc/" + EncodePathSegment(id), body);
  }
  // Bulk stores a small document under each id in one request; returns the
  // HTTP status (200 when the request as a whole was taken).
  long Bulk(const std::string& index, const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, std::string>> docs;
    for (const auto& id : ids) docs.emplace_back(id, R"({"seeded":true})");
    return Bulk(index, docs);
  }
  // The same with each document's source (JSON).
  long Bulk(const std::string& index,
            const std::vector<std::pair<std::string, std::string>>& sources) {
    std::string body;
    for (const auto& [id, source] : sources) {
      body += "{\"index\":{\"_index\":";
      escheck::AppendJsonString(body, index);
      body += ",\"_id\":";
      escheck::AppendJsonString(body, id);
      body += "}}\n" + source + "\n";
    }
    return send("POST", "/_bulk", body);
  }
  // CreateIndex makes index with one shard and no replicas. Its fields are
  // kept in the sources but not mapped: tests store the same field with
  // values of every kind, which a mapping made from the first would refuse.
  long CreateIndex(const std::string& index) {
    return send("PUT", "/" + EncodePathSegment(index),
                R"({"settings":{"number_of_shards":1,"number_of_replicas":0},)"
                R"("mappings":{"dynamic":false}})");
  }
  long Refresh(const std::string& index) {
    return send("POST", "/" + EncodePathSegment(index) + "/_refresh", "");
  }
  // Send makes any request; the answer's body goes to answer when given.
  long Send(const char* method, const std::string& path, const std::string& body,
            std::string* answer = nullptr) {
    return send(method, path, body, answer);
  }
  // Post sends body (JSON) to path and keeps the answer's body in answer.
  long Post(const std::string& path, const std::string& body, std::string& answer) {
    return send("POST", path, body, &answer);
  }

 private:
  long send(const char* method, const std::string& path, const std::string& body,
            std::string* answer = nullptr) {
    CURL* c = curl_.get();
    curl_easy_reset(c);
    std::string url = url_ + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    CurlSlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (answer) {
      answer->clear();
      curl_easy_setopt(c, CURLOPT_WRITEDATA, answer);
      curl_easy_setopt(
          c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* to) {
            static_cast<std::string*>(to)->append(p, s * n);
            return s * n;
          });
    } else {
      curl_easy_setopt(
          c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    }
    if (!caFile_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
    if (!user_.empty() || !password_.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, user_.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, password_.c_str());
    }
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  std::string url_, user_, password_, caFile_;
  CurlPtr curl_;
};

}  // namespace escheck::testing
