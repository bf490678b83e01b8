// The store wrapper's parts that need no server: the connection string and
// the object-id texts.

#include "toolbelt/mongodb/mongodb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace toolbelt::mongodb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct AddrCase {
  const char* Name;
  std::string Addr;
  const char* Want;  // text the error must hold
};

// A rejected address is named without its user and password.
TEST(BuildUriTest, RejectedAddressesHideTheirUserInfo) {
  const AddrCase cases[] = {
      {"connection string", "mongodb://u:hunter2@db:27017", "mongodb://***@db:27017"},
      {"user info alone", "u:hunter2@db:27017", "***@db:27017"},
      {"second of two", "db1:27017,admin:hunter2@db2:27017", "***@db2:27017"},
      {"password with @", "mongodb://u:hun@ter2@db:1", "mongodb://***@db:1"},
  };
  for (const auto& c : cases) {
    MongodbSim m;
    m.MongodbAddr = c.Addr;
    m.UserName = "u";
    m.Password = "hunter2";
    auto uri = BuildUri(m);
    ASSERT_FALSE(uri) << c.Name;
    EXPECT_THAT(uri.Err().Message, HasSubstr(c.Want)) << c.Name;
    EXPECT_THAT(uri.Err().Message, Not(HasSubstr("hunter2"))) << c.Name;
    EXPECT_THAT(uri.Err().Message, Not(HasSubstr("ter2"))) << c.Name;
  }
}

TEST(BuildUriTest, CredentialsNeverEnterTheText) {
  MongodbSim m;
  m.MongodbAddr = "db1:27017";
  m.UserName = "u";
  m.Password = "p@ss:w/o%rd?";
  auto uri = BuildUri(m);
  ASSERT_TRUE(uri) << uri.Err().Message;
  EXPECT_STREQ(mongoc_uri_get_password(uri->get()), "p@ss:w/o%rd?");
  EXPECT_STREQ(mongoc_uri_get_auth_source(uri->get()), "admin");
  // The queries have no deadline: the driver's longest socket timeout.
  EXPECT_EQ(mongoc_uri_get_option_as_int32(uri->get(), MONGOC_URI_SOCKETTIMEOUTMS, 0),
            std::numeric_limits<std::int32_t>::max());
}

TEST(ObjectIdTextTest, BothDirections) {
  EXPECT_EQ(StringTOBsonId(""), ObjectId{});
  EXPECT_EQ(StringTOBsonId("5f1a2b3c"), ObjectId{});
  EXPECT_EQ(StringTOBsonId("5f1a2b3c000000000000000g"), ObjectId{});
  EXPECT_EQ(StringTOBsonId("5f1a2b3c00000000000000000"), ObjectId{});  // 25 digits
  ObjectId want;
  want.Bytes = {0x5f, 0x1a, 0x2b, 0x3c, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(StringTOBsonId("5f1a2b3c0000000000000000"), want);
  EXPECT_EQ(StringTOBsonId("5F1A2B3C0000000000000000"), want);  // either case

  EXPECT_EQ(BsonIdToSId(want), "5f1a2b3c0000000000000000");
  EXPECT_EQ(BsonIdToSId(Value("a/b")), "a/b");
  EXPECT_EQ(BsonIdToSId(Value(std::int32_t{7})), "");
  EXPECT_EQ(BsonIdToSId(Value()), "");
}

}  // namespace
}  // namespace toolbelt::mongodb
