#include "timed_tasks/escheck/checks/head_stage.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/thread.h"

namespace escheck {
namespace {

using Clock = std::chrono::steady_clock;

// Ids queued ahead of the slots, as a multiple of the slots. A check that
// ends starts the next one from the queue at once, instead of waiting for
// the scan's thread to be scheduled and hand one over, and the scan tops the
// queue up `slots` at a time instead of waking for every check.
constexpr std::size_t QUEUED_PER_SLOT = 2;

}  // namespace

HeadStage::HeadStage(EsClient& client, std::string index, std::size_t slots)
    : client_(client),
      index_(std::move(index)),
      work_(slots * (1 + QUEUED_PER_SLOT), slots),
      multi_(curl_multi_init()),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!multi_ || !epoll_.Valid() || !wake_.Valid()) {
    started_ = toolbelt::Error{std::string("cannot set up the checks: ") + std::strerror(errno)};
    return;
  }
  for (std::size_t i = 0; i < slots; ++i) {
    slots_.push_back(std::make_unique<Slot>());
    if (!slots_.back()->Conn.Handle()) {
      started_ = toolbelt::Error{"cannot set up the checks: no HTTP handle"};
      return;
    }
    free_.push_back(slots_.back().get());
  }
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &HeadStage::onSocket);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &HeadStage::onTimer);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  // One keep-alive connection per slot, kept between checks.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(slots));
  for (int fd : {wake_.Get(), toolbelt::StopFd()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      started_ = toolbelt::Error{std::string("cannot set up the checks: ") + std::strerror(errno)};
      return;
    }
  }
  auto t = toolbelt::StartThread("the checks", [this] { loop(); });
  if (!t) {
    started_ = t.Err();
    return;
  }
  thread_ = std::move(*t);
}

HeadStage::~HeadStage() {
  work_.Close();
  wake();
  if (thread_.joinable()) thread_.join();
}

void HeadStage::Submit(toolbelt::Document doc) {
  if (tally_.GivenUp()) return;
  std::string id;
  try {
    id = toolbelt::mongodb::BsonIdToSId(toolbelt::Field(doc, "_id"));
  } catch (const std::bad_alloc&) {
    return giveUp();
  }
  SubmitById(std::move(id));
}

void HeadStage::SubmitById(std::string id) {
  if (tally_.GivenUp()) return;
  try {
    work_.Put(std::move(id));
  } catch (const std::bad_alloc&) {
    giveUp();
  }
  if (idle_.exchange(false)) wake();
}

void HeadStage::giveUp() {
  tally_.GiveUp();
  work_.Cancel();
  wake();
}

void HeadStage::abandon() {
  for (auto& slot : slots_) {
    if (!slot->Busy) continue;
    curl_multi_remove_handle(multi_.get(), slot->Conn.Handle());
    slot->Busy = slot->Probing = false;
  }
}

MissingIds HeadStage::Finish() {
  work_.Drain();
  return tally_.TakeIds();
}

void HeadStage::wake() {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop; nothing else can go wrong here.
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof(one));
}

int HeadStage::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  if (fd < 0) return 0;
  auto* stage = static_cast<HeadStage*>(self);
  auto& watches = stage->watch_;
  if (static_cast<std::size_t>(fd) >= watches.size()) {
    try {
      watches.resize(static_cast<std::size_t>(fd) + 1);
    } catch (const std::bad_alloc&) {
      // Inside curl: no exception may pass. The loop gives up after this call.
      stage->socketOutOfMemory_ = true;
      return -1;
    }
  }
  Watch& w = watches[static_cast<std::size_t>(fd)];
  if (what == CURL_POLL_REMOVE) {
    // Between two checks on a kept connection curl lets go of its socket
    // and takes it back for the next check. The socket stays in the epoll
    // set meanwhile, which spares two system calls per check: an event
    // while curl does not want it takes it out (see loop), and closing it
    // takes it out by itself.
    w.Wanted = false;
    return 0;
  }
  const std::uint32_t events =
      ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  epoll_event ev{};
  ev.data.fd = fd;
  ev.events = events;
  const int ep = stage->epoll_.Get();
  if (!w.Wanted) {
    // A new socket, or a kept one taken back. If the set still holds this
    // descriptor it is the same open socket: a closed one would have left.
    w.Wanted = true;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) {
      w.Events = events;
      return 0;
    }
    if (errno != EEXIST) return 0;
  }
  if (w.Events != events && ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) == 0) w.Events = events;
  return 0;
}

