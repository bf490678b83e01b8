// Direct access to the test search node (bypassing the proxy), for seeding,
// and a private nginx proxy in front of it for injecting faults.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/base64.h"
#include "tests/support/peers.h"
#include "tests/support/process.h"
#include "tests/support/search_writer.h"

namespace escheck::testing {

// DirectWriter writes straight into the node, as the user that may write
// (none on OpenSearch, which has no security of its own).
inline SearchWriter DirectWriter() {
  return SearchWriter(PeerEnv("ESCHECK_TEST_ES_DIRECT_URL"), PeerEnv("ESCHECK_TEST_ES_WRITER_USER"),
                      PeerEnv("ESCHECK_TEST_ES_WRITER_PASSWORD"),
                      PeerEnv("ESCHECK_TEST_ES_CA_FILE"));
}

// WriterJobEnv points a program that writes to the node (the test tools)
// straight at it, as that user.
inline void WriterJobEnv(std::map<std::string, std::optional<std::string>>& env) {
  auto orNone = [](const char* name) -> std::optional<std::string> {
    std::string v = PeerEnv(name);
    if (v.empty()) return std::nullopt;
    return v;
  };
  env["ESCHECK_ES_URL"] = PeerEnv("ESCHECK_TEST_ES_DIRECT_URL");
  env["ESCHECK_ES_USER_NAME"] = orNone("ESCHECK_TEST_ES_WRITER_USER");
  env["ESCHECK_ES_PASSWORD"] = orNone("ESCHECK_TEST_ES_WRITER_PASSWORD");
  env["ESCHECK_ES_CA_FILE"] = orNone("ESCHECK_TEST_ES_CA_FILE");
}

// EnsureIndex creates index (one shard, no replicas) unless it exists.
inline void EnsureIndex(const std::string& index) {
  long st = DirectWriter().CreateIndex(index);
  ASSERT_TRUE(st == 200 || st == 400) << "creating index " << index << ": " << st;
}

// Unindex deletes ids from index, straight in the node, and makes the
// deletions visible to searches.
inline void Unindex(const std::vector<std::string>& ids, const std::string& index = "bidding") {
  auto writer = DirectWriter();
  for (std::size_t at = 0; at < ids.size(); at += 5000) {
    std::string body;
    for (std::size_t i = at; i < ids.size() && i < at + 5000; ++i) {
      body += "{\"delete\":{\"_index\":\"" + index + "\",\"_id\":";
      escheck::AppendJsonString(body, ids[i]);
      body += "}}\n";
    }
    std::string answer;
    ASSERT_EQ(writer.Send("POST", "/_bulk", body, &answer), 200) << answer;
  }
  writer.Refresh(index);
}

// ClearField takes every document that has field out of index: what an
// earlier run of a test left there would be listed again by the next.
inline void ClearField(const std::string& field, const std::string& index = "bidding") {
  auto writer = DirectWriter();
  writer.Refresh(index);
  while (true) {
    std::string answer;
    ASSERT_EQ(writer.Send("POST", "/" + index + "/_search",
                          "{\"size\":10000,\"_source\":false,\"query\":{\"exists\":{\"field\":\"" +
                              field + "\"}}}",
                          &answer),
              200)
        << answer;
    std::vector<std::string> ids;
    const nlohmann::json found = nlohmann::json::parse(answer);
    for (const auto& hit : found["hits"]["hits"]) ids.push_back(hit["_id"]);
    if (ids.empty()) return;
    Unindex(ids, index);
  }
}

// IndexDoc stores a small document under id, straight into the node.
inline void IndexDoc(const std::string& index, const std::string& id) {
  long st = DirectWriter().Put(index, id, R"({"seeded":true})");
  ASSERT_TRUE(st == 200 || st == 201) << "indexing " << id << ": " << st;
}

// The node as a FaultProxy's nginx reaches it: "http://search" or, on
// Elasticsearch, "https://search" (the upstream of every FaultProxy).
inline std::string ProxiedNode() {
  return PeerEnv("ESCHECK_TEST_ES_DIRECT_URL").rfind("https:", 0) == 0 ? "https://search"
                                                                       : "http://search";
}

// AsWriter gives the nginx line that makes a FaultProxy location reach the
// node as the user that may write, whatever the client sent: on
// Elasticsearch, where the node itself authorizes each request, for a test
// that must see what the node answers on an index the job's role does not
// name (a missing one, say). Nothing on OpenSearch.
inline std::string AsWriter() {
  const std::string user = PeerEnv("ESCHECK_TEST_ES_WRITER_USER");
  if (user.empty()) return "";
  const std::string b64 = Base64(user + ":" + PeerEnv("ESCHECK_TEST_ES_WRITER_PASSWORD"));
  return "proxy_set_header Authorization \"Basic " + b64 + "\"; ";
}

// FaultProxy is an nginx of the test's own in front of the node (without
// authentication of its own: on Elasticsearch the node checks what the
// client sent), with extra location rules; it can be stopped in the middle
// of a test. It records every request it gets (Requests), so that a test can
// see what reached the node.
class FaultProxy {
 public:
  // extraLocations: nginx location blocks placed before the catch-all one;
  // httpDirectives: lines for the http block (zones and the like).
  // tlsCert/tlsKey: serve HTTPS with this certificate instead of HTTP.
  explicit FaultProxy(const std::string& extraLocations, const std::string& httpDirectives = "",
                      const std::string& tlsCert = "", const std::string& tlsKey = "")
      : tls_(!tlsCert.empty()) {
    dir_ = std::filesystem::temp_directory_path() /
           ("escheck-nginx-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "tmp");
    port_ = FreePort();
    std::string d = dir_.string();
    {
      std::ofstream conf(dir_ / "nginx.conf");
      conf << "worker_processes 1;\ndaemon off;\npid " << d << "/nginx.pid;\n"
           << "error_log " << d << "/error.log warn;\nevents { worker_connections 512; }\n"
           << "http {\n  log_format requests '$request_method $request_uri';\n"
           << "  access_log " << d << "/access.log requests;\n"
           << httpDirectives << "\n"
           << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d
           << "/tmp/proxy;\n  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d
           << "/tmp/uwsgi;\n  scgi_temp_path " << d << "/tmp/scgi;\n"
           << "  upstream search { server 127.0.0.1:" << PeerEnv("ESCHECK_TEST_ES_PORT")
           << "; keepalive 32; }\n"
           << "  server {\n    listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "") << ";\n"
           << (tls_ ? "    ssl_certificate " + tlsCert + ";\n    ssl_certificate_key " + tlsKey +
                          ";\n"
                    : std::string())
           << "    proxy_http_version 1.1;\n    proxy_set_header Connection \"\";\n"
           << extraLocations << "\n"
           << "    location / { proxy_pass " << ProxiedNode() << "; }\n  }\n}\n";
    }
    child_ = std::make_unique<Child>(
        std::vector<std::string>{PeerEnv("ESCHECK_TEST_NGINX_BIN"), "-c", d + "/nginx.conf", "-e",
                                 d + "/error.log"},
        std::map<std::string, std::optional<std::string>>{}, d + "/out.log", d + "/err.log");
    EXPECT_TRUE(WaitForPort(port_, std::chrono::seconds(20))) << ReadFile(d + "/err.log");
  }
  ~FaultProxy() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Requests gives "METHOD URI" for each request so far, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile((dir_ / "access.log").string()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::string Url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  // Stop ends nginx at once; later connections are refused.
  void Stop() {
    if (child_) {
      ::kill(child_->Pid(), SIGTERM);
      child_->Wait(std::chrono::seconds(10));
      child_.reset();
    }
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  bool tls_ = false;
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace escheck::testing
