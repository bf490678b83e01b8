#include "timed_tasks/escheck/settings.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace escheck {
namespace {

using toolbelt::Error;
using toolbelt::Result;
using toolbelt::Status;

// One setting: its name in the file, its variable, whether it is a secret
// (which may come from a file), and where it is stored.
struct Field {
  const char* Key;
  const char* Env;
  bool Secret;
  std::string Settings::*Member;
};

constexpr Field kFields[] = {
    {"MongodbAddr", "ESCHECK_MONGODB_ADDR", false, &Settings::MongodbAddr},
    {"DbName", "ESCHECK_DB_NAME", false, &Settings::DbName},
    {"UserName", "ESCHECK_USER_NAME", false, &Settings::UserName},
    {"Password", "ESCHECK_PASSWORD", true, &Settings::Password},
    {"EsURL", "ESCHECK_ES_URL", false, &Settings::EsURL},
    {"EsUserName", "ESCHECK_ES_USER_NAME", false, &Settings::EsUserName},
    {"EsPassword", "ESCHECK_ES_PASSWORD", true, &Settings::EsPassword},
    {"MongoTLS", "ESCHECK_MONGODB_TLS", false, &Settings::MongoTLS},
    {"MongoCAFile", "ESCHECK_MONGODB_CA_FILE", false, &Settings::MongoCAFile},
    {"EsCAFile", "ESCHECK_ES_CA_FILE", false, &Settings::EsCAFile},
    {"EsInsecureSkipVerify", "ESCHECK_ES_INSECURE_SKIP_VERIFY", false,
     &Settings::EsInsecureSkipVerify},
    {"MaxRequests", "ESCHECK_MAX_REQUESTS", false, &Settings::MaxRequests},
    {"LockFile", "ESCHECK_LOCK_FILE", false, &Settings::LockFile},
    {"CheckMode", "ESCHECK_CHECK_MODE", false, &Settings::CheckMode},
    {"MgetBatchSize", "ESCHECK_MGET_BATCH_SIZE", false, &Settings::MgetBatchSize},
};

Result<bool> parseBool(const Field& f, const std::string& v) {
  if (v.empty() || v == "false") return false;
  if (v == "true") return true;
  return Error{std::string("setting ") + f.Key + " (" + f.Env + ") must be true or false"};
}

const Field& fieldOf(const char* key) {
  for (const auto& f : kFields) {
    if (std::string_view(f.Key) == key) return f;
  }
  return kFields[0];
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> readSecretFile(const std::string& var, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"setting " + var + ": cannot read file " + path};
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // One trailing line end, as editors and `echo` leave it, is not part of it.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

Status applyFile(const std::string& path, Settings& out) {
  toml::table table;
  try {
    table = toml::parse_file(path);
  } catch (const toml::parse_error& err) {
    return Error{"settings file " + path + " line " + std::to_string(err.source().begin.line) +
                 ": " + std::string(err.description())};
  }
  for (const auto& [key, node] : table) {
    const Field* field = nullptr;
    for (const auto& f : kFields) {
      if (key.str() == f.Key) field = &f;
    }
    std::string where =
        "settings file " + path + " line " + std::to_string(node.source().begin.line);
    if (!field) return Error{where + ": unknown setting " + std::string(key.str())};
    if (const auto* text = node.as_string()) {
      out.*(field->Member) = text->get();
    } else if (const auto* num = node.as_integer();
               num && (std::string_view(field->Key) == "MaxRequests" ||
                       std::string_view(field->Key) == "MgetBatchSize")) {
      out.*(field->Member) = std::to_string(num->get());
    } else if (const auto* flag = node.as_boolean();
               flag && (std::string_view(field->Key) == "MongoTLS" ||
                        std::string_view(field->Key) == "EsInsecureSkipVerify")) {
      out.*(field->Member) = flag->get() ? "true" : "false";
    } else {
      return Error{where + ": setting " + field->Key + " must be a text in quotes"};
    }
  }
  return {};
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<Settings> LoadSettings(const EnvLookup& env) {
  Settings s;
  if (auto path = env("ESCHECK_CONFIG")) {
    if (path->empty()) return Error{"ESCHECK_CONFIG is set but empty"};
    if (!fileExists(*path))
      return Error{"settings file " + *path + " (ESCHECK_CONFIG) does not exist"};
    if (Status st = applyFile(*path, s); !st) return st.Err();
  } else if (fileExists(DEFAULT_SETTINGS_PATH)) {
    if (Status st = applyFile(DEFAULT_SETTINGS_PATH, s); !st) return st.Err();
  }
  for (const auto& f : kFields) {
    auto direct = env(f.Env);
    if (f.Secret) {
      std::string fileVar = std::string(f.Env) + "_FILE";
      if (auto file = env(fileVar)) {
        if (direct) return Error{std::string("set only one of ") + f.Env + " and " + fileVar};
        auto secret = readSecretFile(fileVar, *file);
        if (!secret) return secret.Err();
        s.*(f.Member) = std::move(secret).Value();
        continue;
      }
    }
    if (direct) s.*(f.Member) = *direct;
  }
  if (s.MongodbAddr.empty()) {
    return Error{"setting MongodbAddr (ESCHECK_MONGODB_ADDR) is required"};
  }
  if (s.EsURL.empty()) return Error{"setting EsURL (ESCHECK_ES_URL) is required"};
  if (s.DbName.empty()) return Error{"setting DbName (ESCHECK_DB_NAME) must not be empty"};
  auto tls = parseBool(fieldOf("MongoTLS"), s.MongoTLS);
  if (!tls) return tls.Err();
  s.MongoUseTLS = *tls || !s.MongoCAFile.empty();
  auto skip = parseBool(fieldOf("EsInsecureSkipVerify"), s.EsInsecureSkipVerify);
  if (!skip) return skip.Err();
  s.EsSkipVerify = *skip;
  if (!s.MaxRequests.empty()) {
    bool ok = s.MaxRequests.size() <= 18;
    for (char c : s.MaxRequests) ok = ok && c >= '0' && c <= '9';
    if (!ok) return Error{"setting MaxRequests (ESCHECK_MAX_REQUESTS) must be a whole number"};
    s.RequestLimit = std::stoll(s.MaxRequests);
  }
  if (s.CheckMode != "head" && s.CheckMode != "mget") {
    return Error{"setting CheckMode (ESCHECK_CHECK_MODE) must be head or mget"};
  }
  s.BatchedChecks = s.CheckMode == "mget";
  if (!s.MgetBatchSize.empty()) {
    bool ok = s.MgetBatchSize.size() <= 5;
    for (char c : s.MgetBatchSize) ok = ok && c >= '0' && c <= '9';
    if (ok) s.BatchSize = static_cast<std::size_t>(std::stoul(s.MgetBatchSize));
    if (!ok || s.BatchSize < 1 || s.BatchSize > 10000) {
      return Error{
          "setting MgetBatchSize (ESCHECK_MGET_BATCH_SIZE) must be a number from 1 to 10000"};
    }
  }
  return s;
}

}  // namespace escheck
