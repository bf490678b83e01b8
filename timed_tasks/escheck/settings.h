// Settings: the job's endpoints and credentials, read once at start-up.
//
// Sources, later ones winning: built-in defaults, the settings file (TOML, at
// ESCHECK_CONFIG or else DEFAULT_SETTINGS_PATH when that file exists), then the
// environment (ESCHECK_MONGODB_ADDR, ...). Each secret (the passwords, the
// API key) can instead be read from a file named by its _FILE variable. Nothing here contacts a
// peer.
//
// Thread contract: LoadSettings is called once, on the main thread, before any
// other thread starts; the Settings record is read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolbelt/result.h"

namespace escheck {

inline constexpr const char* DEFAULT_SETTINGS_PATH = "/etc/escheck/escheck.toml";
// In a directory of its own that only root and the escheck group enter, so
// that no other user can hold the lock.
inline constexpr const char* DEFAULT_LOCK_PATH = "/run/lock/escheck/escheck.lock";
// The most fields CompareFields may name: each widens the batched answer's
// bound (MgetAnswerLimit).
inline constexpr std::size_t MAX_COMPARE_FIELDS = 16;

struct Settings {
  std::string MongodbAddr;  // host:port[,host:port...]
  std::string DbName = "tnd";
  std::string UserName;  // empty: no authentication
  std::string Password;  // empty: no authentication
  std::string EsURL;     // http(s)://host:port[/path]
  std::string EsUserName;
  std::string EsPassword;
  // The encoded API key (base64 of id:api_key), instead of a user and
  // password; empty: none.
  std::string EsAPIKey;

  // Optional operator settings.
  bool MongoTLS = false;                    // connect to the store over TLS
  std::string MongoCAFile;                  // CA file for the store's certificate
  std::string EsCAFile;                     // CA file for an https search node
  bool EsInsecureSkipVerify = false;        // do not verify the node's certificate
  std::optional<std::int64_t> MaxRequests;  // most requests one run may send; unset: no limit
  // Unset: DEFAULT_LOCK_PATH, skipped with a warning when it cannot be
  // taken for a reason other than another run; empty: no lock; set: must be
  // taken.
  std::optional<std::string> LockFile;
  // "head": one HEAD per document; "mget": batches. Unset: head, unless
  // CompareFields needs batches.
  std::optional<std::string> CheckMode;
  std::size_t MgetBatchSize = 100;  // documents per batch in mget mode
  // How often a scan whose cursor failed asks for the rest of its window.
  std::size_t ScanResumeTries = 5;
  // Pause after each re-index request; an indexing service that can take
  // more may be given less than the designed second.
  std::chrono::milliseconds RequestInterval{1000};
  // Send the requests even when the index itself is missing (as --force).
  bool AllowMissingIndex = false;
  // The catch-up state: the newest day reached and the days still due.
  std::string StateFile;
  std::string ReplSet;             // replica-set name; empty: connect to the one server given
  std::string AuthSource;          // database holding the user; empty: admin
  std::string LogFormat = "text";  // "text" or "json"
  // The index's side of a day: the index field that holds each document's
  // creation time (a date or a number), by which the index's documents of
  // a day are found; empty: none.
  std::string IndexTimeField;
  bool FindOrphans = false;      // list the index's day and report its orphans (as --orphans)
  bool DeleteOrphans = false;    // ... and delete them (as --delete-orphans)
  std::size_t MaxDeletes = 100;  // most orphans one day may delete
  // No orphan of a day is deleted when they are more than this share of
  // the day's listed documents: a store that lacks the day looks so.
  double MaxDeleteShare = 0.05;
  // A day whose checks failed (other than refused) for more than this share
  // of its candidates does not complete.
  double MaxFailedCheckShare = 0.01;
  // The search index (or alias) the checks ask.
  std::string IndexName = "bidding";
  // The store's collection the days are read from.
  std::string CollectionName = "bidding";
  // The indexing service: a loopback IPv4 address and port, since the
  // reply endpoint binds the loopback only.
  std::string IndexerAddr = "127.0.0.1:17833";
  // The reply endpoint's port on 127.0.0.1; 0: one the system picks (the
  // service answers to the sender's port).
  std::size_t ReplyPort = 1199;
  // Top-level fields whose values the index copy must share with the store;
  // empty: a copy counts by its id alone. Set, the checks are batched.
  std::vector<std::string> CompareFields;
  // The store field holding each document's last-change time; set, a day
  // also takes in the documents changed in it that were created earlier.
  std::string ChangedField;

  // The settings file read; empty: none (the environment alone).
  std::string SourceFile;

  // Lines for the log, said once its format is known: a file that holds a
  // secret and that every user of the host can read.
  std::vector<std::string> Warnings;

  // A CA file for the store implies TLS.
  bool UseMongoTLS() const { return MongoTLS || !MongoCAFile.empty(); }
  // Comparing content needs the copies' sources, which only the batched
  // lookups ask for.
  bool BatchedChecks() const { return CheckMode == "mget" || !CompareFields.empty(); }
  // CheckModeOverruled: head was asked for, and CompareFields needs batches.
  bool CheckModeOverruled() const { return CheckMode == "head" && !CompareFields.empty(); }
  // The check mode that runs: "head" or "mget".
  std::string CheckModeRun() const { return BatchedChecks() ? "mget" : "head"; }
};

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment, and the names of its variables.
EnvLookup ProcessEnv();
std::vector<std::string> ProcessEnvNames();

// LoadSettings fills a Settings record from the file and the environment.
// The error names the file and line, and the setting when it is a known one;
// it never repeats text from the file or a value, so that a secret written
// in the wrong place is not echoed. Each of names that starts with ESCHECK_
// and names no setting is warned of, with the closest name that does: a
// misspelt variable would otherwise leave its setting at its default.
toolbelt::Result<Settings> LoadSettings(const EnvLookup& env,
                                        const std::vector<std::string>& names = {});

// ClosestName is the one of known nearest to name (fewest letters added,
// removed or changed), when it is near enough to be a slip; empty otherwise.
std::string ClosestName(const std::string& name, const std::vector<std::string>& known);

}  // namespace escheck
