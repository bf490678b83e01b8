#include "timed_tasks/escheck/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>
#include <vector>

#include "timed_tasks/escheck/index_side/index_time.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "toolbelt/bounded_read.h"
#include "toolbelt/common.h"
#include "toolbelt/fd.h"
#include "toolbelt/own_descriptors.h"
#include "toolbelt/text_escape.h"
#include "toolbelt/trusted_path.h"

extern char** environ;

namespace escheck {
namespace {

using toolbelt::Error;
using toolbelt::Result;
using toolbelt::Status;

// What a setting holds, which decides how its text is read.
// A Name is one field name of the store; Names are several, a TOML array
// of texts or one text with the names separated by ",".
enum class Kind { Text, Secret, Flag, Count, Seconds, Name, Names, Share };

using Member = std::variant<std::string Settings::*, std::optional<std::string> Settings::*,
                            bool Settings::*, std::optional<std::int64_t> Settings::*,
                            std::size_t Settings::*, std::chrono::milliseconds Settings::*,
                            std::vector<std::string> Settings::*, double Settings::*>;

// One setting: its name in the file, its variable, its kind (a secret may
// also come from a file), where it is stored, and for a count its range
// (Max 0: no upper bound).
struct Field {
  const char* Key;
  const char* Env;
  Kind What;
  Member Target;
  std::int64_t Min = 0;
  std::int64_t Max = 0;
};

const Field kFields[] = {
    {"MongodbAddr", "ESCHECK_MONGODB_ADDR", Kind::Text, &Settings::MongodbAddr},
    {"DbName", "ESCHECK_DB_NAME", Kind::Text, &Settings::DbName},
    {"UserName", "ESCHECK_USER_NAME", Kind::Text, &Settings::UserName},
    {"Password", "ESCHECK_PASSWORD", Kind::Secret, &Settings::Password},
    {"EsURL", "ESCHECK_ES_URL", Kind::Text, &Settings::EsURL},
    {"EsUserName", "ESCHECK_ES_USER_NAME", Kind::Text, &Settings::EsUserName},
    {"EsPassword", "ESCHECK_ES_PASSWORD", Kind::Secret, &Settings::EsPassword},
    {"EsAPIKey", "ESCHECK_ES_API_KEY", Kind::Secret, &Settings::EsAPIKey},
    {"MongoTLS", "ESCHECK_MONGODB_TLS", Kind::Flag, &Settings::MongoTLS},
    {"MongoCAFile", "ESCHECK_MONGODB_CA_FILE", Kind::Text, &Settings::MongoCAFile},
    {"EsCAFile", "ESCHECK_ES_CA_FILE", Kind::Text, &Settings::EsCAFile},
    {"EsInsecureSkipVerify", "ESCHECK_ES_INSECURE_SKIP_VERIFY", Kind::Flag,
     &Settings::EsInsecureSkipVerify},
    {"MaxRequests", "ESCHECK_MAX_REQUESTS", Kind::Count, &Settings::MaxRequests, 0, 0},
    {"LockFile", "ESCHECK_LOCK_FILE", Kind::Text, &Settings::LockFile},
    {"CheckMode", "ESCHECK_CHECK_MODE", Kind::Text, &Settings::CheckMode},
    {"MgetBatchSize", "ESCHECK_MGET_BATCH_SIZE", Kind::Count, &Settings::MgetBatchSize, 1, 10000},
    {"ScanResumeTries", "ESCHECK_SCAN_RESUME_TRIES", Kind::Count, &Settings::ScanResumeTries, 0,
     20},
    {"RequestInterval", "ESCHECK_REQUEST_INTERVAL", Kind::Seconds, &Settings::RequestInterval, 0,
     3600},
    {"AllowMissingIndex", "ESCHECK_ALLOW_MISSING_INDEX", Kind::Flag, &Settings::AllowMissingIndex},
    {"StateFile", "ESCHECK_STATE_FILE", Kind::Text, &Settings::StateFile},
    {"ReplSet", "ESCHECK_REPL_SET", Kind::Text, &Settings::ReplSet},
    {"AuthSource", "ESCHECK_AUTH_SOURCE", Kind::Text, &Settings::AuthSource},
    {"LogFormat", "ESCHECK_LOG_FORMAT", Kind::Text, &Settings::LogFormat},
    {"IndexTimeField", "ESCHECK_INDEX_TIME_FIELD", Kind::Text, &Settings::IndexTimeField},
    {"FindOrphans", "ESCHECK_FIND_ORPHANS", Kind::Flag, &Settings::FindOrphans},
    {"DeleteOrphans", "ESCHECK_DELETE_ORPHANS", Kind::Flag, &Settings::DeleteOrphans},
    {"MaxDeletes", "ESCHECK_MAX_DELETES", Kind::Count, &Settings::MaxDeletes, 0, 100000},
    {"MaxDeleteShare", "ESCHECK_MAX_DELETE_SHARE", Kind::Share, &Settings::MaxDeleteShare},
    {"MaxFailedCheckShare", "ESCHECK_MAX_FAILED_CHECK_SHARE", Kind::Share,
     &Settings::MaxFailedCheckShare},
    {"IndexName", "ESCHECK_INDEX_NAME", Kind::Text, &Settings::IndexName},
    {"CollectionName", "ESCHECK_COLLECTION_NAME", Kind::Text, &Settings::CollectionName},
    {"IndexerAddr", "ESCHECK_INDEXER_ADDR", Kind::Text, &Settings::IndexerAddr},
    {"ReplyPort", "ESCHECK_REPLY_PORT", Kind::Count, &Settings::ReplyPort, 0, 65535},
    {"CompareFields", "ESCHECK_COMPARE_FIELDS", Kind::Names, &Settings::CompareFields, 0,
     MAX_COMPARE_FIELDS},
    {"ChangedField", "ESCHECK_CHANGED_FIELD", Kind::Name, &Settings::ChangedField},
};

std::string nameOf(const Field& f) { return std::string(f.Key) + " (" + f.Env + ")"; }

// nameFault says what is wrong with one field name of the store, or is
// empty. The name itself is never repeated (it may be a secret pasted in
// the wrong place); the fault says enough to find it.
std::string nameFault(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name == "_id") return "is _id, which every check compares already";
  if (name.front() == '$') return "starts with $";
  for (char c : name) {
    if (c == '.') return "holds a \".\" (only top-level fields can be named)";
    if (c == ',') return "holds a \",\"";
    if (c == '*') return "holds a \"*\"";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "holds a control character";
  }
  return "";
}

// checkNames: each name is a top-level field name, none twice, at most f.Max.
Status checkNames(const Field& f, const std::vector<std::string>& names, const std::string& at) {
  if (f.Max > 0 && names.size() > static_cast<std::size_t>(f.Max)) {
    return Error{at + "setting " + nameOf(f) + " may name at most " + std::to_string(f.Max) +
                 " fields"};
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string which = f.What == Kind::Names ? " name " + std::to_string(i + 1) : "";
    if (std::string fault = nameFault(names[i]); !fault.empty()) {
      return Error{at + "setting " + nameOf(f) + which + " " + fault};
    }
    for (std::size_t k = 0; k < i; ++k) {
      if (names[k] == names[i]) {
        return Error{at + "setting " + nameOf(f) + " names " + std::to_string(k + 1) + " and " +
                     std::to_string(i + 1) + " are the same"};
      }
    }
  }
  return {};
}

// splitNames reads "a,b" (spaces around a name are not part of it); the
// empty text is no name at all.
std::vector<std::string> splitNames(const std::string& text) {
  std::vector<std::string> out;
  if (text.find_first_not_of(" \t") == std::string::npos) return out;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    std::string name = text.substr(from, comma - from);
    const auto first = name.find_first_not_of(" \t");
    name = first == std::string::npos
               ? ""
               : name.substr(first, name.find_last_not_of(" \t") + 1 - first);
    out.push_back(std::move(name));
    if (comma == text.size()) break;
    from = comma + 1;
  }
  return out;
}

