// Micro-benchmarks of the per-document hot path: the loose conversions of
// the field rules, BSON decoding into Documents, the datagram frame and the
// request payload.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "timed_tasks/escheck/id_find.h"
#include "timed_tasks/escheck/json_payload.h"
#include "toolbelt/common.h"
#include "toolbelt/mongodb/bson_codec.h"
#include "toolbelt/mongodb/bson_handles.h"
#include "toolbelt/udp/protocol.h"

namespace {

using toolbelt::Document;
using toolbelt::Value;

void BM_IntAllText(benchmark::State& state) {
  Value v = "-1";
  for (auto _ : state) benchmark::DoNotOptimize(toolbelt::IntAll(v));
}
BENCHMARK(BM_IntAllText);

void BM_IntAllInt32(benchmark::State& state) {
  Value v = std::int32_t{-1};
  for (auto _ : state) benchmark::DoNotOptimize(toolbelt::IntAll(v));
}
BENCHMARK(BM_IntAllInt32);

void BM_Float64AllText(benchmark::State& state) {
  Value v = "2.999e0";
  for (auto _ : state) benchmark::DoNotOptimize(toolbelt::Float64All(v));
}
BENCHMARK(BM_Float64AllText);

// A document shaped like the run's projection of one bidding document.
toolbelt::mongodb::BsonPtr SampleBson() {
  toolbelt::mongodb::BsonPtr b(bson_new());
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "6b209f205eed00006b21e718");
  BSON_APPEND_OID(b.get(), "_id", &oid);
  BSON_APPEND_INT32(b.get(), "extracttype", 1);
  BSON_APPEND_UTF8(b.get(), "site", "example-site.gov.cn");
  BSON_APPEND_INT64(b.get(), "comeintime", 1765800000);
  BSON_APPEND_INT64(b.get(), "publishtime", 1765790000);
  BSON_APPEND_UTF8(b.get(), "competehref",
                   "https://example-site.gov.cn/notice/2026/12/15/123456.html");
  BSON_APPEND_UTF8(b.get(), "pici", "20261215");
  bson_t attach;
  BSON_APPEND_DOCUMENT_BEGIN(b.get(), "attach_text", &attach);
  BSON_APPEND_UTF8(&attach, "1", std::string(600, 'x').c_str());
  bson_append_document_end(b.get(), &attach);
  return b;
}

void BM_DecodeDocument(benchmark::State& state) {
  auto b = SampleBson();
  Document d;
  for (auto _ : state) {
    auto st = toolbelt::mongodb::DecodeDocument(b.get(), d);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * b->len);
}
BENCHMARK(BM_DecodeDocument);

void BM_DecodeAndFilter(benchmark::State& state) {
  auto b = SampleBson();
  Document d;
  for (auto _ : state) {
    auto st = toolbelt::mongodb::DecodeDocument(b.get(), d);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(escheck::FailedRule(d));
  }
}
BENCHMARK(BM_DecodeAndFilter);

void BM_EncodeFrame(benchmark::State& state) {
  const std::string payload = R"({"infoid":"6b209f205eed00006b21e718","stype":"index_by_id"})";
  std::vector<std::uint8_t> frame;
  for (auto _ : state) {
    toolbelt::udp::EncodeFrame(toolbelt::udp::OP_TYPE_DATA, payload, 1024, frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_EncodeFrame);

void BM_JsonPayload(benchmark::State& state) {
  const Document data{{"stype", "index_by_id"}, {"infoid", "6b209f205eed00006b21e718"}};
  for (auto _ : state) benchmark::DoNotOptimize(escheck::EncodeJsonObject(data));
}
BENCHMARK(BM_JsonPayload);

}  // namespace

BENCHMARK_MAIN();
