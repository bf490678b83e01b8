#include "timed_tasks/escheck/search_node/es_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>

#include "timed_tasks/escheck/build_info.h"
#include "timed_tasks/escheck/search_node/node_answer.h"
#include "toolbelt/base64.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/text_escape.h"
#include "toolbelt/thread.h"

namespace escheck {
namespace {

using toolbelt::Error;
using toolbelt::Result;
using Clock = std::chrono::steady_clock;

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return "";
  CurlStringPtr owned(out);
  return std::string(out);
}

bool is2xx(long status) { return status >= 200 && status <= 299; }

// Called by curl as a transfer goes on: a stop request ends it.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return toolbelt::StopRequested() != 0 ? 1 : 0;
}

std::size_t keepAnswer(char* p, std::size_t size, std::size_t n, void* c) {
  auto& conn = *static_cast<EsConnection*>(c);
  return conn.Keep(p, size * n);
}

std::string envOr(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n)) return v;
  }
  return "";
}

// The proxy curl would take from the environment for a URL of scheme: the
// lower-case http_proxy only (the upper-case one can be set by a web
// server's client), either case of https_proxy, then all_proxy.
std::string proxyFor(const std::string& scheme) {
  std::string p = scheme == "https" ? envOr({"https_proxy", "HTTPS_PROXY"}) : envOr({"http_proxy"});
  if (p.empty()) p = envOr({"all_proxy", "ALL_PROXY"});
  return p;
}

// headerList holds lines, in order; null when one could not be added.
CurlSlistPtr headerList(std::initializer_list<std::string> lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (!longer) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = longer;
  }
  return CurlSlistPtr(list);
}

// The headers of every request beyond curl's own: first, and then the API
// key's, when there is one. (An empty "Authorization:" line would not do for
// none: it removes the header curl makes for basic authentication.)
CurlSlistPtr requestHeaders(const std::string& first, const std::string& apiKey) {
  if (apiKey.empty()) return headerList({first});
  return headerList({first, "Authorization: ApiKey " + apiKey});
}

Result<CurlUrlPtr> parseUrl(const std::string& text) {
  initCurl();
  CurlUrlPtr u(curl_url());
  if (!u) return Error{"out of memory parsing the search node URL"};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    // The URL may hold credentials, so it is not repeated here.
    return Error{std::string("cannot parse the search node URL: ") + curl_url_strerror(rc)};
  }
  return u;
}

// credentialHoldsNul: the user info as written holds %00.
bool credentialHoldsNul(CURLU* u) {
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    if (urlPart(u, part).find("%00") != std::string::npos) return true;
  }
  return false;
}

NodeUrlCredentials credentialsOf(CURLU* u) {
  return {urlPart(u, CURLUPART_USER, CURLU_URLDECODE),
          urlPart(u, CURLUPART_PASSWORD, CURLU_URLDECODE)};
}