// parseShare reads a share of a whole: "0.05", "0", "1" (digits, at most
// one point, no sign or exponent).
std::optional<double> parseShare(const std::string& text) {
  if (text.empty() || text.size() > 20 || text.front() == '.' || text.back() == '.') {
    return std::nullopt;
  }
  int points = 0;
  for (char c : text) {
    if (c == '.') {
      ++points;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  if (points > 1) return std::nullopt;
  const double v = std::strtod(text.c_str(), nullptr);
  if (v < 0 || v > 1) return std::nullopt;
  return v;
}

// indexNameFault says why name cannot name the index (or alias) to ask, or
// is empty: the engines take lower-case names only, and a name with a
// comma, a star, a slash or a leading "_" or "-" would ask for something
// else than one index (several, a pattern, another endpoint).
std::string indexNameFault(const std::string& name) {
  if (name.empty()) return "must not be empty";
  if (name.front() == '_' || name.front() == '-' || name.front() == '+' || name == "." ||
      name == "..") {
    return "must not start with _, - or + (nor be . or ..)";
  }
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') return "must be in lower case";
    if (c <= 0x20 || c == 0x7f || std::strchr("\\/*?\"<>|,#:", c)) {
      return "must name one index or alias (no spaces, control characters or any of \\ / * ? \" "
             "< > | , # :)";
    }
  }
  return "";
}

// collectionNameFault says why name cannot name the store's collection, or
// is empty.
std::string collectionNameFault(const std::string& name) {
  if (name.empty()) return "must not be empty";
  if (name.rfind("system.", 0) == 0) return "must not start with system.";
  for (unsigned char c : name) {
    if (c == '$') return "must not hold a $";
    if (c < 0x20 || c == 0x7f) return "must not hold a control character";
  }
  return "";
}

// indexerAddrFault says why text is not a loopback IPv4 address and port
// ("127.0.0.1:17833"), or is empty.
std::string indexerAddrFault(const std::string& text) {
  const std::string want = "must be a loopback address and port, 127.0.0.1:PORT";
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return want;
  const std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
    return want + " (the reply endpoint binds the loopback only)";
  }
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) return want + " (PORT 1 to 65535)";
  return "";
}

