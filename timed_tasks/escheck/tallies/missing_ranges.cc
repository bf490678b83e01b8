/*
 * Counts candidates and missing ones per second of a fixed window and turns them into ranges, then
 * picks and logs the largest of those. A SecondTally is made by For, fed through Candidate,
 * Missing and Unknown with seconds that CreationSecond or CreationSecondOfValue read from ids,
 * then read once through Ranges. Missing is capped by the candidates of its second and Unknown
 * floors it at zero, so a second reads as all missing only when every candidate was counted
 * missing.
 */
#include "timed_tasks/escheck/tallies/missing_ranges.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "toolbelt/common.h"
#include "toolbelt/log.h"

namespace escheck {

using toolbelt::Figure;
using toolbelt::Log;

SecondTally::SecondTally(std::int64_t start, std::size_t seconds)
    : start_(start), candidates_(seconds), missing_(seconds) {}

std::size_t SecondTally::Bytes() const {
  // Two uint32 counters a second make 8 bytes; a window of 86400 seconds takes 691200.
  return (candidates_.size() + missing_.size()) * sizeof(std::uint32_t);
}

toolbelt::Result<SecondTally> SecondTally::For(std::int64_t start, std::int64_t end) {
  // An end before start gives zero seconds: an empty tally in which every second lies outside the
  // window.
  const auto seconds = static_cast<std::size_t>(std::max<std::int64_t>(end - start, 0));
  // A window too large for the vectors throws bad_alloc or length_error; both are turned into an
  // error result.
  try {
    return SecondTally(start, seconds);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return toolbelt::Error{"cannot allocate the tally of missing ranges (" + std::to_string(seconds) +
                         " seconds, 8 bytes each)"};
}

std::optional<std::size_t> SecondTally::slot(std::int64_t second) const {
  // Comparing in int64 before the cast keeps a second before start from wrapping to a huge slot;
  // with start 1000 and 86400 seconds, 999 and 87400 are outside and 87399 is slot 86399.
  if (second < start_ || second - start_ >= static_cast<std::int64_t>(candidates_.size())) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(second - start_);
}

void SecondTally::Candidate(std::int64_t second) {
  if (auto i = slot(second)) ++candidates_[*i];
}

void SecondTally::Missing(std::int64_t second) {
  if (auto i = slot(second); i && missing_[*i] < candidates_[*i]) ++missing_[*i];
}

void SecondTally::Unknown(std::int64_t second) {
  if (auto i = slot(second); i && missing_[*i] > 0) --missing_[*i];
}

std::vector<MissingRange> SecondTally::Ranges() const {
  std::vector<MissingRange> out;
  std::optional<MissingRange> run;
  auto close = [&] {
    if (run && run->Candidates >= MIN_RANGE_CANDIDATES) out.push_back(*run);
    run.reset();
  };
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const std::uint32_t c = candidates_[i];
    // A second without candidates neither extends nor closes the run, so a run can span gaps.
    if (c == 0) continue;
    // A second only partly missing closes the run and belongs to neither neighbour.
    if (missing_[i] != c) {
      close();
      continue;
    }
    const std::int64_t t = start_ + static_cast<std::int64_t>(i);
    if (!run) run = MissingRange{t, t, 0};
    run->To = t;
    run->Candidates += c;
  }
  // Flushes a run that reaches the window's last second.
  close();
  return out;
}

std::optional<std::int64_t> CreationSecond(std::string_view id) {
  if (id.size() != 24) return std::nullopt;
  std::int64_t t = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    int v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Only the first 8 digits form the second, yet all 24 are checked, so "6b209f20" followed by a
    // 'g' is still nullopt.
    if (i < 8) t = t * 16 + v;
  }
  return t;
}

std::optional<std::int64_t> CreationSecondOfValue(const toolbelt::Value& id) {
  if (const auto* oid = id.As<toolbelt::ObjectId>()) {
    const auto& b = oid->Bytes;
    // The first four bytes, read big-endian, as the text form's first 8 digits are.
    return std::int64_t{b[0]} << 24 | std::int64_t{b[1]} << 16 | std::int64_t{b[2]} << 8 |
           std::int64_t{b[3]};
  }
  if (const auto* text = id.As<std::string>()) return CreationSecond(std::string_view(*text));
  return std::nullopt;
}

std::vector<MissingRange> LoggedRanges(const std::vector<MissingRange>& all) {
  std::vector<MissingRange> picked = all;
  if (picked.size() > MAX_LOGGED_RANGES) {
    // Stable: of ranges with as many candidates, the earlier stays.
    std::stable_sort(picked.begin(), picked.end(),
                     [](const auto& a, const auto& b) { return a.Candidates > b.Candidates; });
    picked.resize(MAX_LOGGED_RANGES);
    // Trimming by size scrambles the order, so the kept ranges are sorted back by From.
    std::sort(picked.begin(), picked.end(),
              [](const auto& a, const auto& b) { return a.From < b.From; });
  }
  return picked;
}

void LogMissingRanges(const std::vector<MissingRange>& all) {
  for (const MissingRange& r : LoggedRanges(all)) {
    Log(toolbelt::Severity::Warning, "missing range:", toolbelt::Rfc3339Text(r.From), "..",
        toolbelt::Rfc3339Text(r.To) + ":",
        Figure{"candidates", static_cast<std::int64_t>(r.Candidates)}, "candidates, all missing",
        toolbelt::LogFields{{{"from_unix", r.From}, {"to_unix", r.To}}});
  }
  if (all.size() > MAX_LOGGED_RANGES) {
    Log(toolbelt::Severity::Warning, "missing ranges:",
        Figure{"more", static_cast<std::int64_t>(all.size() - MAX_LOGGED_RANGES)},
        "more not logged; the report lists them all");
  }
}

}  // namespace escheck
