#include "timed_tasks/escheck/search_node/es_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace escheck {
namespace {

struct UrlCase {
  const char* In;
  const char* Base;
  const char* User;
  const char* Password;
  bool Usable;
};

TEST(NodeUrlTest, CanonicalForm) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:9200", "http://127.0.0.1:9200", "", "", true},
      {"http://127.0.0.1:9200/", "http://127.0.0.1:9200", "", "", true},
      {"HTTPS://es.example:443/prefix//", "https://es.example:443/prefix", "", "", true},
      {"http://es:9200/a/b?pretty=true#frag", "http://es:9200/a/b", "", "", true},
      {"http://u%40x:p%3Aw@es:9200", "http://es:9200", "u@x", "p:w", true},
      {"ftp://es:21", "ftp://es:21", "", "", false},
      // The base is the form a request's own parse leaves as it is.
      {"http://9%30:9200", "http://0.0.0.90:9200", "", "", true},
      {"http:/u>\xd4@es%2eexample/", "http://es.example", "u>\xd4", "", true},
      {"http://[fe80::1%25eth0]:9200/", "http://[fe80::1%25eth0]:9200", "", "", true},
  };
  for (const auto& c : cases) {
    auto n = ParseNodeUrl(c.In);
    ASSERT_TRUE(n) << c.In << ": " << n.Err().Message;
    EXPECT_EQ(n->Base, c.Base) << c.In;
    EXPECT_EQ(n->User, c.User) << c.In;
    EXPECT_EQ(n->Password, c.Password) << c.In;
    EXPECT_EQ(n->Usable, c.Usable) << c.In;
  }
}

TEST(NodeUrlTest, UnparseableUrlFailsWithoutEchoingIt) {
  // A host that one decoding leaves with a "%" in it would name another
  // host when each request decodes it again; a "/" in a password makes
  // what follows it a path; a zone that is not an interface's name would
  // read otherwise in the base.
  for (const char* url : {"http://user:secret@[::1", "http://user:secret@9%2530",
                          "http://user:secret@127%25252e1:9200", "http://user:se/cret@es:9200",
                          "http://user:secret@[::1%25a:b]:9200"}) {
    auto n = ParseNodeUrl(url);
    ASSERT_FALSE(n) << url;
    EXPECT_EQ(n.Err().Message.find("secret"), std::string::npos) << n.Err().Message;
  }
}

// Only a key in the form the node encodes it goes into a header: base64,
// padded, of "id:api_key".
// Where credentials would cross a network unencrypted: an http:// URL to a
// host that is not this one's loopback by its form, in the form a request
// would use; and a %00 in the user info, which would cut a password short,
// is refused.
TEST(NodeUrlTest, PlainHttpHostsAndCutCredentials) {
  struct Case {
    const char* Url;
    std::optional<std::string> Host;  // nullopt: not http://
    bool Loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9200", "127.0.0.1", true},
      {"http://u:p@127.1.2.3:9200/x", "127.1.2.3", true},
      {"http://2130706433:9200", "127.0.0.1", true},  // a number is the address it stands for
      {"http://LOCALHOST:9200", "LOCALHOST", true},
      {"http://[::1]:9200", "[::1]", true},
      {"http://128.0.0.1:9200", "128.0.0.1", false},
      {"http://127.0.0.1.example:9200", "127.0.0.1.example", false},
      {"http://localhost.example:9200", "localhost.example", false},
      {"http://search-node:9200", "search-node", false},
      {"HTTP://search-node:9200", "search-node", false},
      {"https://search-node:9200", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    EXPECT_EQ(PlainHttpHost(c.Url), c.Host);
    if (c.Host) {
      EXPECT_EQ(IsLoopbackHost(*c.Host), c.Loopback);
    }
  }
  for (const char* cut : {"http://u:pa%00ss@127.0.0.1:1", "http://u%00x:p@127.0.0.1:1"}) {
    EXPECT_TRUE(UrlCredentialsHoldNul(cut)) << cut;
    auto node = ParseNodeUrl(cut);
    ASSERT_FALSE(node) << cut;
    EXPECT_EQ(node.Err().Message.find("00ss"), std::string::npos) << node.Err().Message;
    EXPECT_EQ(node.Err().Message.find("00x"), std::string::npos) << node.Err().Message;
  }
  EXPECT_FALSE(UrlCredentialsHoldNul("http://u:p%2500@127.0.0.1:1"));  // a "%" and "00"
}

TEST(ApiKeyFormTest, OnlyTheEncodedForm) {
  const std::pair<const char*, bool> cases[] = {
      {"VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==", true},
      {"aWQ6a2V5", true},      // "id:key"
      {"aWQ6a2V5YQ==", true},  // "id:keya"
      {"aWQ6a2V5YWI=", true},  // "id:keyab"
      {"", false},
      {"aWQ6a2V5YQ", false},        // unpadded
      {"aWQ6a2V5YQ=", false},       // wrongly padded
      {"aWQ6a2V5\r\nX: y", false},  // a line end
      {"aWQ6 a2V5", false},         // a space
      {"aWQta2V5", false},          // "id-key": no colon
      {"OmtleQ==", false},          // ":key": no id
      {"aWQ6", false},              // "id:": no key
      {"aWQ6a2V5====", false},      // more padding than base64 has
      {"aWQ6a-V5", false},          // base64url is not what the node returns
      {"id:key", false},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(IsEncodedApiKey(key), want) << key;
}

TEST(EncodePathSegmentTest, EscapesAllButUnreserved) {
  EXPECT_EQ(EncodePathSegment("5f1a2b3c0000000000000000"), "5f1a2b3c0000000000000000");
  EXPECT_EQ(EncodePathSegment("a/b"), "a%2Fb");
  EXPECT_EQ(EncodePathSegment("A-z.0_~"), "A-z.0_~");
  EXPECT_EQ(EncodePathSegment("a b?#%"), "a%20b%3F%23%25");
  EXPECT_EQ(EncodePathSegment("测"), "%E6%B5%8B");
}

}  // namespace
}  // namespace escheck