// storeNames stores names into a Names or Name setting.
Status storeNames(const Field& f, std::vector<std::string> names, const std::string& where,
                  Settings& out) {
  const std::string at = where.empty() ? "" : where + ": ";
  if (f.What == Kind::Name) {
    if (names.size() > 1) return Error{at + "setting " + nameOf(f) + " names one field"};
    if (Status st = checkNames(f, names, at); !st) return st;
    out.*std::get<std::string Settings::*>(f.Target) = names.empty() ? "" : names.front();
    return {};
  }
  if (Status st = checkNames(f, names, at); !st) return st;
  out.*std::get<std::vector<std::string> Settings::*>(f.Target) = std::move(names);
  return {};
}

// store reads text as f's kind into out; where says where the text came from
// (empty for the environment).
Status store(const Field& f, const std::string& text, const std::string& where, Settings& out) {
  const std::string at = where.empty() ? "" : where + ": ";
  if (f.What == Kind::Name || f.What == Kind::Names) {
    return storeNames(f, splitNames(text), where, out);
  }
  if (auto* textMember = std::get_if<std::string Settings::*>(&f.Target)) {
    out.*(*textMember) = text;
    return {};
  }
  if (auto* optionalText = std::get_if<std::optional<std::string> Settings::*>(&f.Target)) {
    out.*(*optionalText) = text;
    return {};
  }
  if (auto* flag = std::get_if<bool Settings::*>(&f.Target)) {
    if (text != "true" && text != "false" && !text.empty()) {
      return Error{at + "setting " + nameOf(f) + " must be true or false"};
    }
    out.*(*flag) = text == "true";
    return {};
  }
  // A count or seconds: the empty text restores the default (no limit, the
  // default batch size, one second).
  if (text.empty()) {
    std::visit([&out](auto member) { out.*member = Settings{}.*member; }, f.Target);
    return {};
  }
  if (auto* share = std::get_if<double Settings::*>(&f.Target)) {
    const std::optional<double> parsed = parseShare(text);
    if (!parsed) return Error{at + "setting " + nameOf(f) + " must be a number from 0 to 1"};
    out.*(*share) = *parsed;
    return {};
  }
  if (auto* seconds = std::get_if<std::chrono::milliseconds Settings::*>(&f.Target)) {
    // Seconds with at most three decimals: "1", "0.25".
    const std::optional<std::int64_t> parsed = toolbelt::ParseSecondsText(text);
    const bool ok = parsed.has_value();
    const std::int64_t ms = parsed.value_or(-1);
    if (!ok || ms < f.Min * 1000 || ms > f.Max * 1000) {
      return Error{at + "setting " + nameOf(f) + " must be a number of seconds from " +
                   std::to_string(f.Min) + " to " + std::to_string(f.Max)};
    }
    out.*(*seconds) = std::chrono::milliseconds(ms);
    return {};
  }
  bool digits = !text.empty() && text.size() <= 18;
  for (char ch : text) digits = digits && ch >= '0' && ch <= '9';
  std::int64_t n = digits ? std::stoll(text) : -1;
  if (!digits || n < f.Min || (f.Max > 0 && n > f.Max)) {
    if (f.Max > 0) {
      return Error{at + "setting " + nameOf(f) + " must be a number from " + std::to_string(f.Min) +
                   " to " + std::to_string(f.Max)};
    }
    return Error{at + "setting " + nameOf(f) + " must be a whole number"};
  }
  if (auto* optional = std::get_if<std::optional<std::int64_t> Settings::*>(&f.Target)) {
    out.*(*optional) = n;
  } else {
    out.*std::get<std::size_t Settings::*>(f.Target) = static_cast<std::size_t>(n);
  }
  return {};
}

