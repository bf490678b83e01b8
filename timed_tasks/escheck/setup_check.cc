/*
 * Runs a fixed series of set-up checks and turns them into one exit status. CheckSetup calls the
 * file, datagram, store and search checks in turn. Each check reports through one shared Checks
 * object, which logs a line per check and counts the checks made and failed. Within a group, later
 * checks lean on earlier results: the collection check stops when the store cannot be asked, and
 * the privilege and time-field checks use the target that checkIndex resolved. The options decide
 * which checks run, so datagrams are checked only when requests would be sent and deletion probes
 * only when orphans are deleted.
 */
#include "timed_tasks/escheck/setup_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>

#include "timed_tasks/escheck/day_run.h"
#include "timed_tasks/escheck/id_find.h"
#include "timed_tasks/escheck/index_side/index_side.h"
#include "timed_tasks/escheck/operator_files/catch_up.h"
#include "timed_tasks/escheck/operator_files/run_lock.h"
#include "timed_tasks/escheck/search_node/document_exists.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "timed_tasks/escheck/search_node/index_target.h"
#include "timed_tasks/escheck/search_node/node_answer.h"
#include "timed_tasks/escheck/search_node/search_engine.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "toolbelt/atomic_file.h"
#include "toolbelt/bounded_read.h"
#include "toolbelt/common.h"
#include "toolbelt/fd.h"
#include "toolbelt/log.h"
#include "toolbelt/mongodb/id_lookup.h"
#include "toolbelt/mongodb/store_facts.h"
#include "toolbelt/text_escape.h"
#include "toolbelt/udp/udp.h"

namespace escheck {
namespace {

using toolbelt::Log;
using toolbelt::Severity;
namespace mgo = toolbelt::mongodb;

// An API key that expires sooner than this is said with a warning.
constexpr std::int64_t KEY_EXPIRY_WARNING_SECONDS = 7 * 86400;

// The lines of the checks, and how many failed.
class Checks {
 public:
  // Counts the check as made. An empty detail logs plain "ok", and any other detail logs "ok
  // (detail)".
  void Ok(const std::string& name, const std::string& detail = "") {
    ++made_;
    Log("check:", name + ":", detail.empty() ? std::string("ok") : "ok (" + detail + ")");
  }
  // Warn: passed, with something the operator should know.
  void Warn(const std::string& name, const std::string& detail) {
    // Raises made_ but not failed_, so a warning never changes the exit status.
    ++made_;
    Log(Severity::Warning, "check:", name + ":", "ok, but " + detail);
  }
  // The only method that raises failed_, and so the only way Finish can return EXIT_RUN_FAILED.
  void Fail(const std::string& name, const std::string& why) {
    ++made_;
    ++failed_;
    Log(Severity::Error, "check:", name + ":", why);
  }
  // Maps a Status to Ok or Fail. The detail is shown only on success; on failure the status's
  // error message takes its place.
  void Say(const std::string& name, const toolbelt::Status& st, const std::string& detail = "") {
    if (st) {
      Ok(name, detail);
    } else {
      Fail(name, st.Err().Message);
    }
  }
  // NotMade: a check that an earlier one's failure leaves nothing to make.
  void NotMade(const std::string& name, const std::string& why) {
    // Raises neither counter, so a skipped check leaves the final tally untouched.
    Log("check:", name + ":", "not checked: " + why);
  }
  // With 7 checks made and 2 failed, this logs "2 of 7 checks failed" and returns EXIT_RUN_FAILED.
  // With no failures, even when no checks were made, it returns EXIT_RUN_OK.
  int Finish() const {
    if (failed_ == 0) {
      Log("check-setup: all", made_, "checks passed");
      return EXIT_RUN_OK;
    }
    Log(Severity::Error, "check-setup:", failed_, "of", made_, "checks failed");
    return EXIT_RUN_FAILED;
  }

