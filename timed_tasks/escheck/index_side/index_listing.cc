/*
 * Lists the ids of an index's documents that a query matches, through a point in time, page by
 * page with search_after. ListIndex opens a PointInTime, whose destructor closes it on every
 * return. For each slice (one per shard when the engine slices per shard) it sends SearchBody
 * requests and hands each answer to ParseListingPage. That function drives PageReader, a SAX
 * handler that keeps only ids, indexes, the last sort values and the members that show a page is
 * whole, then reports the first failure. A short page ends its slice; any failure ends the whole
 * listing, keeping the count listed so far.
 */
#include "timed_tasks/escheck/index_side/index_listing.h"

#include <cstdint>
#include <initializer_list>
#include <new>
#include <nlohmann/json.hpp>

#include "timed_tasks/escheck/search_node/node_answer.h"
#include "toolbelt/log.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/text_escape.h"

namespace escheck {
namespace {

using json = nlohmann::json;

// PageReader reads a page's answer as it is parsed, keeping the ids, the
// last hit's sort values and the few members that say whether the page is
// whole: the thousands of hits of a page would otherwise become some ten
// thousand heap objects first.
class PageReader {
 public:
  ListingPage& Page() { return page_; }
  bool RootIsObject() const { return rootIsObject_; }
  bool ShardsFailed() const { return shardsFailed_; }
  bool ShardsCounted() const { return shardsCounted_; }
  bool TimedOut() const { return timedOut_; }
  bool HitWithoutId() const { return hitWithoutId_; }
  bool HitWithoutSort() const { return hitWithoutSort_; }
  bool HitWithoutIndex() const { return hitWithoutIndex_; }

  // Every scalar goes through scalar(), which records it only inside a hit's sort array.
  bool null() { return scalar("null"); }
  bool boolean(bool b) {
    // Only a root-level timed_out is read; the same key deeper in the answer is ignored.
    if (at({"timed_out"})) timedOut_ = b;
    return scalar(b ? "true" : "false");
  }
  bool number_integer(json::number_integer_t n) {
    failedCount(n != 0);
    return scalar(std::to_string(n));
  }
  bool number_unsigned(json::number_unsigned_t n) {
    failedCount(n != 0);
    return scalar(std::to_string(n));
  }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    failedCount(v != 0);
    // The float's original text is kept rather than reprinted, so search_after hands back exactly
    // the value the node sent.
    return scalar(text);
  }
  bool string(json::string_t& s) {
    // pit_id at the root carries the point in time's possibly new id for the next page.
    if (at({"pit_id"})) page_.PitId = s;
    // A repeated member counts as its last value, as in a parsed answer.
    if (at({"hits", "hits", "[]", "_id"})) {
      hit_.Id = std::move(s);
      hasId_ = true;
      return true;
    }
    if (at({"hits", "hits", "[]", "_index"})) {
      hit_.Index = std::move(s);
      hasIndex_ = true;
      return true;
    }
    if (inSort()) {
      std::string text;
      // String sort values are re-escaped, since sort_ is assembled as JSON array text.
      toolbelt::AppendJsonString(text, s);
      sortValue(text);
    }
    return true;
  }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (frames_.empty()) rootIsObject_ = true;
    // This is checked before the push, while the stack still describes this object's position as
    // an element of hits.hits.
    if (at({"hits", "hits", "[]"})) startHit();
    frames_.push_back({false, {}});
    return true;
  }
  bool start_array(std::size_t) {
    if (at({"hits", "hits", "[]", "sort"})) {
      hasSort_ = true;
      sort_ = "[";
      sortValues_ = 0;
    }
    frames_.push_back({true, {}});
    return true;
  }
  bool key(json::string_t& k) {
    // Each member replaces the frame's key, so at() sees the path of the value that follows.
    frames_.back().Key = std::move(k);
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    // The frame is popped first, so the stack is back at the hit's own position when its end is
    // recognised.
    if (at({"hits", "hits", "[]"})) endHit();
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    if (at({"hits", "hits", "[]", "sort"})) sort_ += ']';
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // Returning false makes sax_parse stop and return false, which ParseListingPage reports as not
    // JSON.
    return false;
  }

