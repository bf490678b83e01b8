// HeadStage: the check stage of a run in HEAD mode. The scan hands it
// candidate documents; one thread drives up to `slots` requests at once
// through libcurl's multi interface (epoll and a socket callback), one
// HEAD /{index}/_doc/{id} per document, each sent once, on keep-alive
// connections the stage keeps for its life. Up to twice `slots` ids wait
// queued behind the checks in flight; Submit blocks while the queue is full,
// so the scan advances at the pace of the checks. The ids of the
// documents found missing come out in the order their checks finished.
// The thread never waits on one transfer: while the node is marked
// unusable, each check first sends a health check through the same multi
// handle, and goes on to its request only once one passes. A stop request
// ends every check under way (counted as failed, "interrupted") and drops
// the ones not yet begun. When memory runs out (in the stage's thread, in
// Submit, in the tally or in curl) the checks are given up: those under way
// are left unrecorded, the rest dropped, and Counts says OutOfMemory.
//
// Ownership: the stage owns its thread, its curl handles, the epoll and the
// wake-up descriptors; the search client is borrowed and must outlive it.
//
// Thread contract: Started, Submit, MissingCount, Finish and Counts are called
// from the scan's thread. The curl handles, the epoll set and the slots are
// touched by the stage's thread only; the hand-off and the tally guard their
// own state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "timed_tasks/escheck/checks/check_stage.h"
#include "timed_tasks/escheck/checks/check_tally.h"
#include "timed_tasks/escheck/checks/hand_off.h"
#include "timed_tasks/escheck/search_node/curl_handles.h"
#include "timed_tasks/escheck/search_node/document_exists.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "toolbelt/fd.h"

namespace escheck {

class HeadStage : public CheckStage {
 public:
  HeadStage(EsClient& client, std::string index, std::size_t slots);
  ~HeadStage() override;
  HeadStage(const HeadStage&) = delete;
  HeadStage& operator=(const HeadStage&) = delete;

  toolbelt::Status Started() const override { return started_; }
  void Submit(toolbelt::Document doc) override;
  void SubmitById(std::string id) override;
  std::size_t MissingCount() override { return tally_.MissingCount(); }
  MissingIds Finish() override;
  std::vector<std::uint32_t> TakeFailed() override { return tally_.TakeFailed(); }
  CheckCounts Counts() override { return tally_.Counts(); }
  bool GivenUp() override { return tally_.GivenUp(); }

 private:
  // One connection and the check it carries.
  struct Slot {
    EsConnection Conn;
    std::string Id;
    std::string Path;
    bool Busy = false;     // a transfer of this slot is in the multi handle
    bool Probing = false;  // ... and it is the node's health check
  };

  void loop();
  void run();          // loop's body, which may throw std::bad_alloc
  void giveUp();       // from any thread
  void abandon();      // the stage's thread: every transfer out, unrecorded
  bool startQueued();  // tells whether it started any
  void start(Slot& slot, std::string id);
  void begin(Slot& slot);  // the document's own request
  void add(Slot& slot);
  void stopAll();
  void record(Slot& slot, const ExistsResult& found);
  void flushFinished();
  void finished(CURL* easy, CURLcode rc);
  void readMessages();
  void wake();
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int onTimer(CURLM* multi, long ms, void* self);

  EsClient& client_;
  const std::string index_;
  HandOff<std::string> work_;
  CheckTally tally_;

  // The stage's thread only.
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  std::size_t finished_ = 0;  // checks recorded and not yet given back to work_
  // Each socket curl has used, by descriptor: whether curl wants events for
  // it now, and the events the epoll set holds for it.
  struct Watch {
    bool Wanted = false;
    std::uint32_t Events = 0;
  };
  std::vector<Watch> watch_;
  std::optional<std::chrono::steady_clock::time_point> timer_;  // curl's next timeout
  CurlMultiPtr multi_;  // destroyed before the slots' easy handles
  toolbelt::Fd epoll_;
  toolbelt::Fd wake_;  // eventfd: an id was queued, or the stage is closing
  // Set by the stage's thread before it waits with a slot free; Submit then
  // wakes it (once), and otherwise need not make a system call.
  std::atomic<bool> idle_{false};
  bool socketOutOfMemory_ = false;  // onSocket could not keep a socket (stage's thread)

  toolbelt::Status started_;  // set once by the constructor
  std::thread thread_;
};

}  // namespace escheck