// The most a settings file may hold: far more than every setting with its
// longest value.
constexpr std::size_t MAX_SETTINGS_BYTES = 1024 * 1024;

// What reading a settings file finds: nothing there (nullopt), its text, or
// an error for one that exists and cannot be read (the system's reason).
// One open that follows no link and never waits on a FIFO, one look, then
// the read: the file read is the one looked at.
Result<std::optional<toolbelt::BoundedText>> readSettingsFile(const std::string& path,
                                                              const std::string& named) {
  auto file = toolbelt::ReadRegularFile(path, MAX_SETTINGS_BYTES, toolbelt::OwnNames::Read);
  std::string why;
  if (!file) {
    why = file.Err().Message;
  } else if (*file && (**file).More) {
    why = "it holds more than " + std::to_string(MAX_SETTINGS_BYTES) + " bytes";
  } else {
    return std::move(*file);
  }
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return Error{"settings file " + path + named + " cannot be read: " + why};
}

// warnIfOthersCanChange keeps a line for the log when a user other than
// root and the process's own could change the settings file: whoever can
// picks the files a run replaces and the URL that receives the passwords.
void warnIfOthersCanChange(const std::string& path, const struct stat& st, Settings& out) {
  std::string who;
  if (!toolbelt::TrustedFile(st)) {
    who = "the file " + toolbelt::OwnerAndMode(st);
  } else if (toolbelt::OwnDescriptorNamed(path)) {
    return;  // handed over by the caller: its directory is not known
  } else {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    toolbelt::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return;
    who = toolbelt::DirectoryFault(fd.Get(), dir, true);
    if (who.empty()) return;
  }
  out.Warnings.push_back("warning: the settings file " + path +
                         " can be changed by users other than root and this run's (" + who +
                         "): whoever changes it chooses the files a run replaces and where the "
                         "passwords go; make it root's, 0600 (or 0640 and group escheck for "
                         "cron), in a directory only root can write");
}

// warnIfExposed keeps a line for the log when the file at path (shown as
// named), which holds the secret settings named, can be read by every user
// of the host: its others-read bit. The file's owner and group are the
// operator's choice.
void warnIfExposed(const std::string& path, const std::string& named,
                   const std::vector<std::string>& secrets, Settings& out) {
  struct stat st {};
  if (secrets.empty() || ::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return;
  std::string names;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    names += (i == 0 ? "" : i + 1 == secrets.size() ? " and " : ", ") + secrets[i];
  }
  char mode[16];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  out.Warnings.push_back("warning: " + named + " holds " + names +
                         ", and every user of this host can read it (mode " + mode +
                         "): make it 0600, or 0640 and group escheck for cron");
}

// The most a secret's file may hold: a password or a key is far shorter,
// and a file that goes on (/dev/zero, a log) must not fill the memory.
constexpr std::size_t MAX_SECRET_BYTES = 64 * 1024;