 private:
  struct Frame {
    bool Array;
    std::string Key;  // an object's latest key
  };

  // at: the value that comes next is at path ("[]" for an array's element).
  bool at(std::initializer_list<const char*> path) const {
    // Example: inside hits.hits[3], frames_ holds the root (key "hits"), the hits object (key
    // "hits") and the array, matching {"hits","hits","[]"}; any deeper or shallower position never
    // matches.
    if (frames_.size() != path.size()) return false;
    std::size_t i = 0;
    for (const char* step : path) {
      const Frame& f = frames_[i++];
      if (f.Array ? std::string_view(step) != "[]" : f.Key != step) return false;
    }
    return true;
  }
  bool inSort() const { return at({"hits", "hits", "[]", "sort", "[]"}); }
  void failedCount(bool nonZero) {
    // Any number at _shards.failed proves this is a search answer; a non-zero one marks the page
    // failed.
    if (!at({"_shards", "failed"})) return;
    shardsCounted_ = true;
    if (nonZero) shardsFailed_ = true;
  }
  bool scalar(const std::string& text) {
    if (inSort()) sortValue(text);
    return true;
  }
  void sortValue(const std::string& text) {
    // Commas go after the first value, which is why sortValues_ is reset whenever a sort array
    // opens.
    if (sortValues_++ > 0) sort_ += ',';
    sort_ += text;
  }
  void startHit() {
    hasId_ = false;
    hasIndex_ = false;
    hasSort_ = false;
    sort_.clear();
    hit_ = ListedCopy{};
  }
  void endHit() {
    if (!hasId_) hitWithoutId_ = true;
    if (!hasSort_) hitWithoutSort_ = true;
    if (!hasIndex_) hitWithoutIndex_ = true;
    // LastSort is overwritten by every hit, so after the page it holds the final hit's values, the
    // next page's search_after.
    page_.LastSort = sort_;
    if (hasId_) page_.Copies.push_back(std::move(hit_));
  }

  std::vector<Frame> frames_;
  ListingPage page_;
  ListedCopy hit_;  // the hit being read
  std::string sort_;
  std::size_t sortValues_ = 0;
  bool hasId_ = false;
  bool hasIndex_ = false;
  bool hasSort_ = false;
  bool hitWithoutId_ = false;
  bool hitWithoutSort_ = false;
  bool hitWithoutIndex_ = false;
  bool rootIsObject_ = false;
  bool shardsFailed_ = false;
  bool shardsCounted_ = false;
  bool timedOut_ = false;
};

// The first shard failure's reason, for the log.
std::string shardFailure(const std::string& body) {
  // The body is parsed again in full only on this failure path; a missing member or a reason that
  // is not text throws json::exception and yields no detail.
  const json j = json::parse(body, nullptr, false);
  try {
    const json& f = j.at("_shards").at("failures").at(0);
    const json& reason = f.contains("reason") ? f.at("reason") : f;
    // A reason object's nested reason text is preferred; otherwise the whole value is dumped, cut
    // to 300 bytes and escaped for the log.
    std::string why = reason.is_object() && reason.contains("reason")
                          ? reason.at("reason").get<std::string>()
                          : reason.dump();
    return ": " + toolbelt::EscapeForLog(why.substr(0, 300));
  } catch (const json::exception&) {
    return "";
  }
}

std::size_t answerLimit(std::size_t pageSize) {
  // Worked: a 5000-id page allows 65536 + 5000 × 2048 = 10,305,536 bytes of answer.
  return LISTING_BASE_BYTES + pageSize * LISTING_BYTES_PER_ID;
}

