#include "timed_tasks/escheck/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace escheck {
namespace {

namespace fs = std::filesystem;

// A scratch directory and a fake environment for one test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("escheck-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  toolbelt::Result<Settings> Load() {
    return LoadSettings([this](std::string_view k) -> std::optional<std::string> {
      auto it = env_.find(std::string(k));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  // WarningOf loads the settings, which must load, and gives their one
  // warning, or nullopt for none.
  std::optional<std::string> WarningOf() {
    auto s = Load();
    EXPECT_TRUE(s) << s.Err().Message;
    if (!s || s->Warnings.empty()) return std::nullopt;
    EXPECT_EQ(s->Warnings.size(), 1u);
    return s->Warnings[0];
  }
  void Required() {
    env_["ESCHECK_MONGODB_ADDR"] = "127.0.0.1:27017";
    env_["ESCHECK_ES_URL"] = "http://127.0.0.1:9200";
    // Keep the host's own settings file out of these tests.
    if (!env_.count("ESCHECK_CONFIG")) env_["ESCHECK_CONFIG"] = Write("empty.toml", "");
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(SettingsTest, FileThenEnvironmentWins) {
  env_["ESCHECK_CONFIG"] = Write("a.toml",
                                 "# nightly check\n"
                                 "MongodbAddr = \"db1:27017,db2:27017\"\n"
                                 "DbName = \"other\"\n"
                                 "UserName = \"u\"\n"
                                 "Password = \"from-file\"\n"
                                 "EsURL = \"http://es:9200\"\n");
  env_["ESCHECK_PASSWORD"] = "p@ss:w/o%rd?";
  env_["ESCHECK_ES_USER_NAME"] = "elastic";
  auto s = Load();
  ASSERT_TRUE(s) << s.Err().Message;
  EXPECT_EQ(s->MongodbAddr, "db1:27017,db2:27017");
  EXPECT_EQ(s->DbName, "other");
  EXPECT_EQ(s->UserName, "u");
  EXPECT_EQ(s->Password, "p@ss:w/o%rd?");
  EXPECT_EQ(s->EsURL, "http://es:9200");
  EXPECT_EQ(s->EsUserName, "elastic");
  EXPECT_EQ(s->EsPassword, "");
}

TEST_F(SettingsTest, Defaults) {
  Required();
  auto s = Load();
  ASSERT_TRUE(s) << s.Err().Message;
  EXPECT_EQ(s->DbName, "tnd");
  EXPECT_EQ(s->UserName, "");
  EXPECT_EQ(s->Password, "");
}

TEST_F(SettingsTest, SecretsFromFiles) {
  Required();
  env_["ESCHECK_PASSWORD_FILE"] = Write("pw", "s3cret\n");
  env_["ESCHECK_ES_PASSWORD_FILE"] = Write("espw", "line1\r\n");
  auto s = Load();
  ASSERT_TRUE(s) << s.Err().Message;
  EXPECT_EQ(s->Password, "s3cret");
  EXPECT_EQ(s->EsPassword, "line1");
}

struct ErrorCase {
  const char* Name;
  std::map<std::string, std::string> Env;
  const char* File;  // settings file text, or nullptr for none
  const char* Want;  // text the error must contain
};

TEST_F(SettingsTest, ErrorsNameTheSetting) {
  const ErrorCase cases[] = {
      {"no store address",
       {{"ESCHECK_ES_URL", "http://x:1"}},
       "",
       "MongodbAddr (ESCHECK_MONGODB_ADDR) is required"},
      {"no search url",
       {{"ESCHECK_MONGODB_ADDR", "x:1"}},
       "",
       "EsURL (ESCHECK_ES_URL) is required"},
      {"empty db name",
       {{"ESCHECK_MONGODB_ADDR", "x:1"}, {"ESCHECK_ES_URL", "http://x:1"}, {"ESCHECK_DB_NAME", ""}},
       "",
       "DbName"},
      {"unknown key",
       {},
       "MongodbAddr = \"x:1\"\nEsUrl = \"http://x\"\n",
       "line 2: unknown setting (see escheck --help for the names)"},
      {"not a text", {}, "MongodbAddr = 27017\n", "line 1: setting MongodbAddr must be a text"},
      {"malformed toml", {}, "MongodbAddr = \"x:1\"\nEsURL = \n", "line 2"},
      {"both secret sources",
       {{"ESCHECK_MONGODB_ADDR", "x:1"},
        {"ESCHECK_ES_URL", "http://x:1"},
        {"ESCHECK_PASSWORD", "a"},
        {"ESCHECK_PASSWORD_FILE", "/nonexistent"}},
       "",
       "set only one of ESCHECK_PASSWORD and ESCHECK_PASSWORD_FILE"},
      {"unreadable secret",
       {{"ESCHECK_MONGODB_ADDR", "x:1"},
        {"ESCHECK_ES_URL", "http://x:1"},
        {"ESCHECK_ES_PASSWORD_FILE", "/nonexistent/pw"}},
       "",
       "ESCHECK_ES_PASSWORD_FILE: cannot read file /nonexistent/pw"},
      // Looked at before it is read: neither an empty password nor one
      // that never ends.
      {"a secret file that is a directory",
       {{"ESCHECK_MONGODB_ADDR", "x:1"},
        {"ESCHECK_ES_URL", "http://x:1"},
        {"ESCHECK_ES_PASSWORD_FILE", "/"}},
       "",
       "ESCHECK_ES_PASSWORD_FILE: cannot read file /: not a regular file"},
      {"a secret file that never ends",
       {{"ESCHECK_MONGODB_ADDR", "x:1"},
        {"ESCHECK_ES_URL", "http://x:1"},
        {"ESCHECK_ES_API_KEY_FILE", "/dev/zero"}},
       "",
       "ESCHECK_ES_API_KEY_FILE: cannot read file /dev/zero: not a regular file"},
      {"missing named file",
       {{"ESCHECK_CONFIG", "/nonexistent/escheck.toml"}},
       nullptr,
       "/nonexistent/escheck.toml (ESCHECK_CONFIG) does not exist"},
  };
  for (const auto& c : cases) {
    env_ = c.Env;
    if (c.File) env_["ESCHECK_CONFIG"] = Write("case.toml", c.File);
    auto s = Load();
    ASSERT_FALSE(s) << c.Name;
    EXPECT_NE(s.Err().Message.find(c.Want), std::string::npos) << c.Name << ": " << s.Err().Message;
  }
}

// The API key is the node's one credential when it is set: with a user, a
// password or credentials in the URL it is refused, and so is a key not in
// the form the node gives it. No error repeats it or the password.
TEST_F(SettingsTest, ApiKeyAloneAndInItsForm) {
  // base64("VuaCfGcBCdbkQm-e5aOx:ui2lp2axTNmsyakw9tvNnw"), as the node returns it.
  const std::string key = "VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==";
  struct Case {
    const char* Name;
    std::map<std::string, std::string> Env;
    const char* File;  // settings file text, or nullptr for none
    const char* Want;  // nullptr: loads, with the key
  };
  const std::string keyFile = Write("key", key + "\n");
  const Case cases[] = {
      {"the key alone", {{"ESCHECK_ES_API_KEY", key}}, nullptr, nullptr},
      {"from its file", {{"ESCHECK_ES_API_KEY_FILE", keyFile}}, nullptr, nullptr},
      {"in the settings file",
       {},
       "EsAPIKey = \"VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==\"\n",
       nullptr},
      {"with a user",
       {{"ESCHECK_ES_API_KEY", key}, {"ESCHECK_ES_USER_NAME", "escheck"}},
       nullptr,
       "set either EsAPIKey (ESCHECK_ES_API_KEY) or EsUserName and EsPassword, not both"},
      {"with a password",
       {{"ESCHECK_ES_API_KEY", key}, {"ESCHECK_ES_PASSWORD", "hunter2"}},
       nullptr,
       "set either EsAPIKey (ESCHECK_ES_API_KEY) or EsUserName and EsPassword, not both"},
      {"with a user in the file, the key in the environment",
       {{"ESCHECK_ES_API_KEY", key}},
       "EsUserName = \"escheck\"\n",
       "or EsUserName and EsPassword, not both"},
      {"with credentials in the URL",
       {{"ESCHECK_ES_API_KEY", key}, {"ESCHECK_ES_URL", "https://escheck:hunter2@es:9200"}},
       nullptr,
       "set either EsAPIKey (ESCHECK_ES_API_KEY) or credentials in EsURL (ESCHECK_ES_URL), not "
       "both"},
      {"with a user only in the URL",
       {{"ESCHECK_ES_API_KEY", key}, {"ESCHECK_ES_URL", "https://escheck@es:9200"}},
       nullptr,
       "or credentials in EsURL"},
      {"with credentials in a URL the client would refuse",
       {{"ESCHECK_ES_API_KEY", key}, {"ESCHECK_ES_URL", "https://escheck:hunter2@es%2540x"}},
       nullptr,
       "or credentials in EsURL"},
      {"both the key and its file",
       {{"ESCHECK_ES_API_KEY", key}, {"ESCHECK_ES_API_KEY_FILE", keyFile}},
       nullptr,
       "set only one of ESCHECK_ES_API_KEY and ESCHECK_ES_API_KEY_FILE"},
      {"the id and key, not encoded",
       {{"ESCHECK_ES_API_KEY", "VuaCfGcBCdbkQm-e5aOx:ui2lp2axTNmsyakw9tvNnw"}},
       nullptr,
       "setting EsAPIKey (ESCHECK_ES_API_KEY) must be the encoded key as Elasticsearch returns it "
       "(base64 of id:api_key)"},
      {"the api_key part only",
       {{"ESCHECK_ES_API_KEY", "dWkybHAyYXhUTm1zeWFrdzl0dk5udw=="}},
       nullptr,
       "must be the encoded key"},
      {"a line end in it",
       {{"ESCHECK_ES_API_KEY", key + "\r\nX-Other: hunter2"}},
       nullptr,
       "must be the encoded key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    env_.clear();
    if (c.File) env_["ESCHECK_CONFIG"] = Write("key.toml", c.File);
    Required();
    for (const auto& [k, v] : c.Env) env_[k] = v;
    auto s = Load();
    if (!c.Want) {
      ASSERT_TRUE(s) << s.Err().Message;
      EXPECT_EQ(s->EsAPIKey, key);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_NE(s.Err().Message.find(c.Want), std::string::npos) << s.Err().Message;
    for (const char* secret : {"VnVhQ2ZH", "VuaCfGcB", "dWkybHAy", "hunter2"}) {
      EXPECT_EQ(s.Err().Message.find(secret), std::string::npos) << s.Err().Message;
    }
  }
}

struct IntervalCase {
  const char* Text;
  std::optional<long> WantMs;  // nullopt: rejected
};

TEST_F(SettingsTest, RequestIntervalInSeconds) {
  const IntervalCase cases[] = {
      {"1", 1000},
      {"0.25", 250},
      {"0", 0},
      {"2.5", 2500},
      {"0.001", 1},
      {"3600", 3600000},
      {"", 1000},
      {"3601", std::nullopt},
      {"-1", std::nullopt},
      {"1.2345", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    env_.clear();
    Required();
    env_["ESCHECK_REQUEST_INTERVAL"] = c.Text;
    auto s = Load();
    if (!c.WantMs) {
      ASSERT_FALSE(s) << c.Text;
      EXPECT_EQ(s.Err().Message,
                "setting RequestInterval (ESCHECK_REQUEST_INTERVAL) must be a number of seconds "
                "from 0 to 3600")
          << c.Text;
      continue;
    }
    ASSERT_TRUE(s) << c.Text << ": " << s.Err().Message;
    EXPECT_EQ(s->RequestInterval.count(), *c.WantMs) << c.Text;
  }
  // In the file, a bare number serves too.
  env_.clear();
  Required();
  env_["ESCHECK_CONFIG"] = Write("interval.toml", "RequestInterval = 0.5\n");
  auto s = Load();
  ASSERT_TRUE(s) << s.Err().Message;
  EXPECT_EQ(s->RequestInterval.count(), 500);
}

struct SecretCase {
  const char* Name;
  std::map<std::string, std::string> Env;
  const char* File;
};

// A secret put in the wrong place is never repeated by the error about it.
TEST_F(SettingsTest, ErrorsNeverEchoASecret) {
  const std::string secret = "hunter2-Geheim";
  const std::map<std::string, std::string> required = {{"ESCHECK_MONGODB_ADDR", "x:1"},
                                                       {"ESCHECK_ES_URL", "http://x:1"}};
  const SecretCase cases[] = {
      {"pasted as a key", {}, "hunter2-Geheim = \"x\"\nMongodbAddr = \"x:1\"\n"},
      {"value of a misspelt key", {}, "Passwort = \"hunter2-Geheim\"\n"},
      {"unquoted value", {}, "Password = hunter2-Geheim\n"},
      {"unterminated value", {}, "Password = \"hunter2-Geheim\n"},
      {"key and value swapped", {}, "\"hunter2-Geheim\" = Password\n"},
      {"no equals sign", {}, "Password hunter2-Geheim\n"},
      {"as a flag in the file", {}, "MongoTLS = \"hunter2-Geheim\"\n"},
      {"as a count in the file", {}, "MaxRequests = \"hunter2-Geheim\"\n"},
      {"as a flag in the environment", {{"ESCHECK_MONGODB_TLS", "hunter2-Geheim"}}, nullptr},
      {"as a count in the environment", {{"ESCHECK_MAX_REQUESTS", "hunter2-Geheim"}}, nullptr},
      {"as the check mode", {{"ESCHECK_CHECK_MODE", "hunter2-Geheim"}}, nullptr},
  };
  for (const auto& c : cases) {
    env_ = required;
    for (const auto& [k, v] : c.Env) env_[k] = v;
    if (c.File) env_["ESCHECK_CONFIG"] = Write("secret.toml", c.File);
    auto s = Load();
    ASSERT_FALSE(s) << c.Name;
    EXPECT_EQ(s.Err().Message.find("hunter2"), std::string::npos)
        << c.Name << ": " << s.Err().Message;
    EXPECT_EQ(s.Err().Message.find(secret), std::string::npos) << c.Name;
    if (c.File) {
      EXPECT_NE(s.Err().Message.find("secret.toml line 1"), std::string::npos)
          << c.Name << ": " << s.Err().Message;
    }
  }
}

TEST_F(SettingsTest, OperatorSettings) {
  env_["ESCHECK_CONFIG"] =
      Write("o.toml",
            "MongodbAddr = \"x:1\"\nEsURL = \"https://x:1\"\n"
            "MaxRequests = 250\nEsInsecureSkipVerify = true\n"
            "MongoCAFile = \"" +
                Write("ca.pem", "-----BEGIN CERTIFICATE-----\n") + "\"\nLockFile = \"\"\n");
  auto s = Load();
  ASSERT_TRUE(s) << s.Err().Message;
  EXPECT_EQ(s->MaxRequests, 250);
  EXPECT_TRUE(s->EsInsecureSkipVerify);
  EXPECT_TRUE(s->UseMongoTLS());  // a CA file means TLS
  EXPECT_EQ(s->LockFile, "");

  env_.clear();
  Required();
  auto d = Load();
  ASSERT_TRUE(d) << d.Err().Message;
  EXPECT_FALSE(d->MaxRequests);
  EXPECT_FALSE(d->EsInsecureSkipVerify);
  EXPECT_FALSE(d->UseMongoTLS());
  EXPECT_FALSE(d->LockFile);  // the default lock, which may be skipped
  EXPECT_FALSE(d->BatchedChecks());

  env_["ESCHECK_CHECK_MODE"] = "mget";
  env_["ESCHECK_MGET_BATCH_SIZE"] = "500";
  auto m = Load();
  ASSERT_TRUE(m) << m.Err().Message;
  EXPECT_TRUE(m->BatchedChecks());
  EXPECT_EQ(m->MgetBatchSize, 500u);

  // An empty variable puts a count back to its default.
  env_["ESCHECK_MGET_BATCH_SIZE"] = "";
  env_["ESCHECK_MAX_REQUESTS"] = "";
  auto e = Load();
  ASSERT_TRUE(e) << e.Err().Message;
  EXPECT_EQ(e->MgetBatchSize, 100u);
  EXPECT_FALSE(e->MaxRequests);

  for (const auto& [var, value, want] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ESCHECK_MAX_REQUESTS", "-1",
            "MaxRequests (ESCHECK_MAX_REQUESTS) must be a whole number"},
           {"ESCHECK_MAX_REQUESTS", "ten", "MaxRequests"},
           {"ESCHECK_MONGODB_TLS", "yes", "MongoTLS (ESCHECK_MONGODB_TLS) must be true or false"},
           {"ESCHECK_ES_INSECURE_SKIP_VERIFY", "1", "EsInsecureSkipVerify"},
           {"ESCHECK_CHECK_MODE", "bulk", "CheckMode (ESCHECK_CHECK_MODE) must be head or mget"},
           {"ESCHECK_MGET_BATCH_SIZE", "0",
            "MgetBatchSize (ESCHECK_MGET_BATCH_SIZE) must be a number"},
           {"ESCHECK_MGET_BATCH_SIZE", "20000", "MgetBatchSize"}}) {
    env_.clear();
    Required();
    env_[var] = value;
    auto bad = Load();
    ASSERT_FALSE(bad) << var;
    EXPECT_NE(bad.Err().Message.find(want), std::string::npos) << bad.Err().Message;
  }
}

TEST_F(SettingsTest, IndexSideSettings) {
  Required();
  auto d = Load();
  ASSERT_TRUE(d) << d.Err().Message;
  EXPECT_EQ(d->IndexTimeField, "");
  EXPECT_FALSE(d->FindOrphans);
  EXPECT_FALSE(d->DeleteOrphans);
  EXPECT_EQ(d->MaxDeletes, 100u);
  EXPECT_EQ(d->MaxDeleteShare, 0.05);
  EXPECT_EQ(d->MaxFailedCheckShare, 0.01);
  EXPECT_EQ(d->IndexName, "bidding");

  env_["ESCHECK_CONFIG"] = Write("i.toml",
                                 "IndexTimeField = \"meta.created\"\nFindOrphans = true\n"
                                 "DeleteOrphans = \"true\"\nMaxDeletes = 7\n"
                                 "MaxDeleteShare = 0.25\nMaxFailedCheckShare = 1\n"
                                 "IndexName = \"bidding-v2\"\n");
  auto s = Load();
  ASSERT_TRUE(s) << s.Err().Message;
  EXPECT_EQ(s->IndexTimeField, "meta.created");
  EXPECT_TRUE(s->FindOrphans);
  EXPECT_TRUE(s->DeleteOrphans);
  EXPECT_EQ(s->MaxDeletes, 7u);
  EXPECT_EQ(s->MaxDeleteShare, 0.25);
  EXPECT_EQ(s->MaxFailedCheckShare, 1.0);
  EXPECT_EQ(s->IndexName, "bidding-v2");
  env_["ESCHECK_MAX_DELETE_SHARE"] = "0";
  env_["ESCHECK_MAX_FAILED_CHECK_SHARE"] = "0.005";
  s = Load();
  ASSERT_TRUE(s) << s.Err().Message;
  EXPECT_EQ(s->MaxDeleteShare, 0.0);
  EXPECT_EQ(s->MaxFailedCheckShare, 0.005);

  struct Case {
    std::map<std::string, std::string> Vars;
    const char* Want;
  };
  const Case cases[] = {
      {{{"ESCHECK_FIND_ORPHANS", "true"}},
       "FindOrphans needs the setting IndexTimeField (ESCHECK_INDEX_TIME_FIELD)"},
      {{{"ESCHECK_DELETE_ORPHANS", "true"}}, "DeleteOrphans needs the setting IndexTimeField"},
      {{{"ESCHECK_INDEX_TIME_FIELD", "created*"}}, "must name one field (no * or ,)"},
      {{{"ESCHECK_INDEX_TIME_FIELD", "a,b"}}, "must name one field"},
      {{{"ESCHECK_MAX_DELETES", "100001"}}, "MaxDeletes (ESCHECK_MAX_DELETES) must be a number"},
      {{{"ESCHECK_MAX_DELETES", "-1"}}, "MaxDeletes"},
      {{{"ESCHECK_MAX_DELETE_SHARE", "5%"}},
       "MaxDeleteShare (ESCHECK_MAX_DELETE_SHARE) must be a number from 0 to 1"},
      {{{"ESCHECK_MAX_DELETE_SHARE", "1.5"}}, "MaxDeleteShare"},
      {{{"ESCHECK_MAX_DELETE_SHARE", "-0.1"}}, "MaxDeleteShare"},
      {{{"ESCHECK_MAX_DELETE_SHARE", "1e-2"}}, "MaxDeleteShare"},
      {{{"ESCHECK_MAX_FAILED_CHECK_SHARE", ".5"}}, "MaxFailedCheckShare"},
      {{{"ESCHECK_MAX_FAILED_CHECK_SHARE", "0.5.1"}}, "MaxFailedCheckShare"},
      // A name that would ask for more than one index, another endpoint,
      // or what the engines refuse.
      {{{"ESCHECK_INDEX_NAME", ""}}, "IndexName (ESCHECK_INDEX_NAME) must not be empty"},
      {{{"ESCHECK_INDEX_NAME", "bidding,other"}}, "IndexName (ESCHECK_INDEX_NAME) must name one"},
      {{{"ESCHECK_INDEX_NAME", "bid*"}}, "must name one index or alias"},
      {{{"ESCHECK_INDEX_NAME", "_all"}}, "must not start with _"},
      {{{"ESCHECK_INDEX_NAME", "-bidding"}}, "must not start with _"},
      {{{"ESCHECK_INDEX_NAME", "bidding/_doc"}}, "must name one index or alias"},
      {{{"ESCHECK_INDEX_NAME", "Bidding"}}, "must be in lower case"},
      {{{"ESCHECK_INDEX_NAME", ".."}}, "nor be . or .."},
  };
  for (const auto& c : cases) {
    env_.clear();
    Required();
    for (const auto& [k, v] : c.Vars) env_[k] = v;
    auto bad = Load();
    ASSERT_FALSE(bad) << c.Want;
    EXPECT_NE(bad.Err().Message.find(c.Want), std::string::npos) << bad.Err().Message;
  }
}

struct NamesCase {
  const char* Name;
  std::string File;  // the settings file's CompareFields/ChangedField lines
  std::map<std::string, std::string> Env;
  std::vector<std::string> WantCompare;
  std::string WantChanged;
  std::string WantError;  // empty: loads
};

// The compared fields and the change field: a TOML array or one text with
// commas, the variable winning; every name a top-level field name, none
// twice, and the error never repeating a name.
TEST_F(SettingsTest, FieldNames) {
  const NamesCase cases[] = {
      {"array", "CompareFields = [\"title\", \"price\"]\n", {}, {"title", "price"}, "", ""},
      {"text with commas and spaces",
       "CompareFields = \" title , price\"\n",
       {},
       {"title", "price"},
       "",
       ""},
      {"the variable wins",
       "CompareFields = [\"title\"]\n",
       {{"ESCHECK_COMPARE_FIELDS", "site,pici"}},
       {"site", "pici"},
       "",
       ""},
      {"an empty variable turns it off",
       "CompareFields = [\"title\"]\n",
       {{"ESCHECK_COMPARE_FIELDS", ""}},
       {},
       "",
       ""},
      {"an empty array", "CompareFields = []\n", {}, {}, "", ""},
      {"unicode names", "CompareFields = [\"标题\"]\n", {}, {"标题"}, "", ""},
      {"change field", "ChangedField = \"updated\"\n", {}, {}, "updated", ""},
      {"change field from the variable",
       "",
       {{"ESCHECK_CHANGED_FIELD", "modified"}},
       {},
       "modified",
       ""},
      {"an empty name in an array",
       "CompareFields = [\"a\", \"\"]\n",
       {},
       {},
       "",
       "line 1: setting CompareFields (ESCHECK_COMPARE_FIELDS) name 2 is empty"},
      {"a trailing comma",
       "",
       {{"ESCHECK_COMPARE_FIELDS", "a,"}},
       {},
       "",
       "setting CompareFields (ESCHECK_COMPARE_FIELDS) name 2 is empty"},
      {"a dotted name",
       "CompareFields = [\"secretsecret.b\"]\n",
       {},
       {},
       "",
       "name 1 holds a \".\" (only top-level fields can be named)"},
      {"_id",
       "",
       {{"ESCHECK_COMPARE_FIELDS", "a,_id"}},
       {},
       "",
       "name 2 is _id, which every check compares already"},
      {"an operator", "CompareFields = [\"$where\"]\n", {}, {}, "", "name 1 starts with $"},
      {"a wildcard", "CompareFields = [\"ti*\"]\n", {}, {}, "", "name 1 holds a \"*\""},
      {"a comma inside an array's name",
       "CompareFields = [\"a,b\"]\n",
       {},
       {},
       "",
       "name 1 holds a \",\""},
      {"a control character",
       "CompareFields = [\"a\\u0000b\"]\n",
       {},
       {},
       "",
       "name 1 holds a control character"},
      {"twice",
       "CompareFields = [\"secretsecret\", \"b\", \"secretsecret\"]\n",
       {},
       {},
       "",
       "names 1 and 3 are the same"},
      {"too many",
       "",
       {{"ESCHECK_COMPARE_FIELDS", "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q"}},
       {},
       "",
       "may name at most 16 fields"},
      {"not texts",
       "CompareFields = [1, 2]\n",
       {},
       {},
       "",
       "setting CompareFields must be a list of texts"},
      {"a change field that is two",
       "ChangedField = \"a,b\"\n",
       {},
       {},
       "",
       "ChangedField (ESCHECK_CHANGED_FIELD) names one field"},
      {"a dotted change field",
       "",
       {{"ESCHECK_CHANGED_FIELD", "meta.updated"}},
       {},
       "",
       "ChangedField (ESCHECK_CHANGED_FIELD) holds a \".\""},
      {"_id as the change field", "ChangedField = \"_id\"\n", {}, {}, "", "is _id"},
      {"a change field as an array",
       "ChangedField = [\"a\"]\n",
       {},
       {},
       "",
       "setting ChangedField must be a text in quotes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    env_ = c.Env;
    env_["ESCHECK_CONFIG"] = Write("names.toml", c.File);
    Required();
    auto s = Load();
    if (!c.WantError.empty()) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.Err().Message.find(c.WantError), std::string::npos) << s.Err().Message;
      EXPECT_EQ(s.Err().Message.find("secretsecret"), std::string::npos) << s.Err().Message;
      continue;
    }
    ASSERT_TRUE(s) << s.Err().Message;
    EXPECT_EQ(s->CompareFields, c.WantCompare);
    EXPECT_EQ(s->ChangedField, c.WantChanged);
    // Comparing content takes the batched checks, whatever CheckMode says.
    EXPECT_EQ(s->BatchedChecks(), !c.WantCompare.empty());
  }
}

TEST_F(SettingsTest, ErrorsNeverShowSecrets) {
  env_["ESCHECK_CONFIG"] =
      Write("s.toml", "Password = \"hunter2\"\nEsPassword = \"hunter3\"\nBogus = \"hunter4\"\n");
  auto s = Load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.Err().Message.find("hunter"), std::string::npos) << s.Err().Message;
}

// A file that holds a secret and that every user of the host can read (a
// copy of the sample made under umask 022) is said; owner and group are the
// operator's to choose. The secret itself is never in the line.
TEST_F(SettingsTest, AFileWithASecretThatEveryoneCanReadIsSaid) {
  struct Case {
    const char* Name;
    const char* Text;  // of the settings file
    unsigned Mode;
    const char* PasswordFile;  // mode 0644, its text; nullptr for none
    const char* Want;          // nullptr: no warning
  };
  const Case cases[] = {
      {"a password, 0644", "Password = \"hunter2\"\n", 0644, nullptr, "holds Password, and"},
      {"both passwords, 0604", "Password = \"hunter2\"\nEsPassword = \"hunter3\"\n", 0604, nullptr,
       "holds EsPassword and Password, and"},
      {"the search node's password, 0444", "EsPassword = \"hunter3\"\n", 0444, nullptr,
       "holds EsPassword, and"},
      {"the API key, 0644", "EsAPIKey = \"aHVudGVyMjpodW50ZXIy\"\n", 0644, nullptr,
       "holds EsAPIKey, and"},
      {"a password written into the search node's URL, 0644",
       "EsURL = \"http://escheck:hunter5@127.0.0.1:9200\"\n", 0644, nullptr,
       "holds EsURL (a password in it), and"},
      {"a password in a URL the client would refuse, 0644",
       "EsURL = \"http://escheck:hunter5@es%2540x:9200\"\n", 0644, nullptr,
       "holds EsURL (a password in it), and"},
      {"a user alone in the search node's URL, 0644", "EsURL = \"http://escheck@127.0.0.1:9200\"\n",
       0644, nullptr, nullptr},
      {"a password, 0640", "Password = \"hunter2\"\n", 0640, nullptr, nullptr},
      {"a password, 0600", "Password = \"hunter2\"\n", 0600, nullptr, nullptr},
      {"no secret, 0644", "DbName = \"tnd\"\n", 0644, nullptr, nullptr},
      {"an empty password, 0644", "Password = \"\"\n", 0644, nullptr, nullptr},
      {"a password file, 0644", "", 0600, "hunter2\n", "ESCHECK_PASSWORD_FILE "},
      {"an empty password file, 0644", "", 0600, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    env_.clear();
    const std::string file = Write("s.toml", c.Text);
    ASSERT_EQ(::chmod(file.c_str(), c.Mode), 0);
    env_["ESCHECK_CONFIG"] = file;
    if (c.PasswordFile) {
      env_["ESCHECK_PASSWORD_FILE"] = Write("pw", c.PasswordFile);
      ASSERT_EQ(::chmod((dir_ / "pw").c_str(), 0644), 0);
    }
    Required();
    const std::optional<std::string> warning = WarningOf();
    if (!c.Want) {
      EXPECT_FALSE(warning) << *warning;
      continue;
    }
    ASSERT_TRUE(warning);
    const std::string& line = *warning;
    EXPECT_NE(line.find(c.Want), std::string::npos) << line;
    EXPECT_NE(line.find(c.PasswordFile ? (dir_ / "pw").string() : file), std::string::npos) << line;
    char mode[32];
    std::snprintf(mode, sizeof(mode), "(mode %04o)", c.PasswordFile ? 0644u : c.Mode);
    EXPECT_NE(line.find(mode), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter"), std::string::npos) << line;
    EXPECT_EQ(line.find("aHVudGVy"), std::string::npos) << line;
  }
}

// Credentials for the search node over http:// to a host that is not this
// one's loopback are said; over https://, to loopback, or with none, not.
// A %00 in EsURL's user or password is refused, without repeating it.
TEST_F(SettingsTest, PlainHttpCredentialsAreSaidAndACutPasswordRefused) {
  struct Case {
    const char* Url;
    std::map<std::string, std::string> More;
    bool Said;
  };
  const Case cases[] = {
      {"http://es.internal:9200",
       {{"ESCHECK_ES_USER_NAME", "u"}, {"ESCHECK_ES_PASSWORD", "p"}},
       true},
      {"http://u:hunter2@es.internal:9200", {}, true},
      {"http://es.internal:9200", {{"ESCHECK_ES_API_KEY", "aHVudGVyMjpodW50ZXIy"}}, true},
      {"http://es.internal:9200", {}, false},
      {"https://es.internal:9200",
       {{"ESCHECK_ES_USER_NAME", "u"}, {"ESCHECK_ES_PASSWORD", "p"}},
       false},
      {"http://u:hunter2@127.0.0.1:9200", {}, false},
      {"http://u:hunter2@localhost:9200", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    env_.clear();
    Required();
    env_["ESCHECK_ES_URL"] = c.Url;
    for (const auto& [k, v] : c.More) env_[k] = v;
    auto s = Load();
    ASSERT_TRUE(s) << s.Err().Message;
    bool said = false;
    for (const auto& w : s->Warnings) {
      said = said || w.find(
                         "warning: EsURL is http:// to es.internal, which is not this host's "
                         "loopback") == 0;
      EXPECT_EQ(w.find("hunter2"), std::string::npos) << w;
    }
    EXPECT_EQ(said, c.Said);
  }
  env_.clear();
  Required();
  env_["ESCHECK_ES_URL"] = "http://escheck:hunter%002@127.0.0.1:9200";
  auto cut = Load();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.Err().Message,
            "setting EsURL (ESCHECK_ES_URL): its user or password holds %00, which would cut it "
            "short");
}

// A settings file that a user other than root and the process's own could
// change is said: its mode, its owner (as root only), or its directory.
TEST_F(SettingsTest, AFileOthersCanChangeIsSaid) {
  struct Case {
    const char* Name;
    unsigned Mode;
    unsigned DirectoryMode;
    uid_t Owner;
    const char* Want;  // nullptr: no warning
  };
  const Case cases[] = {
      {"0600", 0600, 0755, 0, nullptr},
      {"0644", 0644, 0755, 0, nullptr},
      {"0664: its group can write it", 0664, 0755, 0, "(the file (owner uid "},
      {"0646: all can write it", 0646, 0755, 0, "(the file (owner uid "},
      {"in a directory all can write", 0600, 0777, 0, "(the directory "},
      {"in a sticky directory, as /tmp is", 0600, 01777, 0, nullptr},
      {"another user's", 0600, 0755, 65534, "(the file (owner uid 65534, mode 0600))"},
  };
  const fs::path sub = dir_ / "sub";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Owner != 0 && ::geteuid() != 0) continue;
    fs::remove_all(sub);
    fs::create_directories(sub);
    const std::string file = (sub / "s.toml").string();
    std::ofstream(file) << "DbName = \"tnd\"\n";
    ASSERT_EQ(::chmod(file.c_str(), c.Mode), 0);
    ASSERT_EQ(::chmod(sub.c_str(), c.DirectoryMode), 0);
    if (c.Owner != 0) {
      ASSERT_EQ(::chown(file.c_str(), c.Owner, c.Owner), 0);
    }
    env_.clear();
    env_["ESCHECK_CONFIG"] = file;
    Required();
    const std::optional<std::string> warning = WarningOf();
    if (!c.Want) {
      EXPECT_FALSE(warning) << *warning;
      continue;
    }
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->find("warning: the settings file " + file +
                            " can be changed by users other than root and this run's "),
              0u)
        << *warning;
    EXPECT_NE(warning->find(c.Want), std::string::npos) << *warning;
  }
  ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
}

// The collection, the indexing service and the reply port are settings,
// each defaulting to what the job has always used; a value the run could
// not use is a settings error.
TEST_F(SettingsTest, CollectionIndexerAndReplyPort) {
  Required();
  auto d = Load();
  ASSERT_TRUE(d) << d.Err().Message;
  EXPECT_EQ(d->CollectionName, "bidding");
  EXPECT_EQ(d->IndexerAddr, "127.0.0.1:17833");
  EXPECT_EQ(d->ReplyPort, 1199u);

  env_["ESCHECK_CONFIG"] = Write("n.toml",
                                 "CollectionName = \"bids.v2\"\nIndexerAddr = \"127.0.0.2:9\"\n"
                                 "ReplyPort = 0\n");
  auto s = Load();
  ASSERT_TRUE(s) << s.Err().Message;
  EXPECT_EQ(s->CollectionName, "bids.v2");
  EXPECT_EQ(s->IndexerAddr, "127.0.0.2:9");
  EXPECT_EQ(s->ReplyPort, 0u);

  struct Case {
    const char* Var;
    const char* Value;
    const char* Want;
  };
  const Case cases[] = {
      {"ESCHECK_COLLECTION_NAME", "", "CollectionName (ESCHECK_COLLECTION_NAME) must not be empty"},
      {"ESCHECK_COLLECTION_NAME", "system.users", "must not start with system."},
      {"ESCHECK_COLLECTION_NAME", "bid$ding", "must not hold a $"},
      {"ESCHECK_COLLECTION_NAME", "bid\nding", "control character"},
      {"ESCHECK_INDEXER_ADDR", "127.0.0.1",
       "IndexerAddr (ESCHECK_INDEXER_ADDR) must be a loopback"},
      {"ESCHECK_INDEXER_ADDR", "10.0.0.1:17833", "binds the loopback only"},
      {"ESCHECK_INDEXER_ADDR", "localhost:17833", "binds the loopback only"},
      {"ESCHECK_INDEXER_ADDR", "127.0.0.1:0", "PORT 1 to 65535"},
      {"ESCHECK_INDEXER_ADDR", "127.0.0.1:65536", "PORT 1 to 65535"},
      {"ESCHECK_INDEXER_ADDR", "127.0.0.1:+80", "PORT 1 to 65535"},
      {"ESCHECK_REPLY_PORT", "65536", "ReplyPort (ESCHECK_REPLY_PORT) must be a number from 0"},
      {"ESCHECK_REPLY_PORT", "-1", "ReplyPort"},
  };
  for (const auto& c : cases) {
    env_.clear();
    Required();
    env_[c.Var] = c.Value;
    auto bad = Load();
    ASSERT_FALSE(bad) << c.Var << "=" << c.Value;
    EXPECT_NE(bad.Err().Message.find(c.Want), std::string::npos) << bad.Err().Message;
  }
}

// A misspelt variable would leave its setting at its default without a
// word: each ESCHECK_ name the job does not read is warned of, with the
// known name it is a slip of, and never with its value.
TEST_F(SettingsTest, UnknownVariablesAreWarnedOf) {
  struct Case {
    const char* Name;
    const char* Warning;  // nullptr: none
  };
  const Case cases[] = {
      {"ESCHECK_MAX_REQUEST", "(did you mean ESCHECK_MAX_REQUESTS?)"},
      {"ESCHECK_MONGO_ADDR", "(did you mean ESCHECK_MONGODB_ADDR?)"},
      {"ESCHECK_ES_APIKEY_FILE", "(did you mean ESCHECK_ES_API_KEY_FILE?)"},
      {"ESCHECK_CONFG", "(did you mean ESCHECK_CONFIG?)"},
      {"ESCHECK_SWEEP", "(the settings are listed in escheck --help)"},
      {"ESCHECK_MAX_REQUESTS", nullptr},
      {"ESCHECK_PASSWORD_FILE", nullptr},
      {"escheck_max_requests", nullptr},  // not the job's form of names
      {"PATH", nullptr},
  };
  for (const Case& c : cases) {
    env_.clear();
    Required();
    const std::string name = c.Name;
    env_[c.Name] = name == "ESCHECK_PASSWORD_FILE"  ? Write("pw", "x")
                   : name == "ESCHECK_MAX_REQUESTS" ? "5"
                   : name == "ESCHECK_CONFG"        ? env_["ESCHECK_CONFIG"]
                                                    : "s3cret-value";
    if (name == "ESCHECK_PASSWORD_FILE") fs::permissions(env_[c.Name], fs::perms(0600));
    std::vector<std::string> names;
    for (const auto& [k, v] : env_) names.push_back(k);
    auto s = LoadSettings(
        [this](std::string_view k) -> std::optional<std::string> {
          auto it = env_.find(std::string(k));
          if (it == env_.end()) return std::nullopt;
          return it->second;
        },
        names);
    ASSERT_TRUE(s) << c.Name << ": " << s.Err().Message;
    if (!c.Warning) {
      EXPECT_TRUE(s->Warnings.empty()) << c.Name << ": " << s->Warnings.front();
      continue;
    }
    ASSERT_EQ(s->Warnings.size(), 1u) << c.Name;
    EXPECT_EQ(s->Warnings[0], "warning: the environment's " + std::string(c.Name) +
                                  " is no setting of escheck, and is ignored " + c.Warning);
    EXPECT_EQ(s->Warnings[0].find("s3cret"), std::string::npos);
  }
}

// A CA file beside an http:// URL to another host is a scheme mistake, said
// at every run; to this host's loopback it is a local proxy's.
TEST_F(SettingsTest, ACaFileBesidePlainHttpIsSaid) {
  for (const auto& [url, said] :
       std::vector<std::pair<std::string, bool>>{{"http://search.example:9200", true},
                                                 {"https://search.example:9200", false},
                                                 {"http://127.0.0.1:9200", false}}) {
    env_.clear();
    Required();
    env_["ESCHECK_ES_URL"] = url;
    env_["ESCHECK_ES_CA_FILE"] = Write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    const auto warning = WarningOf();
    EXPECT_EQ(warning.has_value(), said) << url;
    if (warning) {
      EXPECT_THAT(*warning, ::testing::HasSubstr("is EsURL meant to be https://?"));
    }
  }
}

}  // namespace
}  // namespace escheck
