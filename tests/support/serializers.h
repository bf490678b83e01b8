// The real serializers indexers write index copies with (tests/serializers,
// installed by scripts/serializers), run by the tests: each turns a file of
// BSON documents into one copy per document.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/peers.h"
#include "tests/support/process.h"
#include "toolbelt/mongodb/bson_codec.h"
#include "toolbelt/value.h"

namespace escheck::testing {

// Where scripts/serializers installed them.
inline std::string SerializersDir() {
  std::string dir = PeerEnv("ESCHECK_TEST_SERIALIZERS");
  if (dir.empty()) dir = PeerEnv("HOME") + "/.cache/escheck/serializers";
  return dir;
}

inline bool SerializersInstalled() { return std::ifstream(SerializersDir() + "/stamp").good(); }

// The command that runs tests/serializers/serializers.py with the installed
// Python libraries.
inline std::vector<std::string> PythonTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.push_back(SerializersDir() + "/venv/bin/python3");
  argv.push_back(ESCHECK_SOURCE_DIR "/tests/serializers/serializers.py");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

struct Serializer {
  std::string Name;
  // The command that writes the copies of the documents in `in` to `out`.
  std::vector<std::string> (*Command)(const std::string& mode, const std::string& in,
                                      const std::string& out);
  std::string Mode;
};

inline std::vector<std::string> PythonWrite(const std::string& mode, const std::string& in,
                                            const std::string& out) {
  return PythonTool({"write", mode, in, out});
}
inline std::vector<std::string> GoWrite(const std::string& mode, const std::string& in,
                                        const std::string& out) {
  std::vector<std::string> argv;
  argv.push_back(SerializersDir() + "/go-serialize");
  for (const std::string* a : {&mode, &in, &out}) argv.push_back(*a);
  return argv;
}
inline std::vector<std::string> NodeWrite(const std::string& mode, const std::string& in,
                                          const std::string& out) {
  std::vector<std::string> argv;
  argv.push_back("/usr/bin/env");
  argv.push_back("NODE_PATH=" + SerializersDir() + "/node/node_modules");
  argv.push_back("node");
  argv.push_back(ESCHECK_SOURCE_DIR "/tests/serializers/node/serialize.js");
  for (const std::string* a : {&mode, &in, &out}) argv.push_back(*a);
  return argv;
}

// Every serializer the tests copy with.
inline const std::vector<Serializer>& Serializers() {
  static const std::vector<Serializer> all = {
      {"opensearch-py JSONSerializer", PythonWrite, "opensearch"},
      {"elasticsearch-py JSONSerializer", PythonWrite, "elasticsearch"},
      {"bson.json_util relaxed", PythonWrite, "json-util-relaxed"},
      {"bson.json_util canonical", PythonWrite, "json-util-canonical"},
      {"json.dumps default=str", PythonWrite, "json-default-str"},
      {"Go MarshalExtJSON relaxed", GoWrite, "ext-relaxed"},
      {"Go MarshalExtJSON canonical", GoWrite, "ext-canonical"},
      {"Go encoding/json over bson.M", GoWrite, "json"},
      {"Go encoding/json over an omitempty struct", GoWrite, "json-omitempty"},
      {"Node bson EJSON relaxed", NodeWrite, "ejson-relaxed"},
      {"Node bson EJSON canonical", NodeWrite, "ejson-canonical"},
  };
  return all;
}

using ChildEnv = std::map<std::string, std::optional<std::string>>;

// RunTool runs argv to its end; false (and a test failure naming its
// error output) when it did not exit 0.
inline bool RunTool(const std::vector<std::string>& argv, const std::string& scratch) {
  Child tool(argv, {}, scratch + ".out", scratch + ".err");
  if (!tool.Started()) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return false;
  }
  const auto st = tool.Wait(std::chrono::seconds(120));
  if (st != 0) {
    ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "")
                  << " failed: " << ReadFile(scratch + ".err");
    return false;
  }
  return true;
}

// RunSerializers runs every serializer on the documents of `in` at once,
// each writing to outPrefix + its mode; false when one failed.
inline bool RunSerializers(const std::string& in, const std::string& outPrefix) {
  std::vector<std::unique_ptr<Child>> running;
  for (const Serializer& s : Serializers()) {
    const std::string out = outPrefix + s.Mode;
    running.push_back(std::make_unique<Child>(s.Command(s.Mode, in, out), ChildEnv{}, out + ".out",
                                              out + ".err"));
  }
  bool ok = true;
  for (std::size_t i = 0; i < running.size(); ++i) {
    const std::string out = outPrefix + Serializers()[i].Mode;
    if (!running[i]->Started() || running[i]->Wait(std::chrono::seconds(120)) != 0) {
      ADD_FAILURE() << Serializers()[i].Name << " failed: " << ReadFile(out + ".err");
      ok = false;
    }
  }
  return ok;
}

// ReadCopies reads a serializer's output: each document's id and its copy's
// JSON, or "!" and why the serializer could not write it.
inline std::map<std::string, std::string> ReadCopies(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

// ReadBsonFile decodes a file of BSON documents, one after another, with
// the job's own decoder.
inline std::vector<toolbelt::Document> ReadBsonFile(const std::string& path) {
  const std::string data = ReadFile(path);
  std::vector<toolbelt::Document> out;
  for (std::size_t at = 0; at + 4 <= data.size();) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(data[at + i]);
    bson_t b;
    if (n < 5 || at + n > data.size() ||
        !bson_init_static(&b, reinterpret_cast<const uint8_t*>(data.data() + at), n)) {
      ADD_FAILURE() << "a document of " << path << " runs past its end";
      break;
    }
    toolbelt::Document d;
    EXPECT_TRUE(toolbelt::mongodb::DecodeDocument(&b, d).Ok());
    out.push_back(std::move(d));
    at += n;
  }
  return out;
}

}  // namespace escheck::testing

// A test that runs the serializers: without them it is skipped on a
// developer's machine, and fails under CI, which installs them.
#define ESCHECK_REQUIRE_SERIALIZERS()                                                \
  do {                                                                               \
    if (!::escheck::testing::SerializersInstalled()) {                               \
      if (::escheck::testing::UnderCi()) FAIL() << "run scripts/install-deps first"; \
      GTEST_SKIP() << "the serializers are not installed: run scripts/install-deps"; \
    }                                                                                \
  } while (0)
