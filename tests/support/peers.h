// Access to the real peers that scripts/peers started for this test run.
//
// scripts/test exports their addresses and credentials as ESCHECK_TEST_*
// variables. A test that needs a peer calls ESCHECK_REQUIRE_PEERS(); without
// the variables it is skipped on a developer's machine and fails under CI,
// where nothing that needs a peer may be skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace escheck::testing {

// PeerEnv returns the variable's value, or the empty text when unset.
inline std::string PeerEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline bool PeersAvailable() { return !PeerEnv("ESCHECK_TEST_MONGO_ADDR").empty(); }

// The search engine the peers run (ESCHECK_TEST_ENGINE): OpenSearch, with
// no security of its own, behind nginx's basic authentication; or
// Elasticsearch with its own security (file-realm users, roles, API keys),
// over HTTPS only, with a CA of its own.
enum class Engine { OpenSearch, Elasticsearch };

inline Engine TestEngine() {
  return PeerEnv("ESCHECK_TEST_ENGINE") == "elasticsearch" ? Engine::Elasticsearch
                                                           : Engine::OpenSearch;
}

// ByEngine picks what the running engine is expected to answer, for a test
// whose expectation differs between the engines.
template <class T>
T ByEngine(T openSearch, T elasticsearch) {
  return TestEngine() == Engine::Elasticsearch ? elasticsearch : openSearch;
}

inline bool UnderCi() { return !PeerEnv("CI").empty(); }

}  // namespace escheck::testing

#define ESCHECK_REQUIRE_PEERS()                                                \
  do {                                                                         \
    if (!::escheck::testing::PeersAvailable()) {                               \
      if (::escheck::testing::UnderCi()) {                                     \
        FAIL() << "peers not started: run the tests through scripts/test";     \
      }                                                                        \
      GTEST_SKIP() << "peers not started: run the tests through scripts/test"; \
    }                                                                          \
  } while (0)
