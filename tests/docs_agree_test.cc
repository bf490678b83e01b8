// What the operator reads agrees with what the binary takes: every option in
// docs/options.md's command-line table is the one `escheck --help` and the
// man page list, and every setting in docs/settings.md's table is in both
// as well, under the same file key and variable. A new option documented in one place only, or a
// renamed variable left behind in another, fails here.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#ifndef ESCHECK_BINARY
#error "ESCHECK_BINARY must name the escheck executable"
#endif

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string HelpText() {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(ESCHECK_BINARY " --help", "r"), pclose);
  if (!pipe) return {};
  std::string text;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) text.append(buf.data(), n);
  return text;
}

// The text from the line `heading` to the next heading of its level or above.
std::string MarkdownSection(const std::string& doc, const std::string& heading) {
  const auto at = doc.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const auto end = doc.find("\n## ", at + heading.size() + 1);
  return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string ManSection(const std::string& man, const std::string& name) {
  const auto at = man.find("\n.SH " + name + "\n");
  if (at == std::string::npos) return {};
  const auto end = man.find("\n.SH ", at + 1);
  return man.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::set<std::string> Matches(const std::string& text, const std::regex& re, int group = 1) {
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    found.insert((*it)[group].str());
  return found;
}

std::string Unroff(std::string s) {
  s = std::regex_replace(s, std::regex(R"(\\-)"), "-");
  return std::regex_replace(s, std::regex(R"(\\f[BIRP])"), "");
}

const std::string OPTIONS = ReadFile(ESCHECK_SOURCE_DIR "/docs/options.md");
const std::string SETTINGS = ReadFile(ESCHECK_SOURCE_DIR "/docs/settings.md");
const std::string MAN = Unroff(ReadFile(ESCHECK_SOURCE_DIR "/packaging/escheck.1"));

TEST(DocsAgree, EveryOptionIsInReadmeHelpAndManPage) {
  const std::string table = MarkdownSection(OPTIONS, "## Command line");
  ASSERT_FALSE(table.empty()) << "docs/options.md has no command-line section";
  // The first column of each row, "| `--from YYYY-MM-DD --to YYYY-MM-DD` |",
  // where a `|` inside is written `\|`.
  std::set<std::string> readme;
  for (const auto& cell : Matches(table, std::regex(R"(\n\| (`(?:[^|\\]|\\.)*`) \|)")))
    for (const auto& opt : Matches(cell, std::regex(R"((--[a-z-]+))"))) readme.insert(opt);

  const std::string help = HelpText();
  ASSERT_FALSE(help.empty());
  // Options are the usage lines and the lines of the options list.
  const auto optionsEnd = help.find("\nSettings come from");
  const std::string helpOptions = help.substr(0, optionsEnd);
  std::set<std::string> inHelp;
  for (const auto& line : Matches(helpOptions, std::regex(R"((^|\n)(usage:| {2,})([^\n]*))"), 3))
    for (const auto& opt : Matches(line, std::regex(R"((^|[\[ |])(--[a-z-]+))"), 2))
      inHelp.insert(opt);

  const std::string manOptions = ManSection(MAN, "OPTIONS");
  ASSERT_FALSE(manOptions.empty());
  // Each option's tag line, the one after `.TP`.
  std::set<std::string> inMan;
  for (const auto& tag : Matches(manOptions, std::regex(R"(\n\.TP\n\.[A-Z]+ ([^\n]*))")))
    for (const auto& opt : Matches(tag, std::regex(R"((--[a-z-]+))"))) inMan.insert(opt);

  EXPECT_EQ(readme, inHelp) << "docs/options.md's options against --help's";
  EXPECT_EQ(readme, inMan) << "docs/options.md's options against the man page's OPTIONS";
}

TEST(DocsAgree, EverySettingIsInReadmeHelpAndManPage) {
  const std::string table = MarkdownSection(SETTINGS, "## Settings");
  ASSERT_FALSE(table.empty()) << "docs/settings.md has no settings section";
  // "| `MongodbAddr` | `ESCHECK_MONGODB_ADDR` | …" and "… or `ESCHECK_PASSWORD_FILE` |".
  const auto keys = Matches(table, std::regex(R"(\n\| `([A-Za-z]+)` \|)"));
  std::set<std::string> vars;
  for (const auto& cell : Matches(table, std::regex(R"(\n\| `[A-Za-z]+` \| ([^|]*) \|)")))
    for (const auto& v : Matches(cell, std::regex(R"((ESCHECK_[A-Z_]+))"))) vars.insert(v);
  ASSERT_GE(keys.size(), 20u);

  const std::string help = HelpText();
  const auto helpSettings = help.substr(help.find("\nSettings come from"));
  const auto helpVars = Matches(helpSettings, std::regex(R"((ESCHECK_[A-Z_]*[A-Z]))"));
  for (const auto& v : vars) EXPECT_TRUE(helpVars.count(v)) << v << " is not in --help";
  for (const auto& v : helpVars)
    EXPECT_NE(table.find(v), std::string::npos) << v << " is in --help, not in docs/settings.md";
  // --help names each setting by its file key, beside its variable.
  for (const auto& k : keys)
    EXPECT_NE(helpSettings.find("  " + k + " (ESCHECK_"), std::string::npos)
        << k << " is not in --help as a file key";

  const std::string manSettings = ManSection(MAN, "SETTINGS");
  ASSERT_FALSE(manSettings.empty());
  for (const auto& k : keys)
    EXPECT_NE(manSettings.find(k), std::string::npos) << k << " is not in the man page's SETTINGS";
  for (const auto& v : vars)
    EXPECT_NE(manSettings.find(v), std::string::npos) << v << " is not in the man page's SETTINGS";
}

}  // namespace