// A point in time, opened on index and closed again when the listing ends.
class PointInTime {
 public:
  PointInTime(EsClient& client, const SearchEngine& engine, EsConnection& conn)
      : client_(client), engine_(engine), conn_(conn) {}
  ~PointInTime() {
    // Without memory to close it, it lapses on its own after its keep-alive;
    // a destructor that let bad_alloc out would end the process.
    try {
      close();
    } catch (const std::bad_alloc&) {
    }
  }
  PointInTime(const PointInTime&) = delete;
  PointInTime& operator=(const PointInTime&) = delete;

  toolbelt::Status Open(const std::string& index) {
    auto j = AskNode(client_, conn_, "POST", engine_.OpenPointInTimePath(index));
    if (!j) return toolbelt::Error{"no point in time on the index: " + j.Err().Message};
    const char* member = engine_.PointInTimeMember();
    if (!j->contains(member) || !(*j)[member].is_string()) {
      return toolbelt::Error{"no point in time on the index: the answer has no " +
                             std::string(member)};
    }
    // The id is kept before the shard check, so the destructor still closes a point in time that
    // opened on only some shards.
    id_ = (*j)[member].get<std::string>();
    if (SomeShardsFailed(*j)) {
      return toolbelt::Error{"no point in time on the index: some of its shards failed"};
    }
    if (j->contains("_shards") && (*j)["_shards"].is_object()) {
      const json& s = (*j)["_shards"];
      if (s.contains("total") && s["total"].is_number_unsigned()) {
        // When the answer gives no total, shards_ stays 1 and the listing is not sliced.
        shards_ = s["total"].get<std::size_t>();
        // No shard holds no document: listing it would find the day empty.
        if (shards_ == 0) {
          return toolbelt::Error{"no point in time on the index: it spans no shard"};
        }
      }
    }
    return {};
  }
  const std::string& Id() const { return id_; }
  // A later answer may name the point in time anew.
  void Renamed(std::string id) { id_ = std::move(id); }
  std::size_t Shards() const { return shards_; }

 private:
  void close() {
    // An empty id means nothing was opened; after a stop no request is sent and the keep-alive
    // lets the point in time expire.
    if (id_.empty() || toolbelt::StopRequested()) return;  // it lapses on its own
    std::string response;
    const HttpOutcome out =
        client_.Send(conn_, "DELETE", engine_.ClosePointInTimePath(),
                     engine_.ClosePointInTimeBody(id_), response, SMALL_ANSWER_BYTES);
    if (!JsonAnswer(out, response)) {
      toolbelt::Log("warning: a point in time on the index was not closed (" +
                        AnswerCause(out, response) + "); the node lets it go within",
                    POINT_IN_TIME_KEEP_ALIVE.count(), "s");
    }
  }

  EsClient& client_;
  const SearchEngine& engine_;
  EsConnection& conn_;
  std::string id_;
  std::size_t shards_ = 1;
};

}  // namespace

ListingPage ParseListingPage(const std::string& body) {
  PageReader reader;
  // An early parse stop, or a root that is an array or bare value, gives a page with only a
  // Failure.
  if (!json::sax_parse(body, &reader) || !reader.RootIsObject()) {
    ListingPage bad;
    bad.Failure = "the answer is not JSON";
    return bad;
  }
  ListingPage page = std::move(reader.Page());
  // The checks run in this order, and only the first that holds is reported.
  if (reader.ShardsFailed()) {
    page.Failure = "some shards could not answer" + shardFailure(body);
  } else if (reader.TimedOut()) {
    page.Failure = "the search timed out";
  } else if (reader.HitWithoutId()) {
    page.Failure = "a listed document has no id";
  } else if (reader.HitWithoutSort()) {
    page.Failure = "a listed document has no sort values";
  } else if (reader.HitWithoutIndex()) {
    page.Failure = "a listed document has no index";

  } else if (!reader.ShardsCounted()) {
    // Every search answer counts its shards; an answer without the count
    // (a gateway's own 200) would pass for the end of the day's listing.
    page.Failure = "the answer is not a search answer (no _shards.failed)";
  }
  return page;
}

