// The job's folders include only the folders below them. Each part of a day
// has a folder, and the order below is the run's shape read from the top:
// what the operator gets sits on the index's side, which sits on the store's
// side, which feeds the checks, which ask the search node. A file that
// includes one of a folder above its own (the client reaching into the
// checks, a tally reaching into the report) makes the layout lie, and fails
// here with the include that does it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef ESCHECK_SOURCE_DIR
#error "ESCHECK_SOURCE_DIR must name the source tree"
#endif

namespace {

namespace fs = std::filesystem;

const fs::path JOB = fs::path(ESCHECK_SOURCE_DIR) / "timed_tasks" / "escheck";

// Top first; a folder may include those after it. The job's own folder is
// above them all.
const std::vector<std::string> ORDER = {"operator_files", "index_side", "store_side", "checks",
                                        "search_node",    "requests",   "tallies"};

// Files of the job's own folder that include nothing of the job, and so may
// be included from anywhere.
const std::set<std::string> LEAVES = {"calendar.h", "build_info.h", "memory_settings.h",
                                      "progress.h"};

// The rank of the folder a path under the job's folder is in: -1 for the
// job's own folder, ORDER's index for a part, ORDER.size() for one unknown.
int Rank(const std::string& relative) {
  const auto slash = relative.find('/');
  if (slash == std::string::npos) return -1;
  const std::string folder = relative.substr(0, slash);
  for (std::size_t i = 0; i < ORDER.size(); ++i)
    if (ORDER[i] == folder) return static_cast<int>(i);
  return static_cast<int>(ORDER.size());
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(LayoutTest, EveryFolderIsKnown) {
  for (const auto& e : fs::directory_iterator(JOB)) {
    if (!e.is_directory()) continue;
    const auto name = e.path().filename().string();
    EXPECT_NE(Rank(name + "/x"), static_cast<int>(ORDER.size()))
        << name << "/ has no place in the layout's order";
  }
}

TEST(LayoutTest, IncludesPointDown) {
  const std::regex include(R"re(#include "timed_tasks/escheck/([^"]+)")re");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(JOB)) {
    const auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
    ++files;
    const std::string from = fs::relative(e.path(), JOB).generic_string();
    const std::string text = Slurp(e.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), include);
         it != std::sregex_iterator(); ++it) {
      const std::string to = (*it)[1].str();
      if (LEAVES.count(to)) continue;
      const int rf = Rank(from), rt = Rank(to);
      // Within one folder anything goes; otherwise only further down.
      if (rf == rt) continue;
      EXPECT_GT(rt, rf) << from << " includes " << to << ", which is not below it";
    }
  }
  EXPECT_GT(files, 50u) << "the job's sources were not found under " << JOB;
}

// A leaf may be included from anywhere only while it includes nothing of the
// job itself.
TEST(LayoutTest, LeavesIncludeNothingOfTheJob) {
  for (const auto& leaf : LEAVES) {
    for (const auto& name : {leaf, leaf.substr(0, leaf.size() - 2) + ".cc"}) {
      const auto p = JOB / name;
      if (!fs::exists(p)) continue;
      const std::string text = Slurp(p);
      const std::string own = "#include \"timed_tasks/escheck/" + leaf + "\"";
      std::string rest = text;
      if (auto at = rest.find(own); at != std::string::npos) rest.erase(at, own.size());
      EXPECT_EQ(rest.find("#include \"timed_tasks/escheck/"), std::string::npos)
          << name << " includes a file of the job, so it is no leaf";
    }
  }
}

}  // namespace
