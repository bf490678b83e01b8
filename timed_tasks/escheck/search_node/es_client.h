// search_node/: the search node's client and what its answers mean: the
// connection and its health (es_client, curl_handles), a document's
// existence (document_exists), the answers' bodies (node_answer) and what
// the engine is (search_engine). It knows nothing of the checks built on it.
//
// EsClient: the one search-node client of a run, shared by every check.
//
// It talks to exactly one node (no discovery), over HTTP or HTTPS, with
// basic authentication or an API key (sent as "Authorization: ApiKey" on
// every request, the start-up and health checks included), and keeps a usable/unusable mark for the
// node: a startup check at creation, a background health check every 60 seconds, and an immediate
// health check before a request to a node marked unusable. The mark holds until a health check
// passes. A request is sent at most once; the client never repeats it. A stop request
// (toolbelt/stop_signal.h) ends every transfer under way.
//
// Ownership: EsClient owns the health-check thread and its own connection for
// health checks. Each caller of Head owns an EsConnection (one keep-alive
// connection), so concurrent requests never share a socket.
//
// Thread contract: Head may be called from many threads at once, each with
// its own EsConnection. The node mark is an atomic; the health-check
// connection is guarded by healthMu_. Destroying the client stops and joins
// the health thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "timed_tasks/escheck/search_node/curl_handles.h"
#include "toolbelt/result.h"

namespace escheck {

// Deadline of one existence request; a check that runs into it has failed.
inline constexpr std::chrono::seconds EXISTS_REQUEST_TIMEOUT{30};
inline constexpr std::chrono::seconds HEALTH_CHECK_INTERVAL{60};
inline constexpr std::chrono::seconds HEALTH_CHECK_TIMEOUT{1};
inline constexpr std::chrono::seconds STARTUP_ATTEMPT_TIMEOUT{5};
inline constexpr std::chrono::seconds STARTUP_CHECK_BUDGET{5};
inline constexpr std::chrono::seconds STARTUP_RETRY_PAUSE{1};

// Why the client could not be created when the node answered its start-up
// check with 403 and named the action cluster:monitor/main (on
// Elasticsearch, HEAD / is that action); a refusal of another action (a
// path in EsURL) names the node's own reason instead.
inline constexpr std::string_view STARTUP_REFUSED =
    "the search node refused the start-up check (403): the job's user or API key needs the "
    "cluster privilege monitor";
inline constexpr std::string_view STARTUP_REFUSED_PREFIX =
    "the search node refused the start-up check (403)";

// How one HTTP exchange ended.
struct HttpOutcome {
  enum class Kind {
    Answered,        // Status holds the answer's code
    TimedOut,        // the deadline ran out after the connection was made
    ConnectTimeout,  // no connection within the connect deadline (temporary)
    ConnectFailed,   // refused, unreachable, reset, TLS failure, ...
    NoNode,          // the client has no usable node
    TooLarge,        // the answer's body was larger than the caller's bound
    Stopped,         // given up because a stop was requested
    OutOfMemory,     // memory ran out, here or in the HTTP library
  };
  Kind What = Kind::NoNode;
  long Status = 0;
  std::string Error;  // for every kind but Answered
  // TooLarge: the answer's length as the node gave it, -1 when it did not.
  std::int64_t Length = -1;
  // ConnectFailed: the HTTP library's code, for telling a TLS fault apart.
  int Code = 0;
};

// ConnectionFault names what a failed connection says of the set-up: a
// certificate that was not verified (with or without caFile), a handshake
// that failed on an https:// URL, an http:// URL to a node that serves
// HTTPS; empty for any other failure, which may pass.
std::string ConnectionFault(const HttpOutcome& out, bool https, const std::string& caFile);

// EsConnection is one keep-alive connection to the node, owned by one thread.
class EsConnection {
 public:
  EsConnection();
  EsConnection(const EsConnection&) = delete;
  EsConnection& operator=(const EsConnection&) = delete;
  CURL* Handle() const { return curl_.get(); }
  // Keep takes n bytes of a POST's answer, as curl hands them over; taking
  // fewer than n (past the limit, or without the memory for them) ends the
  // transfer. It never throws: it runs inside curl.
  std::size_t Keep(const char* p, std::size_t n);