int HeadStage::onTimer(CURLM*, long ms, void* self) {
  auto* stage = static_cast<HeadStage*>(self);
  if (ms < 0) {
    stage->timer_.reset();
  } else {
    stage->timer_ = Clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

void HeadStage::start(Slot& slot, std::string id) {
  slot.Id = std::move(id);
  if (client_.NodeUsable() || slot.Id.empty()) return begin(slot);
  // The node is marked unusable: its health check goes first.
  if (auto none = client_.BeginProbe(slot.Conn)) return record(slot, ExistsFrom(*none, index_));
  slot.Probing = true;
  add(slot);
}

void HeadStage::begin(Slot& slot) {
  if (auto now = documentExists(client_, slot.Conn, index_, slot.Id, slot.Path)) {
    return record(slot, *now);
  }
  add(slot);
}

void HeadStage::add(Slot& slot) {
  CURL* easy = slot.Conn.Handle();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &slot);
  if (CURLMcode rc = curl_multi_add_handle(multi_.get(), easy); rc != CURLM_OK) {
    if (rc == CURLM_OUT_OF_MEMORY || socketOutOfMemory_) throw std::bad_alloc();
    slot.Probing = false;
    return record(slot, ExistsResult{ExistsResult::Kind::CouldNotCheck, curl_multi_strerror(rc),
                                     "connection failed"});
  }
  slot.Busy = true;
}

void HeadStage::record(Slot& slot, const ExistsResult& found) {
  const bool kept = tally_.Record(found.What, slot.Id, found.Cause);
  free_.push_back(&slot);
  ++finished_;
  if (!kept) throw std::bad_alloc();  // the checks are given up
}

void HeadStage::stopAll() {
  for (auto& slot : slots_) {
    if (!slot->Busy) continue;
    curl_multi_remove_handle(multi_.get(), slot->Conn.Handle());
    slot->Busy = slot->Probing = false;
    record(*slot,
           ExistsResult{ExistsResult::Kind::CouldNotCheck, "a stop was requested", "interrupted"});
  }
  work_.Cancel();
}

void HeadStage::flushFinished() {
  // One hand-off update (and at most one wake-up of the scan) for all the
  // checks that finished in this round.
  if (finished_ == 0) return;
  work_.Done(finished_);
  finished_ = 0;
}

void HeadStage::finished(CURL* easy, CURLcode rc) {
  Slot* slot = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &slot);
  curl_multi_remove_handle(multi_.get(), easy);
  slot->Busy = false;
  if (slot->Probing) {
    slot->Probing = false;
    if (client_.EndProbe(slot->Conn, rc)) return begin(*slot);
    HttpOutcome none;
    none.What = HttpOutcome::Kind::NoNode;
    none.Error = "no node available";
    return record(*slot, ExistsFrom(none, index_));
  }
  record(*slot, ExistsFrom(client_.EndHead(slot->Conn, rc), index_));
}

void HeadStage::readMessages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) finished(msg->easy_handle, msg->data.result);
  }
}

bool HeadStage::startQueued() {
  // A request for each queued id while a connection is free.
  bool started = false;
  while (!free_.empty()) {
    std::optional<std::string> id = work_.TryTake();
    if (!id) break;
    Slot* slot = free_.back();
    free_.pop_back();
    start(*slot, std::move(*id));
    started = true;
  }
  return started;
}

void HeadStage::loop() {
  try {
    run();
  } catch (const std::bad_alloc&) {
    giveUp();
  }
  // Given up (or stopped, which has recorded them): no transfer is left.
  abandon();
}

void HeadStage::run() {
  std::array<epoll_event, 32> events;
  int running = 0;
  // curl ran out of memory, or a callback of ours did inside it.
  auto act = [&](curl_socket_t fd, int flags) {
    const CURLMcode rc = curl_multi_socket_action(multi_.get(), fd, flags, &running);
    if (rc == CURLM_OUT_OF_MEMORY || socketOutOfMemory_) throw std::bad_alloc();
  };
  while (!tally_.GivenUp()) {
    startQueued();
    flushFinished();
    if (free_.size() == slots_.size() && work_.Closed()) return;
    if (!free_.empty()) {
      // About to wait with a slot free: ask Submit for a wake-up, then look
      // once more, since an id put just before would not bring one.
      idle_.store(true);
      if (startQueued()) {
        idle_.store(false);
        continue;
      }
    }

    int waitMs = -1;
    if (timer_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_ - Clock::now());
      waitMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int n =
        ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), waitMs);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      const std::uint32_t got = events[static_cast<std::size_t>(i)].events;
      if (fd == wake_.Get()) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(fd, &count, sizeof(count));
        continue;
      }
      if (fd == toolbelt::StopFd()) {
        stopAll();
        flushFinished();
        return;
      }
      if (static_cast<std::size_t>(fd) < watch_.size() &&
          !watch_[static_cast<std::size_t>(fd)].Wanted) {
        // A kept connection curl is not using (the node closed it, say):
        // out of the set until curl asks for it again.
        ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
        continue;
      }
      int flags = 0;
      if (got & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (got & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (got & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      act(fd, flags);
    }
    if (timer_ && Clock::now() >= *timer_) {
      timer_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    }
    readMessages();
  }
}

}  // namespace escheck
