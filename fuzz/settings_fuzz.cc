// The settings parser on arbitrary file text: no crash, and no error holds a
// word that is not its own wording, a known setting's name or a number, so
// that a secret written in the wrong place is never echoed. A MongodbAddr it
// accepts is then given to the store's connection string: one with user info
// (a password) is refused without a word of it.

#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "timed_tasks/escheck/settings.h"
#include "toolbelt/mongodb/mongodb.h"

namespace {

// Text an error may hold whatever the file says: the names of the settings
// and their variables, and the wording of the messages.
constexpr std::string_view kAllowed =
    "MongodbAddr ESCHECK_MONGODB_ADDR DbName ESCHECK_DB_NAME UserName ESCHECK_USER_NAME "
    "Password ESCHECK_PASSWORD EsURL ESCHECK_ES_URL EsUserName ESCHECK_ES_USER_NAME EsPassword "
    "ESCHECK_ES_PASSWORD EsAPIKey ESCHECK_ES_API_KEY MongoTLS ESCHECK_MONGODB_TLS MongoCAFile "
    "ESCHECK_MONGODB_CA_FILE "
    "EsCAFile ESCHECK_ES_CA_FILE EsInsecureSkipVerify ESCHECK_ES_INSECURE_SKIP_VERIFY "
    "MaxRequests ESCHECK_MAX_REQUESTS LockFile ESCHECK_LOCK_FILE CheckMode ESCHECK_CHECK_MODE "
    "MgetBatchSize ESCHECK_MGET_BATCH_SIZE ScanResumeTries ESCHECK_SCAN_RESUME_TRIES "
    "RequestInterval ESCHECK_REQUEST_INTERVAL of seconds "
    "settings file line column : not valid TOML (expected Key = \"text\") unknown setting (see "
    "escheck --help for the names) setting must be a text in quotes must be true or false must "
    "be a number from to must be a whole number is required must not be empty must be head or "
    "mget AllowMissingIndex ESCHECK_ALLOW_MISSING_INDEX StateFile ESCHECK_STATE_FILE ReplSet "
    "ESCHECK_REPL_SET AuthSource ESCHECK_AUTH_SOURCE LogFormat ESCHECK_LOG_FORMAT must be text or "
    "json set either and or not both credentials in the encoded key as Elasticsearch returns it "
    "(base64 of id:api_key) ScanResumeTries ESCHECK_SCAN_RESUME_TRIES CompareFields "
    "ESCHECK_COMPARE_FIELDS ChangedField ESCHECK_CHANGED_FIELD may name at most fields name is "
    "empty is _id, which every check compares already starts with holds a (only top-level fields "
    "can be named) control character names and are the same names one field must be a list of "
    "texts IndexTimeField ESCHECK_INDEX_TIME_FIELD FindOrphans ESCHECK_FIND_ORPHANS DeleteOrphans "
    "ESCHECK_DELETE_ORPHANS MaxDeletes ESCHECK_MAX_DELETES needs the setting no "
    "CollectionName ESCHECK_COLLECTION_NAME must not start with system hold a control character "
    "IndexerAddr ESCHECK_INDEXER_ADDR must be a loopback address and port PORT the reply endpoint "
    "binds only ReplyPort ESCHECK_REPLY_PORT the CA file it names does not exist cannot be read "
    "holds more than bytes no certificate in PEM form BEGIN CERTIFICATE not a regular file "
    "symbolic link which is followed No such file or directory Permission denied Is a directory "
    "0123456789";

// checkAddress: an address with user info (an "@") is refused with the same
// words whatever it holds, so nothing of it can be echoed.
void checkAddress(const std::string& addr) {
  if (addr.find('@') == std::string::npos) return;
  auto refuse = [](const std::string& a) {
    toolbelt::mongodb::MongodbSim m;
    m.MongodbAddr = a;
    return toolbelt::mongodb::BuildUri(m);
  };
  static const std::string expected = refuse("user:secret@host:1").Err().Message;
  auto uri = refuse(addr);
  if (uri || uri.Err().Message != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The file the parser reads, one per process, gone when the run ends.
  static const struct File {
    std::string Path = "/tmp/escheck-settings-fuzz-" + std::to_string(::getpid());
    ~File() { ::unlink(Path.c_str()); }
  } file;
  const std::string& path = file.Path;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  auto s = escheck::LoadSettings([](std::string_view k) -> std::optional<std::string> {
    if (k == "ESCHECK_CONFIG") return path;
    return std::nullopt;
  });
  if (s) {
    checkAddress(s->MongodbAddr);
    return 0;
  }
  std::string msg = s.Err().Message;
  for (auto at = msg.find(path); at != std::string::npos; at = msg.find(path)) {
    msg.erase(at, path.size());
  }
  // Every word of the error must be wording it would hold anyway, or a
  // number: a word from the file would be an echo.
  static const std::set<std::string, std::less<>> allowed = [] {
    std::set<std::string, std::less<>> words;
    std::string w;
    for (char c : kAllowed) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
        w += c;
      } else if (!w.empty()) {
        words.insert(w);
        w.clear();
      }
    }
    if (!w.empty()) words.insert(w);
    return words;
  }();
  std::string word;
  for (std::size_t i = 0; i <= msg.size(); ++i) {
    const char c = i < msg.size() ? msg[i] : ' ';
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
      continue;
    }
    if (word.empty()) continue;
    const bool number = word.find_first_not_of("0123456789") == std::string::npos;
    if (!number && !allowed.count(word)) std::abort();
    word.clear();
  }
  return 0;
}
