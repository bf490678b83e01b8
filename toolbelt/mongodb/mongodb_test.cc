// The store wrapper's parts that need no server: the connection string and
// the object-id texts.

#include "toolbelt/mongodb/mongodb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace toolbelt::mongodb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct AddrCase {
  const char* Name;
  std::string Addr;
  std::vector<std::string> Secret;  // none of these may be in the error
};

// An address with user info is refused before it is split at "," or checked
// host by host, and nothing of it is repeated: a password may hold any of
// the characters that separate an address's parts.
TEST(BuildUriTest, AddressesWithUserInfoAreRefusedWithoutAWordOfThem) {
  const AddrCase cases[] = {
      {"connection string", "mongodb://u:hunter2@db:27017", {"hunter2"}},
      {"user info alone", "u:hunter2@db:27017", {"hunter2"}},
      {"second of two", "db1:27017,admin:hunter2@db2:27017", {"hunter2"}},
      {"password with ,", "mongodb://escheck:pa,s3cr3t@db:27017", {"pa,s3cr3t", "escheck:pa"}},
      {"password with /", "mongodb://u:pa/s3cr3t@db:1", {"pa/s3cr3t", "s3cr3t"}},
      {"password with ?", "mongodb://u:pa?s3cr3t@db:1", {"pa?s3cr3t", "s3cr3t"}},
      {"password with #", "mongodb://u:pa#s3cr3t@db:1", {"pa#s3cr3t", "s3cr3t"}},
      {"password with @", "mongodb://u:hun@ter2@db:1", {"hun@ter2", "ter2"}},
      {"password with :", "mongodb://u:pa:s3cr3t@db:1", {"pa:s3cr3t", "s3cr3t"}},
      {"no host after it", "u:pa@ss@", {"pa@ss", "ss@"}},
  };
  for (const auto& c : cases) {
    MongodbSim m;
    m.MongodbAddr = c.Addr;
    auto uri = BuildUri(m);
    ASSERT_FALSE(uri) << c.Name;
    EXPECT_THAT(uri.Err().Message, HasSubstr("user info")) << c.Name;
    for (const auto& secret : c.Secret) {
      EXPECT_THAT(uri.Err().Message, Not(HasSubstr(secret))) << c.Name;
    }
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
