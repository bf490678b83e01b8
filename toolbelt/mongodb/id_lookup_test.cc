// The forms an id text is looked up as: every kind of stored _id an indexer
// writes as that text must be among them, since a form left out makes a
// document the store holds look absent, and its index copy an orphan.

#include "toolbelt/mongodb/id_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace toolbelt::mongodb {
namespace {

using ::testing::Contains;
using ::testing::Not;

TEST(IdFormKeysTest, EveryStoredKindATextCanStandFor) {
  struct Case {
    const char* Text;
    std::vector<std::string> Must;     // keys that must be among its forms
    std::vector<std::string> MustNot;  // and that must not
  };
  const Case cases[] = {
      // An object id, as its hex in either case.
      {"5f1a2b3c4d5e6f7a8b9c0d1e", {"s5f1a2b3c4d5e6f7a8b9c0d1e", "o5f1a2b3c4d5e6f7a8b9c0d1e"}, {}},
      {"5F1A2B3C4D5E6F7A8B9C0D1E", {"o5f1a2b3c4d5e6f7a8b9c0d1e"}, {}},
      // Numbers, whatever type the store holds them in, by value.
      {"7001", {"s7001", "n7001"}, {}},
      {"-12", {"n-12"}, {}},
      {"7001.0", {"n7001"}, {}},
      {"7001.5", {"n7001.5"}, {"n7001"}},
      {"1e3", {"n1000"}, {}},
      {"9223372036854775807", {"n9223372036854775807"}, {}},
      // Beyond 64 bits only a double holds it.
      {"18446744073709551616", {"n1.8446744073709552e+19"}, {}},
      // A UUID with or without its hyphens, in either case, as both binary
      // subtypes drivers write it as.
      {"137d7ce3-cc7e-40a8-9063-f46a90e951c7",
       {"b04:137d7ce3cc7e40a89063f46a90e951c7", "b03:137d7ce3cc7e40a89063f46a90e951c7"},
       {}},
      {"137D7CE3CC7E40A89063F46A90E951C7",
       {"b04:137d7ce3cc7e40a89063f46a90e951c7", "b05:137d7ce3cc7e40a89063f46a90e951c7"},
       {}},
      // A binary id as its base64, as extended JSON and Java write one.
      {"E31848x+QKiQY/RqkOlRxw==",
       {"b04:137d7ce3cc7e40a89063f46a90e951c7", "b00:137d7ce3cc7e40a89063f46a90e951c7"},
       {}},
      // Text that spells nothing else is text alone.
      {"text1", {"stext1"}, {"ntext1"}},
      {"", {"s"}, {}},
      {"+7", {"s+7"}, {"n7"}},
      {" 7", {"s 7"}, {"n7"}},
      {"0x10", {"s0x10"}, {"n16"}},
      {"inf", {"sinf"}, {}},
      {"1e400", {"s1e400"}, {}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> keys = IdFormKeys(c.Text);
    ASSERT_FALSE(keys.empty()) << c.Text;
    EXPECT_EQ(keys.front(), std::string("s") + c.Text) << "the text itself first";
    for (const auto& k : c.Must) EXPECT_THAT(keys, Contains(k)) << c.Text;
    for (const auto& k : c.MustNot) EXPECT_THAT(keys, Not(Contains(k))) << c.Text;
  }
  // A malformed UUID is no UUID.
  for (const char* t :
       {"137d7ce3-cc7e-40a8-9063-f46a90e951c", "137d7ce3cc7e-40a8-9063-f46a90e951c7x"}) {
    for (const auto& k : IdFormKeys(t)) EXPECT_NE(k.substr(0, 3), "b04") << t;
  }
}

// A direct connection reaches one server whatever the read preference: the
// look-ups that decide a deletion go on only where it is the primary (or a
// router, which reads each shard's).
TEST(PrimaryFromHelloTest, OnlyAPrimaryOrARouter) {
  struct Case {
    const char* Reply;
    const char* Error;  // nullptr: fine
  };
  const Case cases[] = {
      {R"({"isWritablePrimary": true, "ok": 1})", nullptr},
      {R"({"ismaster": true, "ok": 1})", nullptr},
      {R"({"isWritablePrimary": false, "msg": "isdbgrid", "ok": 1})", nullptr},
      {R"({"isWritablePrimary": false, "secondary": true, "setName": "rs0", "ok": 1})",
       "the store's server is a secondary, not the primary"},
      {R"({"ismaster": false, "secondary": false, "arbiterOnly": true, "ok": 1})",
       "the store's server is not a primary"},
      {R"({"ok": 1})", "did not say whether it is the primary"},
  };
  for (const auto& c : cases) {
    bson_error_t error;
    bson_t* reply = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(c.Reply), -1, &error);
    ASSERT_TRUE(reply) << error.message;
    const Status st = PrimaryFromHello(reply);
    bson_destroy(reply);
    if (!c.Error) {
      EXPECT_TRUE(st) << c.Reply << ": " << st.Err().Message;
    } else {
      ASSERT_FALSE(st) << c.Reply;
      EXPECT_NE(st.Err().Message.find(c.Error), std::string::npos) << st.Err().Message;
    }
  }
}

// A number from 2^53 on may be the rounded double of the stored one, which
// no look-up by its text finds.
TEST(IdFormKeysTest, NumbersAnIndexerMayHaveRounded) {
  for (const char* t : {"9007199254740992", "1234567890123456800", "-9007199254740993", "1e16"}) {
    EXPECT_TRUE(CouldBeRoundedNumber(t)) << t;
  }
  for (const char* t : {"9007199254740991", "7001", "7001.5", "text", "5f1a2b3c4d5e6f7a8b9c0d1e"}) {
    EXPECT_FALSE(CouldBeRoundedNumber(t)) << t;
  }
}

}  // namespace
}  // namespace toolbelt::mongodb