// readSecretFile reads the secret in path: a regular file (not through a
// link at the path), or a pipe the caller handed over (<(...)). A file that
// cannot be read, a directory among them, is an error, never an empty
// secret.
Result<std::string> readSecretFile(const std::string& var, const std::string& path) {
  const std::string cannot = "setting " + var + ": cannot read file " + path;
  auto read = toolbelt::ReadRegularFile(path, MAX_SECRET_BYTES, toolbelt::OwnNames::Read);
  if (!read) return Error{cannot + ": " + read.Err().Message};
  if (!*read) return Error{cannot + ": " + std::strerror(ENOENT)};
  if ((*read)->More) {
    return Error{cannot + ": it holds more than " + std::to_string(MAX_SECRET_BYTES) + " bytes"};
  }
  std::string s = std::move((*read)->Text);
  // One trailing line end, as editors and `echo` leave it, is not part of it.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

Status applyFile(const std::string& path, const toolbelt::BoundedText& file, Settings& out) {
  toml::table table;
  std::vector<std::string> secrets;  // the secret settings the file holds
  try {
    table = toml::parse(file.Text, path);
  } catch (const toml::parse_error& err) {
    // The parser's description quotes the text it stopped at, which may be
    // a secret on a malformed line: only the place is given.
    return Error{"settings file " + path + " line " + std::to_string(err.source().begin.line) +
                 " column " + std::to_string(err.source().begin.column) +
                 ": not valid TOML (expected Key = \"text\")"};
  }
  for (const auto& [key, node] : table) {
    const Field* field = nullptr;
    for (const auto& f : kFields) {
      if (key.str() == f.Key) field = &f;
    }
    std::string where =
        "settings file " + path + " line " + std::to_string(node.source().begin.line);
    // The key itself is not repeated: it may be a password pasted in the
    // wrong place.
    if (!field) return Error{where + ": unknown setting (see escheck --help for the names)"};
    // Texts in quotes serve every kind; flags may also be booleans and counts
    // integers.
    std::string text;
    if (const auto* list = node.as_array(); list && field->What == Kind::Names) {
      std::vector<std::string> names;
      for (const auto& element : *list) {
        const auto* name = element.as_string();
        if (!name) return Error{where + ": setting " + field->Key + " must be a list of texts"};
        names.push_back(name->get());
      }
      if (Status st = storeNames(*field, std::move(names), where, out); !st) return st;
      continue;
    } else if (const auto* str = node.as_string()) {
      text = str->get();
    } else if (const auto* num = node.as_integer();
               num && (field->What == Kind::Count || field->What == Kind::Seconds ||
                       field->What == Kind::Share)) {
      text = std::to_string(num->get());
    } else if (const auto* real = node.as_floating_point();
               real && field->What == Kind::Seconds && real->get() >= 0 && real->get() < 1e7) {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%.3f", real->get());
      text = buf;
    } else if (const auto* share = node.as_floating_point();
               share && field->What == Kind::Share && share->get() >= 0 && share->get() <= 1) {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%.6f", share->get());
      text = buf;
    } else if (const auto* flag = node.as_boolean(); flag && field->What == Kind::Flag) {
      text = flag->get() ? "true" : "false";
    } else {
      return Error{where + ": setting " + field->Key + " must be a text in quotes"};
    }
    if (Status st = store(*field, text, where, out); !st) return st;
    if (field->What == Kind::Secret && !text.empty()) secrets.push_back(field->Key);
    // A password written into the URL is used as EsPassword would be.
    if (field->Target == Member(&Settings::EsURL)) {
      if (!UrlCredentials(text).Password.empty()) {
        secrets.push_back(std::string(field->Key) + " (a password in it)");
      }
    }
  }
  warnIfExposed(path, "the settings file " + path, secrets, out);
  warnIfOthersCanChange(path, file.Seen, out);
  return {};
}

// warnIfPlainCredentials keeps a line for the log when the search node's
// credentials would cross a network unencrypted: http:// to a host that is
// not this one's loopback.
void warnIfPlainCredentials(Settings& s) {
  const bool credentials = !s.EsUserName.empty() || !s.EsPassword.empty() || !s.EsAPIKey.empty() ||
                           !UrlCredentials(s.EsURL).User.empty() ||
                           !UrlCredentials(s.EsURL).Password.empty();
  if (!credentials) return;
  const std::optional<std::string> host = PlainHttpHost(s.EsURL);
  if (!host || IsLoopbackHost(*host)) return;
  s.Warnings.push_back("warning: EsURL is http:// to " + *host +
                       ", which is not this host's loopback: the search node's credentials "
                       "cross the network unencrypted; use https://");
}

// The most a CA file may hold: far more than any bundle of certificates.
constexpr std::size_t MAX_CA_FILE_BYTES = 4 * 1024 * 1024;

// checkCaFile: a CA file that is named must hold certificates the TLS
// library can be given; otherwise every connection would fail later, each
// as a connection that failed, after the retries.
Status checkCaFile(const char* setting, const std::string& path) {
  if (path.empty()) return {};
  // The path is not repeated: it came from the settings, which may hold a
  // secret in the wrong place.
  const std::string named = std::string("setting ") + setting + ": the CA file it names";
  auto read = toolbelt::ReadRegularFile(path, MAX_CA_FILE_BYTES, toolbelt::OwnNames::Read);
  if (!read) return Error{named + " cannot be read: " + read.Err().Message};
  if (!*read) return Error{named + " does not exist"};
  if ((*read)->More) {
    return Error{named + " holds more than " + std::to_string(MAX_CA_FILE_BYTES) + " bytes"};
  }
  if ((*read)->Text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Error{named + " holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)"};
  }
  return {};
}

// checkApiKey: an API key is the only credential for the node, and has the
// form the node gives it. Which of two credentials a run would use must
// never be a guess.
Status checkApiKey(const Settings& s) {
  if (s.EsAPIKey.empty()) return {};
  if (!s.EsUserName.empty() || !s.EsPassword.empty()) {
    return Error{"set either EsAPIKey (ESCHECK_ES_API_KEY) or EsUserName and EsPassword, not both"};
  }
  if (auto c = UrlCredentials(s.EsURL); !c.User.empty() || !c.Password.empty()) {
    return Error{
        "set either EsAPIKey (ESCHECK_ES_API_KEY) or credentials in EsURL (ESCHECK_ES_URL), not "
        "both"};
  }
  if (!IsEncodedApiKey(s.EsAPIKey)) {
    return Error{
        "setting EsAPIKey (ESCHECK_ES_API_KEY) must be the encoded key as Elasticsearch returns "
        "it (base64 of id:api_key)"};
  }
  return {};
}

// The variables the job reads.
std::vector<std::string> knownVariables() {
  std::vector<std::string> known{"ESCHECK_CONFIG"};
  for (const auto& f : kFields) {
    known.push_back(f.Env);
    if (f.What == Kind::Secret) known.push_back(std::string(f.Env) + "_FILE");
  }
  return known;
}

// warnOfUnknownVariables keeps a line for each ESCHECK_ name of names that
// the job does not read. Only the name is said: its value may be a secret.
void warnOfUnknownVariables(const std::vector<std::string>& names, Settings& out) {
  const std::vector<std::string> known = knownVariables();
  for (const std::string& name : names) {
    if (name.rfind("ESCHECK_", 0) != 0) continue;
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    const std::string shown = toolbelt::EscapeForLog(name);
    const std::string closest = ClosestName(name, known);
    out.Warnings.push_back("warning: the environment's " + shown +
                           " is no setting of escheck, and is ignored" +
                           (closest.empty() ? " (the settings are listed in escheck --help)"
                                            : " (did you mean " + closest + "?)"));
  }
}

}  // namespace