std::string baseOf(CURLU* u) {
  std::string scheme = urlPart(u, CURLUPART_SCHEME);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string host = urlPart(u, CURLUPART_HOST);
  // curl keeps an IPv6 zone apart from the address it belongs to.
  if (std::string zone = urlPart(u, CURLUPART_ZONEID); !zone.empty() && host.ends_with(']')) {
    host.insert(host.size() - 1, "%25" + zone);
  }
  std::string port = urlPart(u, CURLUPART_PORT);
  std::string base =
      scheme + "://" + host + (port.empty() ? "" : ":" + port) + urlPart(u, CURLUPART_PATH);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

EsConnection::EsConnection() : curl_(curl_easy_init()) {}

std::size_t EsConnection::Keep(const char* p, std::size_t n) {
  if (!response_) return n;
  if (response_->size() + n > responseLimit_) {
    // The answer's start up to the bound is kept: it still tells what the
    // answer is about.
    n = responseLimit_ - std::min(responseLimit_, response_->size());
    overflow_ = true;
  }
  try {
    response_->append(p, n);
  } catch (const std::bad_alloc&) {
    outOfMemory_ = true;
    return 0;
  }
  return overflow_ ? 0 : n;
}

Result<NodeUrl> ParseNodeUrl(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return u.Err();
  NodeUrl node;
  node.Base = baseOf(u->get());
  node.Usable = node.Base.starts_with("http://") || node.Base.starts_with("https://");
  if (credentialHoldsNul(u->get())) {
    return Error{"cannot parse the search node URL: its user or password holds %00"};
  }
  auto [user, password] = credentialsOf(u->get());
  node.User = std::move(user);
  node.Password = std::move(password);
  if (!node.Usable) return node;

  // curl decodes a percent-encoded host once per parse, and each request
  // parses the base again. A "%" left after one decoding would be decoded
  // again there, into a host the URL as written does not name.
  if (urlPart(u->get(), CURLUPART_HOST).find('%') != std::string::npos) {
    return Error{"cannot parse the search node URL: its host holds a \"%\" once decoded"};
  }
  // curl takes an IPv6 zone as it is written, up to the "]": only an
  // interface's name can be put back into the base unchanged.
  if (urlPart(u->get(), CURLUPART_ZONEID)
          .find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") !=
      std::string::npos) {
    return Error{"cannot parse the search node URL: its IPv6 zone is not an interface's name"};
  }
  // A "/" in a password ends the host for curl: "http://u:p/w@es" names
  // the host u, port p, and sends nothing to es.
  if (urlPart(u->get(), CURLUPART_PATH).find('@') != std::string::npos) {
    return Error{
        "cannot parse the search node URL: its path holds an \"@\" (a \"/\" in a user or "
        "password is written %2F)"};
  }
  // A number written as a host ("90") comes out of a second parse as the
  // address it stands for (0.0.0.90): the base is that form.
  auto again = parseUrl(node.Base);
  if (!again) return again.Err();
  node.Base = baseOf(again->get());
  return node;
}

NodeUrlCredentials UrlCredentials(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return {};
  return credentialsOf(u->get());
}

bool UrlCredentialsHoldNul(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return false;
  return credentialHoldsNul(u->get());
}

std::optional<std::string> PlainHttpHost(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return std::nullopt;
  std::string scheme = urlPart(u->get(), CURLUPART_SCHEME);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http") return std::nullopt;
  // The form a request would use: "2130706433" is 127.0.0.1 there.
  auto again = parseUrl(baseOf(u->get()));
  if (!again) return std::nullopt;
  return urlPart(again->get(), CURLUPART_HOST);
}

bool IsLoopbackHost(const std::string& host) {
  std::string h;
  for (char c : host) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || h == "localhost." || h == "[::1]") return true;
  // Four decimal parts, the first 127: curl has put a numeric host in this
  // form already.
  unsigned parts[4];
  char tail = 0;
  if (std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) !=
      4) {
    return false;
  }
  for (unsigned p : parts) {
    if (p > 255) return false;
  }
  return parts[0] == 127;
}

bool IsEncodedApiKey(std::string_view key) {
  if (key.empty() || key.size() % 4 != 0) return false;
  const auto plain = toolbelt::FromBase64(key);
  if (!plain) return false;
  const std::size_t colon = plain->find(':');
  return colon != std::string::npos && colon > 0 && colon + 1 < plain->size();
}

std::string EncodePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

EsClient::EsClient(NodeUrl node, std::string user, std::string password, EsClientOptions options)
    : node_(std::move(node)),
      proxy_(proxyFor(node_.Base.substr(0, node_.Base.find(':')))),
      noProxy_(envOr({"no_proxy", "NO_PROXY"})),
      user_(std::move(user)),
      password_(std::move(password)),
      auth_(!user_.empty() || !password_.empty()),
      options_(options),
      // HEAD answers carry no body, so no "Accept": the node would only
      // have to read past it.
      headHeaders_(requestHeaders("Accept:", options_.ApiKey)),
      postHeaders_(requestHeaders("Content-Type: application/json", options_.ApiKey)),
      id_([] {
        static std::atomic<std::uint64_t> next{1};
        return next++;
      }()) {}

