// Micro-benchmarks of the per-document hot path: the loose conversions of
// the field rules, BSON decoding into Documents, the datagram frame, the
// request payload, and the HEAD check stage's own cost per check against a
// local responder in a process of its own (so that the process CPU time
// measured is the stage's and the submitting thread's alone), with the same
// exchange on plain sockets as the floor under it.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timed_tasks/escheck/checks/head_stage.h"
#include "timed_tasks/escheck/checks/loose_equal.h"
#include "timed_tasks/escheck/checks/mget_pool.h"
#include "timed_tasks/escheck/operator_files/catch_up.h"
#include "timed_tasks/escheck/requests/json_payload.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "toolbelt/common.h"
#include "toolbelt/fd.h"
#include "toolbelt/mongodb/bson_codec.h"
#include "toolbelt/mongodb/bson_handles.h"
#include "toolbelt/udp/protocol.h"
#include "toolbelt/udp/udp.h"

#if ESCHECK_BENCH_BEAST
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#endif

namespace {

using toolbelt::Document;
using toolbelt::Value;

void BM_IntAllText(benchmark::State& state) {
  Value v = "-1";
  for (auto _ : state) benchmark::DoNotOptimize(toolbelt::IntAll(v));
}
BENCHMARK(BM_IntAllText);

void BM_IntAllInt32(benchmark::State& state) {
  Value v = std::int32_t{-1};
  for (auto _ : state) benchmark::DoNotOptimize(toolbelt::IntAll(v));
}
BENCHMARK(BM_IntAllInt32);

// The catch-up state of N due lines, newest first: its parse grows with N
// alone (the time per line is flat from 1 000 to 100 000 lines).
void BM_ParseState(benchmark::State& state) {
  std::string text = "2300-01-01\n";
  for (int i = static_cast<int>(state.range(0)) - 1; i >= 0; --i) {
    const std::string d = escheck::DateText(escheck::AddDays({1971, 1, 1}, i));
    text += "due " + d + " since " + d + " tried " + d + ": interrupted\n";
  }
  for (auto _ : state) {
    auto parsed = escheck::ParseState(text, "state");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseState)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Float64AllText(benchmark::State& state) {
  Value v = "2.999e0";
  for (auto _ : state) benchmark::DoNotOptimize(toolbelt::Float64All(v));
}
BENCHMARK(BM_Float64AllText);

// A document shaped like the run's projection of one bidding document.
toolbelt::mongodb::BsonPtr SampleBson() {
  toolbelt::mongodb::BsonPtr b(bson_new());
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "6b209f205eed00006b21e718");
  BSON_APPEND_OID(b.get(), "_id", &oid);
  BSON_APPEND_INT32(b.get(), "extracttype", 1);
  BSON_APPEND_UTF8(b.get(), "site", "example-site.gov.cn");
  BSON_APPEND_INT64(b.get(), "comeintime", 1765800000);
  BSON_APPEND_INT64(b.get(), "publishtime", 1765790000);
  BSON_APPEND_UTF8(b.get(), "competehref",
                   "https://example-site.gov.cn/notice/2026/12/15/123456.html");
  BSON_APPEND_UTF8(b.get(), "pici", "20261215");
  bson_t attach;
  BSON_APPEND_DOCUMENT_BEGIN(b.get(), "attach_text", &attach);
  BSON_APPEND_UTF8(&attach, "1", std::string(600, 'x').c_str());
  bson_append_document_end(b.get(), &attach);
  return b;
}

void BM_DecodeDocument(benchmark::State& state) {
  auto b = SampleBson();
  Document d;
  for (auto _ : state) {
    auto st = toolbelt::mongodb::DecodeDocument(b.get(), d);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * b->len);
}
BENCHMARK(BM_DecodeDocument);

void BM_DecodeAndFilter(benchmark::State& state) {
  auto b = SampleBson();
  Document d;
  for (auto _ : state) {
    auto st = toolbelt::mongodb::DecodeDocument(b.get(), d);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(escheck::FailedRule(d));
  }
}
BENCHMARK(BM_DecodeAndFilter);

void BM_EncodeFrame(benchmark::State& state) {
  const std::string payload = R"({"infoid":"6b209f205eed00006b21e718","stype":"index_by_id"})";
  std::vector<std::uint8_t> frame;
  for (auto _ : state) {
    toolbelt::udp::EncodeFrame(toolbelt::udp::OP_TYPE_DATA, payload, 1024, frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_EncodeFrame);

void BM_JsonPayload(benchmark::State& state) {
  const Document data{{"stype", "index_by_id"}, {"infoid", "6b209f205eed00006b21e718"}};
  for (auto _ : state) benchmark::DoNotOptimize(escheck::EncodeJsonObject(data));
}
BENCHMARK(BM_JsonPayload);

// The batched lookup's answer for 100 ids, half found, as the node writes
// it; per document.
void BM_ParseMgetAnswer(benchmark::State& state) {
  std::vector<std::string> ids;
  std::string body = "{\"docs\":[";
  for (int i = 0; i < 100; ++i) {
    char id[25];
    std::snprintf(id, sizeof(id), "6b209f205eed0000%08x", i);
    ids.emplace_back(id);
    if (i) body += ',';
    body += "{\"_index\":\"bidding\",\"_id\":\"" + ids.back() + "\"";
    body += i % 2 ? ",\"found\":false}"
                  : ",\"_version\":1,\"_seq_no\":" + std::to_string(i) +
                        ",\"_primary_term\":1,\"found\":true}";
  }
  body += "]}";
  for (auto _ : state) benchmark::DoNotOptimize(escheck::ParseMgetAnswer(body, ids));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ParseMgetAnswer);

// One compared value against its copy in each form indexers write it: a
// date as text without an offset, as relaxed and as canonical extended
// JSON, an int64 as canonical extended JSON, a nested document; per value.
void BM_LooseCompareForms(benchmark::State& state) {
  const toolbelt::DateTime at{1797382800250};
  const std::vector<std::pair<Value, nlohmann::json>> pairs = {
      {at, "2026-12-16T01:00:00.250000"},
      {at, nlohmann::json::parse(R"({"$date":"2026-12-16T01:00:00.250Z"})")},
      {at, nlohmann::json::parse(R"({"$date":{"$numberLong":"1797382800250"}})")},
      {std::int64_t{9007199254740993},
       nlohmann::json::parse(R"({"$numberLong":"9007199254740993"})")},
      {Value("招标 notice"), "招标 notice"},
      {Document{{"a", std::int32_t{1}}, {"b", toolbelt::List{Value("x"), at}}},
       nlohmann::json::parse(R"({"a":1,"b":["x","2026-12-16T01:00:00.25Z"]})")},
  };
  for (auto _ : state) {
    for (const auto& [store, copy] : pairs) {
      benchmark::DoNotOptimize(escheck::LooseCompare(store, &copy));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
}
BENCHMARK(BM_LooseCompareForms);

// A keep-alive HTTP responder in a child process: 200 for "/", 404 for
// anything else, answered at once. Ends with the benchmark process.
class Responder {
 public:
  Responder() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = toolbelt::udp::Ipv4("127.0.0.1", 0);
    socklen_t len = sizeof(a);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    pid_ = ::fork();
    if (pid_ == 0) serve(fd);
    ::close(fd);
  }
  ~Responder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool Ok() const { return pid_ > 0; }

 private:
  [[noreturn]] static void serve(int listener) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<std::string> bufs(1);
    char chunk[8192];
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    while (::poll(fds.data(), fds.size(), -1) > 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (i == 0) {
          int c = ::accept(listener, nullptr, nullptr);
          if (c >= 0) {
            fds.push_back({c, POLLIN, 0});
            bufs.emplace_back();
          }
          continue;
        }
        ssize_t n = ::recv(fds[i].fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;  // poll skips it
          continue;
        }
        bufs[i].append(chunk, static_cast<std::size_t>(n));
        for (auto end = bufs[i].find("\r\n\r\n"); end != std::string::npos;
             end = bufs[i].find("\r\n\r\n")) {
          const bool root = bufs[i].compare(0, 7, "HEAD / ") == 0;
          const std::string& answer = root ? ok : missing;
          if (::send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
          bufs[i].erase(0, end + 4);
        }
      }
    }
    ::_exit(0);
  }
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The HEAD stage's cost per check: 15 in flight on kept connections, each
// answered at once. CPU time is the process's (the stage's thread and the
// submitting one), per batch of 1000 checks.
// perCheck runs a client made by make(responder), with Run(checks) telling
// how many were answered 404, over batches of a thousand checks.
template <class Make>
void perCheck(benchmark::State& state, Make make) {
  Responder responder;
  if (!responder.Ok()) {
    state.SkipWithError("no responder");
    return;
  }
  auto client = make(responder);
  if (!client) {
    state.SkipWithError("the client could not be set up");
    return;
  }
  constexpr int BATCH = 1000;
  benchmark::IterationCount answered = 0;
  for (auto _ : state) answered += client->Run(BATCH);
  if (answered != state.iterations() * BATCH) state.SkipWithError("lost answers");
  state.SetItemsProcessed(state.iterations() * BATCH);
}

// The HEAD check stage, fed one document over and over by this thread as the
// scan would feed it.
class StageClient {
 public:
  static std::unique_ptr<StageClient> Make(const Responder& r) {
    auto client = escheck::EsClient::Create(r.Url(), "", "");
    if (!client) return nullptr;
    return std::unique_ptr<StageClient>(new StageClient(std::move(client).Value()));
  }
  int Run(int checks) {
    for (int i = 0; i < checks; ++i) stage_.Submit(doc_);
    return static_cast<int>(stage_.Finish().size());
  }

 private:
  explicit StageClient(std::unique_ptr<escheck::EsClient> es)
      : es_(std::move(es)), stage_(*es_, escheck::INDEX_NAME, escheck::CHECK_SLOTS) {}
  std::unique_ptr<escheck::EsClient> es_;
  escheck::HeadStage stage_;
  const Document doc_{{"_id", "6b209f205eed00006b21e718"}};
};

void BM_HeadStagePerCheck(benchmark::State& state) { perCheck(state, StageClient::Make); }
BENCHMARK(BM_HeadStagePerCheck)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor under the figure above: the same exchange (15 kept connections,
// one HEAD request each in flight, the answer read to the end of its
// headers) with plain sockets and one epoll loop, no HTTP library. What the
// stage costs beyond this is libcurl's work per transfer and ours.
class PlainSockets {
 public:
  static std::unique_ptr<PlainSockets> Make(const Responder& r) {
    auto p = std::unique_ptr<PlainSockets>(new PlainSockets(r.Port()));
    const sockaddr_in a = toolbelt::udp::Ipv4("127.0.0.1", r.Port());
    for (std::size_t i = 0; i < escheck::CHECK_SLOTS; ++i) {
      p->socks_.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      const int fd = p->socks_.back().Get();
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 &&
          errno != EINPROGRESS) {
        return nullptr;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(p->epoll_.Get(), EPOLL_CTL_ADD, fd, &ev);
    }
    ::usleep(10000);  // the connections are up before the clock starts
    return p;
  }

  int Run(int checks) {
    int sent = 0, done = 0, answered = 0;
    for (const toolbelt::Fd& sock : socks_) {
      if (sent == checks) break;
      if (::send(sock.Get(), request_.data(), request_.size(), MSG_NOSIGNAL) > 0) ++sent;
    }
    std::array<epoll_event, 32> events;
    char buf[4096];
    while (done < sent) {
      const int n =
          ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), 1000);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
        if (got <= 0) continue;
        // One answer per read here: the responder writes each in one piece.
        const std::string_view answer(buf, static_cast<std::size_t>(got));
        if (answer.find("\r\n\r\n") != std::string_view::npos && answer.size() > 12 &&
            answer.substr(9, 3) == "404") {
          ++answered;
        }
        ++done;
        if (sent<checks&& ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL)> 0) ++sent;
      }
    }
    return answered;
  }

 private:
  explicit PlainSockets(std::uint16_t port)
      : request_("HEAD /bidding/_doc/6b209f205eed00006b21e718 HTTP/1.1\r\nHost: 127.0.0.1:" +
                 std::to_string(port) + "\r\nUser-Agent: escheck\r\nAccept: */*\r\n\r\n") {}
  const std::string request_;
  const toolbelt::Fd epoll_{::epoll_create1(EPOLL_CLOEXEC)};
  std::vector<toolbelt::Fd> socks_;
};

void BM_HeadFloorPerCheck(benchmark::State& state) { perCheck(state, PlainSockets::Make); }
BENCHMARK(BM_HeadFloorPerCheck)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What libcurl alone costs for the same exchange: 15 easy handles with a
// fixed URL, no proxy lookup and no Accept header, driven through the multi
// interface on one epoll loop that keeps idle sockets in its set, as the
// stage drives its own. No hand-off, no tally, no path building, no
// per-transfer options: the least a client on libcurl's multi interface
// spends per check, and so the bound under the stage.
class BareCurl {
 public:
  explicit BareCurl(const std::string& url) : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &BareCurl::onSocket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &BareCurl::onTimer);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(escheck::CHECK_SLOTS));
    for (std::size_t i = 0; i < escheck::CHECK_SLOTS; ++i) {
      easies_.emplace_back(curl_easy_init());
      CURL* e = easies_.back().get();
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, noAccept_.get());
    }
  }
  ~BareCurl() {
    for (auto& e : easies_) curl_multi_remove_handle(multi_.get(), e.get());
  }

  // Run makes `checks` transfers; tells how many were answered 404.
  int Run(int checks) {
    int started = 0, answered = 0, running = 0;
    for (auto& e : easies_) {
      if (started == checks) break;
      curl_multi_add_handle(multi_.get(), e.get());
      ++started;
    }
    std::array<epoll_event, 32> events;
    int done = 0;
    while (done < started) {
      using Clock = std::chrono::steady_clock;
      const int waitMs =
          !timer_
              ? 1000
              : static_cast<int>(std::max<std::int64_t>(
                    0,
                    std::chrono::ceil<std::chrono::milliseconds>(*timer_ - Clock::now()).count()));
      const int n =
          ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), waitMs);
      if (n < 0) break;
      for (int i = 0; i < n; ++i) {
        const auto& ev = events[static_cast<std::size_t>(i)];
        int flags = 0;
        if (ev.events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (ev.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        curl_multi_socket_action(multi_.get(), ev.data.fd, flags, &running);
      }
      if (timer_ && Clock::now() >= *timer_) {
        timer_.reset();
        curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* e = m->easy_handle;
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        if (m->data.result == CURLE_OK && status == 404) ++answered;
        ++done;
        curl_multi_remove_handle(multi_.get(), e);
        if (started < checks) {
          curl_multi_add_handle(multi_.get(), e);
          ++started;
        }
      }
    }
    return answered;
  }

 private:
  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* b = static_cast<BareCurl*>(self);
    epoll_event ev{};
    ev.data.fd = fd;
    // A socket stays in the set while curl keeps its connection idle; the
    // loop ignores its events meanwhile (the responder never closes first).
    if (what == CURL_POLL_REMOVE) return 0;
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    if (::epoll_ctl(b->epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
      ::epoll_ctl(b->epoll_.Get(), EPOLL_CTL_MOD, fd, &ev);
    }
    return 0;
  }
  static int onTimer(CURLM*, long ms, void* self) {
    auto& timer = static_cast<BareCurl*>(self)->timer_;
    if (ms < 0) {
      timer.reset();
    } else {
      timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  escheck::CurlMultiPtr multi_;
  escheck::CurlSlistPtr noAccept_{curl_slist_append(nullptr, "Accept:")};
  std::vector<escheck::CurlPtr> easies_;
  toolbelt::Fd epoll_{::epoll_create1(EPOLL_CLOEXEC)};
  std::optional<std::chrono::steady_clock::time_point> timer_;  // curl's next timeout
};

void BM_HeadBareCurlPerCheck(benchmark::State& state) {
  perCheck(state, [](const Responder& r) {
    return std::make_unique<BareCurl>(r.Url() + "/bidding/_doc/6b209f205eed00006b21e718");
  });
}
BENCHMARK(BM_HeadBareCurlPerCheck)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#if ESCHECK_BENCH_BEAST
// A prototype of the same exchange on another well-kept HTTP library,
// Boost.Beast over Asio: 15 kept connections, one HEAD each in flight, a
// deadline on every request, the answer's header parsed (a HEAD answer has
// no body to read), one thread. Built only where Boost is installed; it
// says what a library without libcurl's per-transfer work would cost.
class BeastHead {
 public:
  BeastHead(std::uint16_t port, const std::string& target) {
    namespace http = boost::beast::http;
    const boost::asio::ip::tcp::endpoint node(boost::asio::ip::make_address("127.0.0.1"), port);
    for (std::size_t i = 0; i < escheck::CHECK_SLOTS; ++i) {
      auto c = std::make_unique<Conn>(io_);
      c->Stream.connect(node);
      c->Stream.socket().set_option(boost::asio::ip::tcp::no_delay(true));
      c->Req.method(http::verb::head);
      c->Req.target(target);
      c->Req.version(11);
      c->Req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
      c->Req.set(http::field::user_agent, "escheck");
      conns_.push_back(std::move(c));
    }
  }

  // Run makes `checks` requests; tells how many were answered 404.
  int Run(int checks) {
    checks_ = checks;
    started_ = answered_ = 0;
    for (auto& c : conns_) next(*c);
    io_.restart();
    io_.run();
    return answered_;
  }

 private:
  struct Conn {
    explicit Conn(boost::asio::io_context& io) : Stream(io) {}
    boost::beast::tcp_stream Stream;
    boost::beast::flat_buffer Buf;
    boost::beast::http::request<boost::beast::http::empty_body> Req;
    std::optional<boost::beast::http::response_parser<boost::beast::http::empty_body>> Parser;
  };

  void next(Conn& c) {
    namespace http = boost::beast::http;
    if (started_ == checks_) return;
    ++started_;
    c.Stream.expires_after(std::chrono::seconds(30));
    http::async_write(c.Stream, c.Req, [this, &c](boost::beast::error_code ec, std::size_t) {
      if (ec) return;
      c.Parser.emplace();
      c.Parser->skip(true);  // the answer to a HEAD has no body
      http::async_read(c.Stream, c.Buf, *c.Parser,
                       [this, &c](boost::beast::error_code rec, std::size_t) {
                         if (rec) return;
                         if (c.Parser->get().result_int() == 404) ++answered_;
                         next(c);
                       });
    });
  }

  boost::asio::io_context io_{1};
  std::vector<std::unique_ptr<Conn>> conns_;
  int checks_ = 0, started_ = 0, answered_ = 0;
};

void BM_HeadBeastPerCheck(benchmark::State& state) {
  perCheck(state, [](const Responder& r) {
    return std::make_unique<BeastHead>(r.Port(), "/bidding/_doc/6b209f205eed00006b21e718");
  });
}
BENCHMARK(BM_HeadBeastPerCheck)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