 private:
  friend class EsClient;
  CurlPtr curl_;
  // The client whose fixed options (credentials, TLS, agent) the handle
  // carries, so that they are set once and not on every request.
  std::uint64_t configuredFor_ = 0;
  // Where a POST's answer goes, and how much of it may come.
  // The headers of a request whose body is not JSON, while it is sent.
  CurlSlistPtr headers_;
  std::string* response_ = nullptr;
  std::size_t responseLimit_ = 0;
  bool overflow_ = false;     // the answer went past responseLimit_
  bool outOfMemory_ = false;  // ... or there was no memory to keep it
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// The parts of EsURL the client uses.
struct NodeUrl {
  std::string Base;  // scheme://host[:port][/path], no trailing slash, no credentials
  std::string User;  // from the URL's user info, decoded
  std::string Password;
  bool Usable = false;  // false when the scheme is not http or https: no node
};

// ParseNodeUrl puts url in canonical form; an error when it cannot be parsed.
toolbelt::Result<NodeUrl> ParseNodeUrl(const std::string& url);

// The user info of a URL, decoded; empty when it has none or cannot be
// parsed. For the settings' checks, which must see credentials written into
// any URL, whether or not a client could use it.
struct NodeUrlCredentials {
  std::string User;
  std::string Password;
};
NodeUrlCredentials UrlCredentials(const std::string& url);

// UrlCredentialsHoldNul: whether the user or password written into url
// holds %00, which a C string of it would end at: a password cut short.
bool UrlCredentialsHoldNul(const std::string& url);

// PlainHttpHost: the host of an http:// url (as curl reads it, IPv6 in
// brackets), or nullopt for any other URL.
std::optional<std::string> PlainHttpHost(const std::string& url);

// IsLoopbackHost: whether host is this host's loopback by its form alone:
// localhost, an address of 127.0.0.0/8, [::1].
bool IsLoopbackHost(const std::string& host);

// IsEncodedApiKey: whether key has the form of an API key as Elasticsearch
// encodes it (its "encoded": standard base64, padded, of "id:api_key", both
// parts non-empty). Nothing else may go into the header: a line end in it
// would add headers of its own.
bool IsEncodedApiKey(std::string_view key);

// EncodePathSegment percent-encodes every byte outside A-Z a-z 0-9 - . _ ~.
std::string EncodePathSegment(std::string_view s);

// Deadlines of the client; tests shorten them.
struct EsClientOptions {
  std::chrono::milliseconds ExistsTimeout = EXISTS_REQUEST_TIMEOUT;
  std::chrono::milliseconds HealthInterval = HEALTH_CHECK_INTERVAL;
  std::string CAFile;       // empty: the system's certificate store
  bool SkipVerify = false;  // do not verify the node's certificate
  // The encoded API key (IsEncodedApiKey), instead of a user and password;
  // empty: none.
  std::string ApiKey;
};

class EsClient {
 public:
  // Create runs the startup check, then one more check that must find the
  // node usable. A node that refuses the check (403) ends it at once, naming
  // what the node refused; a 401 names the node's reason (an expired or
  // invalidated API key, say). Each asks the node once more, for the reason
  // its answer to the check (a HEAD) cannot carry. An API key with a user, a password or
  // credentials in the URL is refused. No error text holds a secret.
  static toolbelt::Result<std::unique_ptr<EsClient>> Create(const std::string& url,
                                                            const std::string& user,
                                                            const std::string& password,
                                                            EsClientOptions options = {});
  ~EsClient();
  EsClient(const EsClient&) = delete;
  EsClient& operator=(const EsClient&) = delete;

  // Head sends HEAD {node}{path} once, with the existence-request deadline.
  HttpOutcome Head(EsConnection& conn, const std::string& path);