std::string SearchBody(const std::string& query, const std::string& pitId, const char* sort,
                       std::size_t size, const std::string& after, std::size_t slice,
                       std::size_t slices) {
  // Example: size 5000, no after, one slice gives neither search_after nor slice; slice 2 of 3
  // adds "slice":{"id":2,"max":3}.
  std::string b = "{\"size\":" + std::to_string(size) +
                  ",\"_source\":false,\"track_total_hits\":false,"
                  "\"query\":{\"bool\":{\"filter\":[" +
                  query + "]}},\"pit\":{\"id\":";
  toolbelt::AppendJsonString(b, pitId);
  // Each page renews the keep-alive, so the point in time lapses only once pages stop coming.
  b += ",\"keep_alive\":\"" + KeepAliveText() + "\"},\"sort\":[{\"" + sort + "\":\"asc\"}]";
  if (!after.empty()) b += ",\"search_after\":" + after;
  if (slices > 1) {
    b += ",\"slice\":{\"id\":" + std::to_string(slice) + ",\"max\":" + std::to_string(slices) + "}";
  }
  b += "}";
  return b;
}

ListingResult ListIndex(EsClient& client, const SearchEngine& engine, const std::string& index,
                        const std::string& holds, const std::string& query,
                        const std::function<void(ListedCopy&&)>& onCopy, std::size_t pageSize) {
  ListingResult result;
  EsConnection conn;
  // conn is declared before pit, so it outlives pit and the destructor's close still has its
  // connection on every return below.
  PointInTime pit(client, engine, conn);
  auto failed = [&](const std::string& why) {
    result.Failure = toolbelt::Error{why};
    // Listed keeps the copies handed out before the failure; a stop seen at that moment marks the
    // result interrupted.
    result.Interrupted = toolbelt::StopRequested() != 0;
    return result;
  };
  if (toolbelt::Status st = pit.Open(index); !st) return failed(st.Err().Message);
  const std::size_t slices = engine.SlicePerShard() ? pit.Shards() : 1;
  // The answer's members that the listing reads; the rest stay at the node.
  static const std::string path =
      "/_search?filter_path=pit_id,timed_out,_shards.failed,_shards.failures,hits.hits._id,"
      "hits.hits._index,"
      "hits.hits.sort";
  std::string response;
  for (std::size_t slice = 0; slice < slices; ++slice) {
    // Each slice pages from its own start, so the search_after values reset per slice.
    std::string after;
    while (true) {
      if (toolbelt::StopRequested()) return failed("a stop was requested");
      const HttpOutcome out = client.Send(
          conn, "POST", path,
          SearchBody(query, pit.Id(), engine.PageSort(), pageSize, after, slice, slices), response,
          answerLimit(pageSize));
      if (out.What != HttpOutcome::Kind::Answered || out.Status != 200) {
        return failed(AnswerCause(out, response));
      }
      ListingPage page = ParseListingPage(response);
      if (page.Failure) return failed(*page.Failure);
      // The node may name the point in time anew, and later pages must use that id.
      if (page.PitId) pit.Renamed(std::move(*page.PitId));
      const std::size_t n = page.Copies.size();
      for (ListedCopy& c : page.Copies) {
        // An index's point in time over another index means the name is an
        // alias after all: on OpenSearch its slices would skip documents.
        if (c.Index != holds) {
          return failed("the listing of " + toolbelt::EscapeForLog(index) +
                        " found a document of another index, " + toolbelt::EscapeForLog(c.Index));
        }
        // Copies earlier on a page than one of another index have already reached onCopy when the
        // listing fails.
        onCopy(std::move(c));
        ++result.Listed;
      }
      // A short page ends the slice; e.g. 10000 ids at 5000 a page take three requests, the last
      // returning none.
      if (n < pageSize) break;
      after = std::move(page.LastSort);
    }
  }
  return result;
}

}  // namespace escheck