EsClient::~EsClient() {
  {
    std::lock_guard<std::mutex> hold(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (healthThread_.joinable()) healthThread_.join();
}

bool EsClient::configure(EsConnection& conn) const {
  CURL* curl = conn.Handle();
  // Options that curl copies can fail for want of memory; a handle missing
  // one (the credentials, say) must not be used.
  bool copied = true;
  auto text = [&](CURLoption option, const char* value) {
    if (curl_easy_setopt(curl, option, value) == CURLE_OUT_OF_MEMORY) copied = false;
  };
  // A connection used by another client before keeps that client's options
  // (credentials, certificates) until they are cleared; the connection
  // cache survives the reset.
  curl_easy_reset(curl);
  // No signals: curl's resolver timeouts would otherwise use SIGALRM across
  // threads. The process ignores SIGPIPE itself (see main).
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A name server that never answers must hold neither a stop nor curl's
  // own timeouts: the handle does not wait for its resolver thread to end.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  text(CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes as it was encoded: an id "." or ".." is a document's, and
  // squashing it as a dot segment would ask for the index instead.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  static const std::string agent = std::string("escheck/") + VERSION;
  text(CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, conn.errbuf_);
  // An empty proxy is none; either way curl reads no environment per transfer.
  text(CURLOPT_PROXY, proxy_.c_str());
  text(CURLOPT_NOPROXY, noProxy_.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  if (!options_.CAFile.empty()) text(CURLOPT_CAINFO, options_.CAFile.c_str());
  if (options_.SkipVerify) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (auth_) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    text(CURLOPT_USERNAME, user_.c_str());
    text(CURLOPT_PASSWORD, password_.c_str());
  }
  if (copied) conn.configuredFor_ = id_;
  return copied;
}

std::optional<HttpOutcome> EsClient::prepare(EsConnection& conn, const std::string& url,
                                             std::chrono::milliseconds timeout,
                                             const Post* post) const {
  CURL* curl = conn.Handle();
  HttpOutcome out;
  if (!node_.Usable) {
    out.What = HttpOutcome::Kind::NoNode;
    out.Error = "no node available (the search node URL must be http or https)";
    return out;
  }
  if (!curl) {
    out.What = HttpOutcome::Kind::ConnectFailed;
    out.Error = "cannot create an HTTP handle";
    return out;
  }
  auto outOfMemory = [&] {
    out.What = HttpOutcome::Kind::OutOfMemory;
    out.Error = "out of memory";
    return out;
  };
  // The header lists, made once with the client, are missing only when
  // there was no memory for them.
  if (!headHeaders_ || !postHeaders_) return outOfMemory();
  if (conn.configuredFor_ != id_ && !configure(conn)) return outOfMemory();
  conn.errbuf_[0] = '\0';
  conn.outOfMemory_ = false;
  if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OUT_OF_MEMORY) {
    return outOfMemory();
  }
  // The method is set on every request: a kept handle remembers the last.
  if (post) {
    // Looked at, not kept: no copy on every batch's request.
    const std::string_view method = post->Method;
    const std::string_view type = post->ContentType;
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    const curl_slist* headers = postHeaders_.get();
    if (method == "GET" && post->Body->empty()) {
      headers = headHeaders_.get();
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      if (type != "application/json") {
        conn.headers_ = requestHeaders("Content-Type: " + std::string(type), options_.ApiKey);
        if (!conn.headers_) {
          out.What = HttpOutcome::Kind::ConnectFailed;
          out.Error = "cannot create an HTTP handle";
          return out;
        }
        headers = conn.headers_.get();
      }
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // curl copies the method; a copy it could not make leaves none, and
      // the request would go out as a POST.
      if (curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                           method == "POST" ? nullptr : post->Method) == CURLE_OUT_OF_MEMORY) {
        return outOfMemory();
      }
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->Body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->Body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    post->Response->clear();
    conn.response_ = post->Response;
    conn.responseLimit_ = post->Limit;
    conn.overflow_ = false;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &conn);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keepAnswer);
  } else {
    // HEAD answers announce the body a GET would have; never wait for it.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headHeaders_.get());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t s, size_t n, void*) -> size_t { return s * n; });
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  return std::nullopt;
}

HttpOutcome EsClient::outcome(EsConnection& conn, CURLcode rc) const {
  CURL* curl = conn.Handle();
  HttpOutcome out;
  if (rc == CURLE_OK) {
    out.What = HttpOutcome::Kind::Answered;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.Status);
    return out;
  }
  out.Error = conn.errbuf_[0] ? conn.errbuf_ : curl_easy_strerror(rc);
  if (rc == CURLE_OUT_OF_MEMORY || (rc == CURLE_WRITE_ERROR && conn.outOfMemory_)) {
    out.What = HttpOutcome::Kind::OutOfMemory;
    out.Error = "out of memory";
  } else if (rc == CURLE_WRITE_ERROR && conn.overflow_) {
    out.What = HttpOutcome::Kind::TooLarge;
    out.Error = "the answer is larger than " + std::to_string(conn.responseLimit_) + " bytes";
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
      out.Length = length;
    }
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    out.What = HttpOutcome::Kind::Stopped;
    out.Error = "a stop was requested";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connectTime = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectTime);
    out.What = connectTime == 0 ? HttpOutcome::Kind::ConnectTimeout : HttpOutcome::Kind::TimedOut;
  } else {
    out.What = HttpOutcome::Kind::ConnectFailed;
    out.Code = static_cast<int>(rc);
  }
  return out;
}

HttpOutcome EsClient::send(EsConnection& conn, const std::string& url,
                           std::chrono::milliseconds timeout, const Post* post) const {
  if (auto early = prepare(conn, url, timeout, post)) return *early;
  CURLcode rc = curl_easy_perform(conn.Handle());
  if (post) conn.response_ = nullptr;
  return outcome(conn, rc);
}