 private:
  int made_ = 0;
  int failed_ = 0;
};

// False under --report-only or --counts; CheckSetup then skips the datagram checks.
bool sendsRequests(const RunOptions& options) { return !options.ReportOnly && !options.Counts; }
// True for --counts or whenever FindsOrphans holds; checkPrivilegesTried then probes _count.
bool listsIndexSide(const Settings& settings, const RunOptions& options) {
  return options.Counts || FindsOrphans(settings, options);
}

// checkFiles: the files the run would write, and its lock.
void checkFiles(Checks& checks, const Settings& settings, const RunOptions& options) {
  // Always passes; it only names the settings file, or says the environment alone supplied the
  // settings.
  checks.Ok("settings", settings.SourceFile.empty() ? "no settings file; the environment alone"
                                                    : settings.SourceFile);
  // An unset LockFile falls back to DEFAULT_LOCK_PATH, while LockFile set to the empty string
  // turns locking off. The second Acquire argument is true only in the fallback case.
  const std::string lockPath = settings.LockFile.value_or(DEFAULT_LOCK_PATH);
  if (lockPath.empty()) {
    checks.Ok("lock", "none: LockFile is empty");
  } else {
    // Taken and let go at once, so that a run starting now is not held off.
    auto lock = std::make_unique<RunLock>();
    // Acquired passes and HeldElsewhere only warns. Untrusted and Failed both fail the check,
    // carrying the lock's own error text.
    switch (lock->Acquire(lockPath, !settings.LockFile)) {
      case RunLock::Outcome::Acquired:
        checks.Ok("lock " + lockPath);
        break;
      case RunLock::Outcome::HeldElsewhere:
        checks.Warn("lock " + lockPath, "another escheck run holds it now");
        break;
      case RunLock::Outcome::Untrusted:
        checks.Fail("lock " + lockPath,
                    lock->Error() + ", so another user could hold it: no run would start");
        break;
      case RunLock::Outcome::Failed:
        checks.Fail("lock " + lockPath, lock->Error() + ": no run would start");
        break;
    }
  }
  // The state file is checked when catch-up is asked for or whenever a state file is configured.
  if (options.CatchUpDays || !settings.StateFile.empty()) {
    const std::string name = "state file " + settings.StateFile;
    std::string cut;
    // ReadState may fill cut with a note. A non-empty cut turns an otherwise passing state into a
    // warning.
    auto state = ReadState(settings.StateFile, &cut);
    // The order matters here. A read error fails first, then an unwritable path fails. Only a
    // readable, writable file is judged on its contents, and an absent state passes.
    if (!state) {
      checks.Fail(name, state.Err().Message);
    } else if (toolbelt::Status st = toolbelt::CanWriteAtomically(settings.StateFile); !st) {
      checks.Fail(name, st.Err().Message);
    } else if (!*state) {
      checks.Ok(name, "none yet: the first catch-up run checks yesterday");
    } else {
      // For example, a state whose Due holds 3 entries logs "newest day <its Reached day>, 3 days
      // due".
      const std::string detail = "newest day " + DateText((*state)->Reached) + ", " +
                                 std::to_string((*state)->Due.size()) + " days due";
      if (cut.empty()) {
        checks.Ok(name, detail);
      } else {
        checks.Warn(name, detail + "; " + cut);
      }
    }
  }
  // Only the report and metrics paths that were given are checked, each for an atomic write.
  for (const auto& [what, path] :
       {std::pair{"report", options.ReportPath}, std::pair{"metrics file", options.MetricsPath}}) {
    if (path.empty()) continue;
    checks.Say(std::string(what) + " " + path, toolbelt::CanWriteAtomically(path));
  }
}

// checkDatagrams: the reply port can be bound, and something is bound where
// the requests go. Nothing is sent: a datagram there would be a request.
void checkDatagrams(Checks& checks, const Settings& settings) {
  // Port 0 needs no bind test, because the system picks a free port when the socket is bound.
  const auto port = static_cast<std::uint16_t>(settings.ReplyPort);
  if (port == 0) {
    checks.Ok("reply port", "one the system picks");
  } else {
    // A throwaway socket bound to the loopback port the run would use. A bind error means the port
    // is taken now, and errno gives the reason.
    toolbelt::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = toolbelt::udp::Ipv4("127.0.0.1", port);
    const std::string name = "reply port 127.0.0.1:" + std::to_string(port);
    if (!sock.Valid() || ::bind(sock.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      checks.Fail(name, std::string("cannot be bound: ") + std::strerror(errno) +
                            " (another program holds it, or a run going on now)");
    } else {
      checks.Ok(name);
    }
  }
  const std::string& addr = settings.IndexerAddr;
  const std::string name = "indexing service " + addr;
  // Reads the kernel's UDP socket table, capped at 16 << 20 = 16,777,216 bytes. A read error or no
  // content leaves the check unmade rather than failed.
  auto table = toolbelt::ReadRegularFile("/proc/self/net/udp", 16 << 20);
  if (!table || !*table) {
    checks.NotMade(name, "/proc/self/net/udp cannot be read here");
    return;
  }
  const auto colon = addr.rfind(':');
  if (UdpBoundAt((*table)->Text, addr.substr(0, colon), std::stoi(addr.substr(colon + 1)))) {
    checks.Ok(name, "a socket is bound there");
  } else {
    checks.Fail(name, "nothing is bound there: is the indexing service running?");
  }
}

// checkStore: the store answers, takes the credentials and holds the
// collection; what deletions and the change window rely on.
void checkStore(Checks& checks, const Settings& settings, const RunOptions& options) {
  // OpenStore returns a reference to the store that every store check below uses.
  mgo::MongodbSim& store = OpenStore(settings);
  const std::string name = "store " + toolbelt::EscapeForLog(settings.MongodbAddr);
  // Reads the name that CheckSetup set with SetCollectionName before calling here.
  const std::string coll = CollectionName();
  // Also serves as the reachability and credentials probe. An error fails the store line and
  // leaves the collection line unmade.
  auto held = mgo::HasCollection(store, settings.DbName, coll);
  if (!held) {
    checks.Fail(name, held.Err().Message);
    checks.NotMade("collection", "the store could not be asked");
    return;
  }
  // Failing to learn the server kind only changes the store line's detail. The store still passes,
  // because HasCollection already answered.
  auto kind = mgo::AskServerKind(store);
  checks.Ok(name, kind ? kind->Name() : "its kind unknown: " + kind.Err().Message);
  const std::string collName =
      "collection " + toolbelt::EscapeForLog(settings.DbName) + "." + toolbelt::EscapeForLog(coll);
  if (*held) {
    checks.Ok(collName);
  } else {
    checks.Fail(collName,
                "the database has no such collection (are DbName and CollectionName right?)");
  }
  // The primary read preference is checked only when the options delete orphans.
  if (DeletesOrphans(settings, options)) {
    checks.Say("read preference of the deletions' look-ups", mgo::ReadsFromPrimary(store),
               "the primary");
  }
  if (!settings.ChangedField.empty()) {
    const std::string indexName = "index on ChangedField " + settings.ChangedField;
    // An unknown kind is not taken as FerretDB, so the index is still asked for.
    if (kind && kind->FerretDB) {
      checks.Ok(indexName, "not asked of FerretDB, which reads the collection whole");
    } else if (auto has =
                   mgo::HasIndexLeadingWith(store, settings.DbName, coll, settings.ChangedField);
               !has) {
      checks.Fail(indexName, has.Err().Message);
    } else if (!*has) {
      // An index that merely contains ChangedField is not enough; the field must lead the index.
      checks.Fail(indexName,
                  "no index of the collection starts with it: each day's change "
                  "window would read the whole collection");
    } else {
      checks.Ok(indexName);
    }
  }
}

// checkKeyExpiry says when an API key expires, where the node tells.
void checkKeyExpiry(Checks& checks, EsClient& client) {
  EsConnection conn;
  // Authenticate tells which API key the connection uses. Without a string api_key.id, the expiry
  // is left unmade.
  auto who = AskNode(client, conn, "GET", "/_security/_authenticate");
  const std::string name = "API key";
  if (!who || !who->contains("api_key") || !(*who)["api_key"].contains("id") ||
      !(*who)["api_key"]["id"].is_string()) {
    checks.NotMade(name, "the node does not say what the key is");
    return;
  }
  const std::string id = (*who)["api_key"]["id"];
  // The id is path-encoded, and only the first entry of api_keys is read.
  auto info = AskNode(client, conn, "GET", "/_security/api_key?id=" + EncodePathSegment(id));
  if (!info || !info->contains("api_keys") || !(*info)["api_keys"].is_array() ||
      (*info)["api_keys"].empty()) {
    checks.NotMade(name, "the node does not say when it expires");
    return;
  }
  const nlohmann::json& key = (*info)["api_keys"][0];
  // A missing or non-integer expiration is reported as a key that never expires.
  if (!key.contains("expiration") || !key["expiration"].is_number_integer()) {
    checks.Ok(name, "it never expires");
    return;
  }
  // The node gives milliseconds, so dividing by 1000 gives seconds to compare with std::time.
  const std::int64_t at = key["expiration"].get<std::int64_t>() / 1000;
  const std::int64_t left = at - static_cast<std::int64_t>(std::time(nullptr));
  const std::string when = "it expires " + toolbelt::LocalTimeText(at, "%Y-%m-%d %H:%M:%S %z");
  // With under 604800 seconds left, the check warns in whole hours: 200000 s gives "in 55 hours".
  // Otherwise it counts days: 864000 s gives "in 10 days". An expired key gives a negative count
  // and also warns.
  if (left < KEY_EXPIRY_WARNING_SECONDS) {
    checks.Warn(name, when + ", in " + std::to_string(left / 3600) + " hours: make a new one");
  } else {
    checks.Ok(name, when + ", in " + std::to_string(left / 86400) + " days");
  }
}

// checkIndex: the index is there, and what its name stands for.
std::optional<IndexTarget> checkIndex(Checks& checks, EsClient& client, const Settings& settings) {
  const std::string& index = settings.IndexName;
  const std::string name = "index " + toolbelt::EscapeForLog(index);
  EsConnection conn;
  // HEAD answers for an index or an alias without a body. A transport failure is reported with the
  // client's error text.
  const HttpOutcome out = client.Head(conn, "/" + EncodePathSegment(index));
  if (out.What != HttpOutcome::Kind::Answered) {
    checks.Fail(name, "HEAD /" + toolbelt::EscapeForLog(index) + " failed: " + out.Error);
    return std::nullopt;
  }
  if (out.Status == 404) {
    checks.Fail(name, "the node has no such index or alias (is IndexName right?)");
    return std::nullopt;
  }
  // A 401 or 403 is reported as a missing view_index_metadata, the privilege this HEAD needs.
  if (out.Status == 401 || out.Status == 403) {
    checks.Fail(name, "the node refused HEAD /" + toolbelt::EscapeForLog(index) + " (" +
                          std::to_string(out.Status) +
                          "): the job's user or API key needs view_index_metadata on it");
    return std::nullopt;
  }
  if (out.Status != 200) {
    checks.Fail(
        name, "HEAD /" + toolbelt::EscapeForLog(index) + " answered " + std::to_string(out.Status));
    return std::nullopt;
  }
  // The name is resolved to the indices behind it only after HEAD succeeds, and the same
  // connection is reused.
  ResolvedIndex r = ResolveIndexTarget(client, conn, index);
  switch (r.What) {
    case ResolvedIndex::Kind::Found:
      checks.Ok(name, r.Target.Describe());
      return std::move(r.Target);
    case ResolvedIndex::Kind::Nothing:
      checks.Fail(name, "the name resolves to no index");
      return std::nullopt;
    case ResolvedIndex::Kind::Unusable:
      checks.Fail(name, r.Why);
      return std::nullopt;
    case ResolvedIndex::Kind::Unknown:
      break;
  }
  // Unknown falls through to a warning and a target made of the name alone, so the later checks
  // still run.
  checks.Warn(name, "what it stands for is not known (" + r.Why + "); it is checked as one index");
  return IndexTarget{index, false, {index}, true};
}

// The names the privileges are asked for: the name and the indices behind it.
std::vector<std::string> namesOf(const IndexTarget& target) {
  // The name comes first and copies of it are dropped. Alias "bidding" over bidding-1 and
  // bidding-2 gives ["bidding", "bidding-1", "bidding-2"], while a plain index "bidding" gives
  // ["bidding"].
  std::vector<std::string> names{target.Name};
  for (const auto& i : target.Indices) {
    if (i != target.Name) names.push_back(i);
  }
  return names;
}

// checkPrivilegesAsked asks Elasticsearch which of the run's privileges the
// user or key lacks.
void checkPrivilegesAsked(Checks& checks, EsClient& client, const IndexTarget& target,
                          const Settings& settings, const RunOptions& options) {
  // A single request asks for the cluster's monitor and every needed index privilege on every
  // name.
  nlohmann::json ask = {
      {"cluster", {"monitor"}},
      {"index",
       {{{"names", namesOf(target)}, {"privileges", IndexPrivilegesNeeded(settings, options)}}}}};
  EsConnection conn;
  std::string answer;
  // The answer is bounded by SMALL_ANSWER_BYTES.
  const HttpOutcome out = client.PostJson(conn, "/_security/user/_has_privileges", ask.dump(),
                                          answer, SMALL_ANSWER_BYTES);
  const std::string name = "privileges";
  // A transport failure or any non-200 status fails the check; AnswerCause builds the reason from
  // the outcome and the body.
  if (out.What != HttpOutcome::Kind::Answered || out.Status != 200) {
    checks.Fail(name, "the node could not say (_security/user/_has_privileges " +
                          AnswerCause(out, answer) + ")");
    return;
  }
  auto missing = MissingPrivileges(answer);
  if (!missing) {
    checks.Fail(name, missing.Err().Message);
    return;
  }
  // Lists what was asked for, e.g. "monitor, read, view_index_metadata, delete".
  std::string granted = "monitor";
  for (const auto& p : IndexPrivilegesNeeded(settings, options)) granted += ", " + p;
  if (missing->empty()) {
    checks.Ok(name, granted + " on " + toolbelt::EscapeForLog(target.Name));
    return;
  }
  std::string lacks;
  // Joins the items with commas and a final "and": "a", then "a and b", then "a, b and c".
  for (std::size_t i = 0; i < missing->size(); ++i) {
    lacks += (i == 0 ? "" : i + 1 == missing->size() ? " and " : ", ") + (*missing)[i];
  }
  checks.Fail(name, "the job's user or API key lacks " + lacks);
}

// probeId: an id no document of the index has.
std::string probeId() {
  // A fresh id on every call. With 32-bit draws, each value prints as 8 hex digits, giving a
  // 36-character id within buf.
  std::random_device r;
  char buf[64];
  std::snprintf(buf, sizeof(buf), "escheck-check-setup-%08x%08x", r(), r());
  return buf;
}

// checkPrivilegesTried sends the run's kinds of request that ask nothing of
// the index's documents, where the node has no privileges to ask about:
// a refusal is what the run would meet.
void checkPrivilegesTried(Checks& checks, EsClient& client, const IndexTarget& target,
                          const Settings& settings, const RunOptions& options) {
  EsConnection conn;
  const std::string id = probeId();
  // Only the first index of the target is probed, even when the target has several.
  const std::string index = target.Indices.front();
  const std::string shown = toolbelt::EscapeForLog(index);
  auto refused = [](const HttpOutcome& out) {
    return out.What == HttpOutcome::Kind::Answered && (out.Status == 401 || out.Status == 403);
  };
  // A refusal fails and names the needed privilege. An answer with one of the fine statuses
  // passes. Anything else, including a transport failure, fails with AnswerCause's reason.
  auto result = [&](const std::string& name, const HttpOutcome& out, const std::string& body,
                    std::initializer_list<long> fine, const std::string& needs) {
    if (refused(out)) {
      checks.Fail(name, "refused (" + std::to_string(out.Status) + "): the job's user needs " +
                            needs + " on " + shown);
      return;
    }
    const bool answered = out.What == HttpOutcome::Kind::Answered;
    for (long status : fine) {
      if (answered && out.Status == status) {
        checks.Ok(name);
        return;
      }
    }
    checks.Fail(name, AnswerCause(out, body));
  };
  std::string body;
  // The probe takes the form the run would use: _mget for batched checks or a target of several
  // indices, otherwise a HEAD of one document.
  if (settings.BatchedChecks() || target.Several()) {
    const std::string ask = nlohmann::json({{"ids", {id}}}).dump();
    const HttpOutcome out =
        client.PostJson(conn, "/" + EncodePathSegment(index) + "/_mget?_source=false", ask, body,
                        SMALL_ANSWER_BYTES);
    result("existence checks (_mget)", out, body, {200}, "read");
  } else {
    std::string path;
    DocumentPath(index, id, path);
    // 404 is also fine here, since the random id matches no document. HEAD reads no body, so an
    // empty one is passed.
    result("existence checks (HEAD)", client.Head(conn, path), "", {200, 404}, "read");
  }
  if (listsIndexSide(settings, options)) {
    // body is shared between the probes, so it is cleared before each reuse.
    body.clear();
    // The ids query names only the probe id, so an allowed request counts nothing real.
    const HttpOutcome out =
        client.Send(conn, "POST", "/" + EncodePathSegment(index) + "/_count",
                    R"({"query":{"ids":{"values":[")" + id + R"("]}}})", body, SMALL_ANSWER_BYTES);
    result("listings and counts (_count)", out, body, {200}, "read");
  }
  if (DeletesOrphans(settings, options)) {
    // Asked only on a condition no document meets: the node answers it (a
    // conflict, or not found) once it has let the delete in.
    body.clear();
    std::string path;
    DocumentPath(index, id, path);
    const HttpOutcome out = client.Send(conn, "DELETE", path + "?if_seq_no=0&if_primary_term=1", "",
                                        body, SMALL_ANSWER_BYTES);
    result("deletions", out, body, {404, 409}, "delete");
  }
}

// checkSearch: the node as the run reaches it, and what the run asks of it.
void checkSearch(Checks& checks, const Settings& settings, const RunOptions& options) {
  // url only names the check; if parsing fails, the name shows an empty node.
  auto url = ParseNodeUrl(settings.EsURL);  // without the credentials it may hold
  const std::string name = "search node " + toolbelt::EscapeForLog(url ? url->Base : "");
  auto made = EsClient::Create(settings.EsURL, settings.EsUserName, settings.EsPassword,
                               SearchClientOptions(settings));
  if (!made) {
    checks.Fail(name, made.Err().Message);
    checks.NotMade("index", "the search node could not be used");
    return;
  }
  // Lives until the process ends, as a run's: the process ends without
  // tearing anything down.
  static std::unique_ptr<EsClient> kept;
  // Moving the client into a static keeps it alive past this function. A second call would replace
  // the client and destroy the first.
  kept = std::move(made).Value();
  EsClient& client = *kept;
  EsConnection conn;
  auto engine = DetectEngine(client, conn);
  checks.Ok(name, engine ? engine->Name() : "its engine unknown: " + engine.Err().Message);
  // Only a detected Elasticsearch gets the key check and the asked privileges; any other or
  // unknown engine gets the tried ones.
  const bool elasticsearch = engine && engine->What == SearchEngine::Kind::Elasticsearch;
  if (elasticsearch && !settings.EsAPIKey.empty()) checkKeyExpiry(checks, client);
  std::optional<IndexTarget> target = checkIndex(checks, client, settings);
  if (elasticsearch) {
    // The node says what the user or key may do whether the index is there
    // or not: on the name itself when it could not be resolved.
    checkPrivilegesAsked(
        checks, client,
        target.value_or(IndexTarget{settings.IndexName, false, {settings.IndexName}, true}),
        settings, options);
  } else if (target) {
    checkPrivilegesTried(checks, client, *target, settings, options);
  } else {
    checks.NotMade("privileges", "the index could not be checked");
  }
  // The time-field check needs a resolved target. It is skipped silently here, since checkIndex
  // already logged the failure.
  if (!target) return;
  if (!settings.IndexTimeField.empty()) {
    // Told whether orphans are found, so the field is checked as that run would read it.
    auto access =
        OpenIndexAccess(client, *target, settings.IndexTimeField, FindsOrphans(settings, options));
    const std::string field = "IndexTimeField " + toolbelt::EscapeForLog(settings.IndexTimeField);
    if (!access) {
      checks.Fail(field, access.Err().Message);
    } else {
      checks.Ok(field,
                "mapped as " + access->Field.MappedAs + ", read as " + access->Field.Describe());
    }
  }
}

}  // namespace

std::vector<std::string> IndexPrivilegesNeeded(const Settings& settings,
                                               const RunOptions& options) {
  // read and view_index_metadata are always needed; delete is added only when orphans are deleted.
  std::vector<std::string> p{"read", "view_index_metadata"};
  if (DeletesOrphans(settings, options)) p.push_back("delete");
  return p;
}

toolbelt::Result<std::vector<std::string>> MissingPrivileges(const std::string& answer) {
  // Parsing without exceptions yields a discarded value for bad text, which the is_object test
  // rejects along with arrays and "".
  const nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  // Both cluster and index must be objects, so an error body such as {"error":"x","status":403} is
  // refused here.
  if (!j.is_object() || !j.contains("cluster") || !j.contains("index") ||
      !j["cluster"].is_object() || !j["index"].is_object()) {
    return toolbelt::Error{"the node's answer to _security/user/_has_privileges is not one"};
  }
  std::vector<std::string> missing;
  // Any value other than JSON true counts as denied, null and strings included.
  for (const auto& [privilege, granted] : j["cluster"].items()) {
    if (granted != true) missing.push_back("the cluster privilege " + privilege);
  }
  // nlohmann's objects iterate in key order. The list therefore comes out stable: cluster
  // privileges first, then indices alphabetically, each with its privileges sorted.
  for (const auto& [index, privileges] : j["index"].items()) {
    // A non-object entry for an index is skipped rather than counted as denied.
    if (!privileges.is_object()) continue;
    for (const auto& [privilege, granted] : privileges.items()) {
      if (granted != true) {
        missing.push_back(privilege + " on " + toolbelt::EscapeForLog(index));
      }
    }
  }
  return missing;
}

bool UdpBoundAt(const std::string& procNetUdp, const std::string& host, int port) {
  in_addr a{};
  // A host that is not a dotted IPv4 address never matches.
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  // The table shows each address as its four bytes in memory, in hex.
  char local[32], any[32];
  std::snprintf(local, sizeof(local), "%08X:%04X", static_cast<unsigned>(a.s_addr), port);
  // The wildcard form matches a socket bound to every address at that port.
  std::snprintf(any, sizeof(any), "00000000:%04X", port);
  std::istringstream in(procNetUdp);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localAddr, remoteAddr;
    // Only the first three fields are read: the slot, the local address and the remote address.
    fields >> slot >> localAddr >> remoteAddr;
    // A connected socket takes datagrams of its peer alone.
    if ((localAddr == local || localAddr == any) && remoteAddr == "00000000:0000") return true;
  }
  return false;
}

int CheckSetup(const Settings& settings, const RunOptions& options) {
  Checks checks;
  // Must come before checkStore, which reads CollectionName().
  SetCollectionName(settings.CollectionName);
  checkFiles(checks, settings, options);
  // Skipped for report-only and counts runs.
  if (sendsRequests(options)) checkDatagrams(checks, settings);
  // The store and search checks run even after earlier failures, so a single pass reports every
  // problem.
  checkStore(checks, settings, options);
  checkSearch(checks, settings, options);
  return checks.Finish();
}

}  // namespace escheck