std::string ClosestName(const std::string& name, const std::vector<std::string>& known) {
  std::string best;
  std::size_t bestDistance = std::string::npos;
  for (const std::string& k : known) {
    // Levenshtein's distance, one row at a time.
    std::vector<std::size_t> row(k.size() + 1);
    for (std::size_t j = 0; j <= k.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= name.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= k.size(); ++j) {
        const std::size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (name[i - 1] != k[j - 1])});
        diagonal = above;
      }
    }
    if (row[k.size()] < bestDistance) {
      bestDistance = row[k.size()];
      best = k;
    }
  }
  // A slip is a few letters, never most of the name.
  const std::size_t near = std::max<std::size_t>(2, name.size() / 5);
  return bestDistance <= near ? best : "";
}

std::vector<std::string> ProcessEnvNames() {
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv = *e;
    names.emplace_back(kv.substr(0, kv.find('=')));
  }
  return names;
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<Settings> LoadSettings(const EnvLookup& env, const std::vector<std::string>& names) {
  Settings s;
  warnOfUnknownVariables(names, s);
  // A file that exists must be read: one that cannot be would silently drop
  // its settings (the limit, the lock, the passwords).
  if (auto path = env("ESCHECK_CONFIG")) {
    if (path->empty()) return Error{"ESCHECK_CONFIG is set but empty"};
    auto found = readSettingsFile(*path, " (ESCHECK_CONFIG)");
    if (!found) return found.Err();
    if (!*found) return Error{"settings file " + *path + " (ESCHECK_CONFIG) does not exist"};
    if (Status st = applyFile(*path, **found, s); !st) return st.Err();
    s.SourceFile = *path;
  } else {
    auto found = readSettingsFile(DEFAULT_SETTINGS_PATH, "");
    if (!found) return found.Err();
    if (*found) {
      if (Status st = applyFile(DEFAULT_SETTINGS_PATH, **found, s); !st) return st.Err();
      s.SourceFile = DEFAULT_SETTINGS_PATH;
    }
  }
  for (const auto& f : kFields) {
    auto direct = env(f.Env);
    if (f.What == Kind::Secret) {
      std::string fileVar = std::string(f.Env) + "_FILE";
      if (auto file = env(fileVar)) {
        if (direct) return Error{std::string("set only one of ") + f.Env + " and " + fileVar};
        auto secret = readSecretFile(fileVar, *file);
        if (!secret) return secret.Err();
        if (!secret->empty()) warnIfExposed(*file, fileVar + " " + *file, {f.Key}, s);
        if (Status st = store(f, *secret, "", s); !st) return st.Err();
        continue;
      }
    }
    if (direct) {
      if (Status st = store(f, *direct, "", s); !st) return st.Err();
    }
  }
  if (s.MongodbAddr.empty()) {
    return Error{"setting MongodbAddr (ESCHECK_MONGODB_ADDR) is required"};
  }
  if (s.EsURL.empty()) return Error{"setting EsURL (ESCHECK_ES_URL) is required"};
  if (UrlCredentialsHoldNul(s.EsURL)) {
    return Error{
        "setting EsURL (ESCHECK_ES_URL): its user or password holds %00, which would cut it "
        "short"};
  }
  warnIfPlainCredentials(s);
  if (Status st = checkApiKey(s); !st) return st.Err();
  if (Status st = checkCaFile("EsCAFile (ESCHECK_ES_CA_FILE)", s.EsCAFile); !st) return st.Err();
  if (Status st = checkCaFile("MongoCAFile (ESCHECK_MONGODB_CA_FILE)", s.MongoCAFile); !st) {
    return st.Err();
  }
  // Plain HTTP to this host's loopback is a local proxy's, which may well
  // stand in front of a node the CA file is for.
  if (const auto host = PlainHttpHost(s.EsURL);
      !s.EsCAFile.empty() && host && !IsLoopbackHost(*host)) {
    s.Warnings.push_back(
        "warning: EsCAFile is set, but EsURL is http://, which uses no TLS: is EsURL meant to be "
        "https://?");
  }
  if (s.DbName.empty()) return Error{"setting DbName (ESCHECK_DB_NAME) must not be empty"};
  if (s.CheckMode && *s.CheckMode != "head" && *s.CheckMode != "mget") {
    return Error{"setting CheckMode (ESCHECK_CHECK_MODE) must be head or mget"};
  }
  if (s.LogFormat != "text" && s.LogFormat != "json") {
    return Error{"setting LogFormat (ESCHECK_LOG_FORMAT) must be text or json"};
  }
  // A name with "*" or "," would ask the node for several fields at once.
  if (!s.IndexTimeField.empty() && !UsableFieldName(s.IndexTimeField)) {
    return Error{
        "setting IndexTimeField (ESCHECK_INDEX_TIME_FIELD) must name one field (no * or ,)"};
  }
  if (std::string fault = indexNameFault(s.IndexName); !fault.empty()) {
    return Error{"setting IndexName (ESCHECK_INDEX_NAME) " + fault};
  }
  if (std::string fault = collectionNameFault(s.CollectionName); !fault.empty()) {
    return Error{"setting CollectionName (ESCHECK_COLLECTION_NAME) " + fault};
  }
  if (std::string fault = indexerAddrFault(s.IndexerAddr); !fault.empty()) {
    return Error{"setting IndexerAddr (ESCHECK_INDEXER_ADDR) " + fault};
  }
  if ((s.FindOrphans || s.DeleteOrphans) && s.IndexTimeField.empty()) {
    return Error{std::string("setting ") + (s.DeleteOrphans ? "DeleteOrphans" : "FindOrphans") +
                 " needs the setting IndexTimeField (ESCHECK_INDEX_TIME_FIELD)"};
  }
  return s;
}

}  // namespace escheck