HttpOutcome EsClient::healthRequest(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> hold(healthMu_);
  // The node URL itself, in canonical form: with no path, curl asks for "/".
  return send(healthConn_, node_.Base, timeout);
}

std::string EsClient::refusalReason() {
  std::lock_guard<std::mutex> hold(healthMu_);
  std::string body;
  const std::string get;
  Post post{&get, &body, SMALL_ANSWER_BYTES, "GET"};
  const HttpOutcome out = send(healthConn_, node_.Base, STARTUP_ATTEMPT_TIMEOUT, &post);
  if (out.What != HttpOutcome::Kind::Answered) return "";
  return RefusalReason(body);
}

bool EsClient::plainHttpToHttps() {
  if (node_.Base.rfind("http://", 0) != 0) return false;
  std::lock_guard<std::mutex> hold(healthMu_);
  std::string body;
  const std::string get;
  Post post{&get, &body, SMALL_ANSWER_BYTES, "GET"};
  const HttpOutcome out = send(healthConn_, node_.Base, STARTUP_ATTEMPT_TIMEOUT, &post);
  return out.What == HttpOutcome::Kind::Answered && out.Status == 400 &&
         body.find("HTTPS port") != std::string::npos;
}

std::string ConnectionFault(const HttpOutcome& out, bool https, const std::string& caFile) {
  if (out.What != HttpOutcome::Kind::ConnectFailed) return "";
  const std::string said = " (" + toolbelt::EscapeForLog(out.Error) + ")";
  switch (static_cast<CURLcode>(out.Code)) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      return "TLS: the search node's certificate was not accepted" + said +
             (caFile.empty() ? ": no CA of the system's store signed it; set EsCAFile to the CA "
                               "that did"
                             : ": is EsCAFile " + caFile +
                                   " the CA that signed it, and the node's name in it the one "
                                   "EsURL gives?");
    case CURLE_SSL_CONNECT_ERROR:
      if (https) {
        return "TLS: the handshake with the search node failed" + said +
               ": does it serve HTTPS on that port? (a node that serves plain HTTP fails so; "
               "EsURL http:// then)";
      }
      return "";
    case CURLE_GOT_NOTHING:
      if (!https) {
        return "the search node closed the connection without answering plain HTTP" + said +
               ": does it serve HTTPS on that port? (EsURL https:// then)";
      }
      return "";
    default:
      return "";
  }
}

void EsClient::HealthCheck(std::chrono::milliseconds timeout) {
  HttpOutcome out = healthRequest(timeout);
  usable_.store(out.What == HttpOutcome::Kind::Answered && is2xx(out.Status));
}

void EsClient::healthLoop() {
  std::unique_lock<std::mutex> hold(stopMu_);
  while (!stopCv_.wait_for(hold, options_.HealthInterval, [this] { return stop_; })) {
    hold.unlock();
    try {
      HealthCheck(HEALTH_CHECK_TIMEOUT);
    } catch (const std::bad_alloc&) {
      // A check that could not be made finds no node; the next request
      // makes one of its own first.
      usable_.store(false);
    }
    hold.lock();
  }
}

