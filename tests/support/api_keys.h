// API keys made on the Elasticsearch peer for a test, by the user that may
// make them (escheck_writer, whose role has manage_api_key and
// grant_api_key). A key made with role descriptors gets what they and the
// writer's role both give, so a descriptor that lists fewer privileges than
// the writer has gives exactly those; a granted key gets its user's role.
// Each expires within the hour.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/search.h"

namespace escheck::testing {

// ReaderPrivileges is the role descriptor of the job's role (escheck_reader
// in the peer's roles.yml) less what without names.
inline nlohmann::json ReaderPrivileges(const std::string& without = "") {
  nlohmann::json indexPrivileges = nlohmann::json::array();
  for (const char* p : {"read", "view_index_metadata"}) {
    if (without != p) indexPrivileges.push_back(p);
  }
  nlohmann::json cluster = nlohmann::json::array();
  if (without != "monitor") cluster.push_back("monitor");
  return {{"cluster", cluster},
          {"indices", {{{"names", {"bidding"}}, {"privileges", indexPrivileges}}}}};
}

// ReaderPrivilegesOn is the job's role on other indices than bidding (an
// alias and the indices behind it, say), with delete when asked.
inline nlohmann::json ReaderPrivilegesOn(const std::vector<std::string>& names,
                                         bool mayDelete = false) {
  nlohmann::json p = ReaderPrivileges();
  p["indices"][0]["names"] = names;
  if (mayDelete) p["indices"][0]["privileges"].push_back("delete");
  return p;
}

// encodedOf reads the "encoded" of an answer that made a key; the empty text
// (and a test failure) when there is none.
inline std::string encodedOf(long status, const std::string& answer) {
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (status != 200 || !j.is_object() || !j.contains("encoded") || !j["encoded"].is_string()) {
    ADD_FAILURE() << "no API key made: " << status << " " << answer;
    return "";
  }
  return j["encoded"].get<std::string>();
}

// CreateApiKey makes a key named name with one role of these privileges.
inline std::string CreateApiKey(const std::string& name, const nlohmann::json& privileges) {
  const nlohmann::json ask = {
      {"name", name}, {"expiration", "1h"}, {"role_descriptors", {{"escheck", privileges}}}};
  std::string answer;
  const long st = DirectWriter().Post("/_security/api_key", ask.dump(), answer);
  return encodedOf(st, answer);
}

// AsReaderOf points a job's environment at names as the job's own role
// would be given them: on Elasticsearch an API key of that role on names
// (with delete when asked) instead of the user; nothing on OpenSearch,
// which has no security of its own. name tells the key apart.
inline void AsReaderOf(std::map<std::string, std::optional<std::string>>& env,
                       const std::string& name, const std::vector<std::string>& names,
                       bool mayDelete = false) {
  if (TestEngine() != Engine::Elasticsearch) return;
  env["ESCHECK_ES_USER_NAME"] = std::nullopt;
  env["ESCHECK_ES_PASSWORD"] = std::nullopt;
  env["ESCHECK_ES_API_KEY"] = CreateApiKey(name, ReaderPrivilegesOn(names, mayDelete));
}

// GrantApiKey makes a key on behalf of user, with that user's role.
inline std::string GrantApiKey(const std::string& name, const std::string& user,
                               const std::string& password) {
  const nlohmann::json ask = {{"grant_type", "password"},
                              {"username", user},
                              {"password", password},
                              {"api_key", {{"name", name}, {"expiration", "1h"}}}};
  std::string answer;
  const long st = DirectWriter().Post("/_security/api_key/grant", ask.dump(), answer);
  return encodedOf(st, answer);
}

}  // namespace escheck::testing
