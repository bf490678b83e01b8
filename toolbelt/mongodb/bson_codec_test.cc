#include "toolbelt/mongodb/bson_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "toolbelt/mongodb/bson_handles.h"

namespace toolbelt::mongodb {
namespace {

TEST(BsonCodecTest, DecodesEveryKind) {
  StackBson b;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1a2b3c0000000000000001");
  BSON_APPEND_OID(b.Get(), "_id", &oid);
  BSON_APPEND_INT32(b.Get(), "i32", -1);
  BSON_APPEND_INT64(b.Get(), "i64", 1LL << 40);
  BSON_APPEND_DOUBLE(b.Get(), "d", 2.5);
  BSON_APPEND_UTF8(b.Get(), "s", "测试");
  BSON_APPEND_BOOL(b.Get(), "b", true);
  BSON_APPEND_NULL(b.Get(), "n");
  BSON_APPEND_DATE_TIME(b.Get(), "t", 1700000000000LL);
  uint8_t bin[] = {1, 2};
  BSON_APPEND_BINARY(b.Get(), "bin", BSON_SUBTYPE_BINARY, bin, 2);
  bson_t child, grand, arr;
  BSON_APPEND_DOCUMENT_BEGIN(b.Get(), "doc", &child);
  BSON_APPEND_ARRAY_BEGIN(&child, "list", &arr);
  BSON_APPEND_INT32(&arr, "0", 7);
  BSON_APPEND_DOCUMENT_BEGIN(&arr, "1", &grand);
  BSON_APPEND_UTF8(&grand, "deep", "yes");
  bson_append_document_end(&arr, &grand);
  bson_append_array_end(&child, &arr);
  bson_append_document_end(b.Get(), &child);

  Document d;
  ASSERT_TRUE(DecodeDocument(b.Get(), d).Ok());
  ObjectId want;
  std::memcpy(want.Bytes.data(), oid.bytes, 12);
  EXPECT_EQ(d["_id"], Value(want));
  EXPECT_EQ(d["i32"], Value(std::int32_t{-1}));
  EXPECT_EQ(d["i64"], Value(std::int64_t{1LL << 40}));
  EXPECT_EQ(d["d"], Value(2.5));
  EXPECT_EQ(d["s"], Value("测试"));
  EXPECT_EQ(d["b"], Value(true));
  EXPECT_TRUE(d.count("n"));
  EXPECT_TRUE(d["n"].IsNone());
  EXPECT_EQ(d["t"], Value(DateTime{1700000000000LL}));
  EXPECT_EQ(d["bin"], Value(OtherValue{"binary", std::string("\0\x01\x02", 3)}));
  Document deep{{"deep", "yes"}};
  EXPECT_EQ(d["doc"], Value(Document{{"list", List{std::int32_t{7}, deep}}}));
}

// The kinds the loose conversions do not read keep what the content checks
// compare of them, and are written back as themselves: tests seed them.
TEST(BsonCodecTest, OtherKindsKeepTheirContentBothWays) {
  StackBson b;
  const uint8_t uuid[] = {0xde, 0xad, 0xbe, 0xef};
  BSON_APPEND_BINARY(b.Get(), "uuid", BSON_SUBTYPE_UUID, uuid, 4);
  BSON_APPEND_TIMESTAMP(b.Get(), "ts", 1797382800u, 7u);
  BSON_APPEND_REGEX(b.Get(), "re", "ab+c", "im");
  bson_decimal128_t dec;
  ASSERT_TRUE(bson_decimal128_from_string("1.50", &dec));
  BSON_APPEND_DECIMAL128(b.Get(), "dec", &dec);
  BSON_APPEND_CODE(b.Get(), "code", "x = 1");
  BSON_APPEND_MINKEY(b.Get(), "min");
  Document d;
  ASSERT_TRUE(DecodeDocument(b.Get(), d).Ok());
  EXPECT_EQ(d["uuid"], Value(OtherValue{"binary", std::string("\x04\xde\xad\xbe\xef")}));
  EXPECT_EQ(d["ts"], Value(OtherValue{"timestamp", std::string("\x6b\x21\xe2\x90\0\0\0\x07", 8)}));
  EXPECT_EQ(d["re"], Value(OtherValue{"regex", std::string("ab+c\0im", 7)}));
  EXPECT_EQ(d["dec"], Value(OtherValue{"decimal128", "1.50"}));
  EXPECT_EQ(d["code"], Value(OtherValue{"code", "x = 1"}));
  EXPECT_EQ(d["min"], Value(OtherValue{"minkey", ""}));

  StackBson again;
  AppendDocument(again.Get(), d);
  Document back;
  ASSERT_TRUE(DecodeDocument(again.Get(), back).Ok());
  EXPECT_EQ(back, d);
}

TEST(BsonCodecTest, RoundTripsFilters) {
  ObjectId lo = {};
  lo.Bytes[0] = 0x5f;
  Document filter{{"_id", Document{{"$gte", lo}, {"$lt", lo}}}, {"x", List{std::int64_t{1}, "a"}}};
  StackBson b;
  AppendDocument(b.Get(), filter);
  Document back;
  ASSERT_TRUE(DecodeDocument(b.Get(), back).Ok());
  EXPECT_EQ(back, filter);
}

TEST(BsonCodecTest, DecodeReplacesWhatTheTargetHeld) {
  StackBson b;
  BSON_APPEND_INT32(b.Get(), "a", 1);
  Document d{{"stale", "x"}};
  ASSERT_TRUE(DecodeDocument(b.Get(), d).Ok());
  EXPECT_EQ(d, (Document{{"a", std::int32_t{1}}}));
}

// Builds {"a": 1, "s": "hello", "doc": {"k": "v"}} as raw bytes.
std::vector<uint8_t> SampleBytes() {
  StackBson b;
  BSON_APPEND_INT32(b.Get(), "a", 1);
  BSON_APPEND_UTF8(b.Get(), "s", "hello");
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(b.Get(), "doc", &child);
  BSON_APPEND_UTF8(&child, "k", "v");
  bson_append_document_end(b.Get(), &child);
  const uint8_t* data = bson_get_data(b.Get());
  return std::vector<uint8_t>(data, data + b.Get()->len);
}

struct Corruption {
  const char* Name;
  std::size_t Offset;
  uint8_t Byte;
};

// Damaged documents must fail to decode without reading out of bounds; the
// fields before the damage stay in the target.
TEST(BsonCodecTest, CorruptBytesFailCleanly) {
  const auto clean = SampleBytes();
  // Layout: [0..3] total length, [4] type of "a", [5..6] "a\0", [7..10] 1,
  // [11] type of "s", [12..13] "s\0", [14..17] string length 6, [18..23] "hello\0",
  // [24] type of "doc", [25..28] "doc\0", [29..32] its length, [33] type of "k",
  // [34..35] "k\0", [36..39] string length 2, ...
  const Corruption cases[] = {
      {"string length past the end", 14, 0x7f},
      {"string length zero", 14, 0x00},
      {"unknown type byte", 11, 0x42},
      {"nested document length too big", 29, 0x7f},
      {"nested string length past the end", 36, 0x7f},
  };
  for (const auto& c : cases) {
    auto bytes = clean;
    ASSERT_LT(c.Offset, bytes.size());
    bytes[c.Offset] = c.Byte;
    bson_t view;
    Document d;
    if (!bson_init_static(&view, bytes.data(), bytes.size())) continue;  // caught up front: fine
    Status st = DecodeDocument(&view, d);
    EXPECT_FALSE(st.Ok()) << c.Name;
    EXPECT_EQ(Field(d, "a"), Value(std::int32_t{1})) << c.Name;
  }
}

TEST(BsonCodecTest, TruncatedDocumentIsRejected) {
  auto bytes = SampleBytes();
  bytes.resize(bytes.size() - 3);
  bson_t view;
  // A length field that disagrees with the buffer cannot even be viewed.
  EXPECT_FALSE(bson_init_static(&view, bytes.data(), bytes.size()));
}

// The bytes of a document nesting `levels` documents in all, the top one
// included: {"a": {"a": ... {}}}.
std::vector<std::uint8_t> Nested(int levels) {
  // Each level but the innermost is a length, the element header 03 'a' 00,
  // the next level and a closing 00: 8 bytes more than the level inside.
  const auto n = static_cast<std::size_t>(levels);
  std::vector<std::uint8_t> doc(5 + 8 * (n - 1), 0);
  for (std::size_t k = 0; k < n; ++k) {
    const auto len = static_cast<std::uint32_t>(5 + 8 * (n - 1 - k));
    std::memcpy(doc.data() + 7 * k, &len, 4);  // little-endian, as BSON
    if (k + 1 < n) {
      doc[7 * k + 4] = 0x03;
      doc[7 * k + 5] = 'a';
    }
  }
  return doc;
}

struct DepthCase {
  int Levels;
  bool Ok;
};

// Decoding recurses: a hostile document must fail as a value, not overflow
// the stack.
TEST(BsonCodecTest, NestingIsBounded) {
  const DepthCase cases[] = {
      {1, true}, {MAX_NESTING, true}, {MAX_NESTING + 1, false}, {20000, false}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes = Nested(c.Levels);
    bson_t b;
    ASSERT_TRUE(bson_init_static(&b, bytes.data(), bytes.size())) << c.Levels;
    Document d;
    Status st = DecodeDocument(&b, d);
    EXPECT_EQ(st.Ok(), c.Ok) << c.Levels;
    if (!c.Ok) {
      EXPECT_EQ(st.Err().Message, "documents nested deeper than 200 levels") << c.Levels;
    }
  }
}

}  // namespace
}  // namespace toolbelt::mongodb