Result<std::unique_ptr<EsClient>> EsClient::Create(const std::string& url, const std::string& user,
                                                   const std::string& password,
                                                   EsClientOptions options) {
  auto node = ParseNodeUrl(url);
  if (!node) return node.Err();
  std::string u = user, p = password;
  if (!options.ApiKey.empty()) {
    if (!IsEncodedApiKey(options.ApiKey)) {
      return Error{"the API key is not an encoded key (base64 of id:api_key)"};
    }
    if (!u.empty() || !p.empty() || !node->User.empty() || !node->Password.empty()) {
      return Error{"an API key cannot be used together with a user or password"};
    }
  } else if (u.empty() && p.empty()) {
    // Credentials written into the URL count only when none are set apart.
    u = node->User;
    p = node->Password;
  }
  std::unique_ptr<EsClient> client(new EsClient(std::move(node).Value(), u, p, options));

  // Startup check: retry until one passes or the budget is spent.
  std::optional<HttpOutcome> lastFailure;
  const auto start = Clock::now();
  bool passed = false;
  while (true) {
    HttpOutcome out = client->healthRequest(STARTUP_ATTEMPT_TIMEOUT);
    if (out.What == HttpOutcome::Kind::Answered) {
      if (is2xx(out.Status)) {
        passed = true;
        break;
      }
      // A refusal is the node's answer to these credentials: asking again
      // changes nothing.
      if (out.Status == 403) {
        const std::string reason = client->refusalReason();
        if (reason.empty() || reason.find("[cluster:monitor/main]") != std::string::npos) {
          return Error{std::string(STARTUP_REFUSED)};
        }
        return Error{std::string(STARTUP_REFUSED_PREFIX) + ": " + reason};
      }
      if (out.Status == 401) lastFailure = out;  // other answers record nothing
      if (out.Status == 400 && client->plainHttpToHttps()) {
        return Error{
            "the search node answered plain HTTP with 400: its port serves HTTPS; make EsURL "
            "https://"};
      }
    } else if (out.What != HttpOutcome::Kind::NoNode) {
      lastFailure = out;
      // A certificate or a scheme that is wrong stays wrong: asking again
      // would only put the reason off.
      const std::string fault = ConnectionFault(out, client->node_.Base.rfind("https://", 0) == 0,
                                                client->options_.CAFile);
      if (!fault.empty()) return Error{fault};
    }
    if (!toolbelt::SleepUnlessStopped(STARTUP_RETRY_PAUSE)) {
      return Error{"a stop was requested during the startup check"};
    }
    if (Clock::now() - start > STARTUP_CHECK_BUDGET) break;
  }
  if (!passed) {
    if (lastFailure && lastFailure->What == HttpOutcome::Kind::Answered) {
      const std::string reason = client->refusalReason();
      return Error{"authentication failed: the search node answered 401 Unauthorized" +
                   (reason.empty() ? std::string() : " (" + reason + ")")};
    }
    if (lastFailure && (lastFailure->What == HttpOutcome::Kind::TimedOut ||
                        lastFailure->What == HttpOutcome::Kind::ConnectTimeout)) {
      return Error{"the search node did not answer in time: " + lastFailure->Error};
    }
    std::string msg = "no node available";
    if (lastFailure) msg += ": " + lastFailure->Error;
    return Error{msg};
  }

  client->HealthCheck(STARTUP_ATTEMPT_TIMEOUT);
  if (!client->NodeUsable()) return Error{"no active search node found"};
  auto health = toolbelt::StartThread("the search node's health checker",
                                      [c = client.get()] { c->healthLoop(); });
  if (!health) return health.Err();
  client->healthThread_ = std::move(*health);
  return client;
}

HttpOutcome EsClient::Head(EsConnection& conn, const std::string& path) {
  return request(conn, path, nullptr);
}

HttpOutcome EsClient::PostJson(EsConnection& conn, const std::string& path, const std::string& body,
                               std::string& response, std::size_t limit) {
  Post post{&body, &response, limit};
  return request(conn, path, &post);
}

HttpOutcome EsClient::Send(EsConnection& conn, const char* method, const std::string& path,
                           const std::string& body, std::string& response, std::size_t limit,
                           const char* contentType) {
  Post post{&body, &response, limit, method, contentType};
  return request(conn, path, &post);
}

std::optional<HttpOutcome> EsClient::nodeCheck() {
  if (usable_.load()) return std::nullopt;
  // No other node to turn to: give this one another chance at once.
  HealthCheck(HEALTH_CHECK_TIMEOUT);
  if (usable_.load()) return std::nullopt;
  HttpOutcome out;
  out.What = HttpOutcome::Kind::NoNode;
  out.Error = "no node available";
  return out;
}

HttpOutcome EsClient::request(EsConnection& conn, const std::string& path, const Post* post) {
  if (auto none = nodeCheck()) return *none;
  HttpOutcome out = send(conn, node_.Base + path, options_.ExistsTimeout, post);
  if (out.What == HttpOutcome::Kind::ConnectFailed) usable_.store(false);
  return out;
}

std::optional<HttpOutcome> EsClient::BeginHead(EsConnection& conn, const std::string& path) {
  return prepare(conn, node_.Base + path, options_.ExistsTimeout, nullptr);
}

std::optional<HttpOutcome> EsClient::BeginProbe(EsConnection& conn) {
  return prepare(conn, node_.Base, HEALTH_CHECK_TIMEOUT, nullptr);
}

bool EsClient::EndProbe(EsConnection& conn, CURLcode rc) {
  const HttpOutcome out = outcome(conn, rc);
  const bool usable = out.What == HttpOutcome::Kind::Answered && is2xx(out.Status);
  if (usable) usable_.store(true);
  return usable;
}

HttpOutcome EsClient::EndHead(EsConnection& conn, CURLcode rc) {
  HttpOutcome out = outcome(conn, rc);
  if (out.What == HttpOutcome::Kind::ConnectFailed) usable_.store(false);
  return out;
}

}  // namespace escheck