  // PostJson sends POST {node}{path} with a JSON body once, with the same
  // deadline, and keeps the answer's body in response. An answer longer
  // than limit bytes is cut off there, the rest unread, and is TooLarge
  // (response then holds its first limit bytes).
  HttpOutcome PostJson(EsConnection& conn, const std::string& path, const std::string& body,
                       std::string& response, std::size_t limit);

  // Send sends METHOD {node}{path} once ("GET", "POST" or "DELETE"), with
  // body as contentType unless it is empty, with the same deadline, and
  // keeps the answer's body in response as PostJson does.
  HttpOutcome Send(EsConnection& conn, const char* method, const std::string& path,
                   const std::string& body, std::string& response, std::size_t limit,
                   const char* contentType = "application/json");

  // For a caller that drives transfers itself (the HEAD stage, through
  // curl's multi interface, which must never wait on one). BeginHead readies
  // conn for HEAD {node}{path} exactly as Head sends it; EndHead reads how
  // the transfer curl finished with rc ended, and marks the node as Head
  // does. While the node is marked unusable (NodeUsable), such a caller
  // sends a health check first: BeginProbe readies it on conn, and EndProbe
  // marks the node by its result and tells whether the node is usable now.
  // An outcome from a Begin means no request can be made. Same thread
  // contract as Head.
  std::optional<HttpOutcome> BeginHead(EsConnection& conn, const std::string& path);
  HttpOutcome EndHead(EsConnection& conn, CURLcode rc);
  std::optional<HttpOutcome> BeginProbe(EsConnection& conn);
  bool EndProbe(EsConnection& conn, CURLcode rc);

  // HealthCheck runs one health check now and marks the node by its result.
  void HealthCheck(std::chrono::milliseconds timeout);
  bool NodeUsable() const { return usable_.load(); }

 private:
  EsClient(NodeUrl node, std::string user, std::string password, EsClientOptions options);
  // A request other than HEAD: its method and body, and where the answer's
  // body goes.
  struct Post {
    const std::string* Body;
    std::string* Response;
    std::size_t Limit;
    const char* Method = "POST";
    const char* ContentType = "application/json";
  };
  HttpOutcome send(EsConnection& conn, const std::string& url, std::chrono::milliseconds timeout,
                   const Post* post = nullptr) const;
  // prepare sets conn up for one request; an outcome when none can be sent.
  std::optional<HttpOutcome> prepare(EsConnection& conn, const std::string& url,
                                     std::chrono::milliseconds timeout, const Post* post) const;
  // outcome reads how a finished transfer ended.
  HttpOutcome outcome(EsConnection& conn, CURLcode rc) const;
  // nodeCheck runs a health check first when the node is marked unusable;
  // an outcome when it still is (the mark then holds until a check passes).
  std::optional<HttpOutcome> nodeCheck();
  // configure sets conn's fixed options; false when memory ran out.
  bool configure(EsConnection& conn) const;
  HttpOutcome request(EsConnection& conn, const std::string& path, const Post* post);
  HttpOutcome healthRequest(std::chrono::milliseconds timeout);
  // refusalReason asks the node once for why it refused the start-up check.
  std::string refusalReason();
  // plainHttpToHttps: a 400 to an http:// URL, whose body says the port
  // serves HTTPS (as nginx and other proxies answer).
  bool plainHttpToHttps();
  void healthLoop();

  const NodeUrl node_;
  // The proxy for the node and the hosts that bypass proxies, read from the
  // environment once (curl's own rules), so that no transfer looks them up.
  const std::string proxy_;
  const std::string noProxy_;
  const std::string user_;
  const std::string password_;
  const bool auth_;
  const EsClientOptions options_;
  // Every request's headers beyond curl's own, built once and only read
  // afterwards (by any thread): a HEAD's and a POST's.
  const CurlSlistPtr headHeaders_;
  const CurlSlistPtr postHeaders_;
  const std::uint64_t id_;  // tells connections configured for this client apart
  std::atomic<bool> usable_{true};

  std::mutex healthMu_;  // guards healthConn_ and serialises health checks
  EsConnection healthConn_;

  std::mutex stopMu_;  // guards stop_
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread healthThread_;
};

}  // namespace escheck
