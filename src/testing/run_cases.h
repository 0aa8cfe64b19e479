// Runs of the built program that come out alike on every system: one table
// of cases and one check of what a run left, for the end-to-end tests of
// Linux (src/e2e/linux/run_e2e_test.cc) and of Windows under Wine
// (src/e2e/wine/wine_run_test.cc). Each system sets a case up on real
// folders of the host, runs korvane as it runs there, and hands back what it
// saw; the texts of a case name the folders and stamps by placeholders that
// the system's spelling fills in:
//
//   {U}    the update folder as korvane writes it
//   {P}    the working folder so
//   {/}    the separator of paths
//   {NEW}  the stamp of kNewTime, {OLD} that of kOldTime
//   {KEY}  the package's key as softname.ini names it
//   {EOL}  the line end that joins a two-line notice

#ifndef KORVANE_TESTING_RUN_CASES_H_
#define KORVANE_TESTING_RUN_CASES_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "test_files.h"

namespace korvane::run_cases {

using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

// 2011-10-03 17:30:00 and 2010-01-02 09:05:06 UTC; the runs use TZ=UTC.
inline constexpr time_t kNewTime = 1317663000;
inline constexpr time_t kOldTime = 1262423106;

inline const std::string kCopying =
    "Copying the files of Upgrade to the Working Directory...";
inline const std::string kNoKey =
    "Не знайдено інформації щодо реєстраційного ключа пакету програм у файлі "
    "softname.ini!";
inline const std::string kNoPath =
    "Не знайдено шлях до робочої папки пакету програм у реєстрі (можливо, "
    "пакет не було встановлено).";
inline const std::string kNoFolder =
    "Не знайдено робочу папку пакету, вказану в реєстрі (виконайте повторну "
    "інсталяцію пакету).";
inline const std::string kSame =
    "Оновлення вже розпаковане в робочу папку.{EOL}Програма переміщення "
    "оновлень завершує свою роботу.";
inline const std::string kCopyFailed = "Помилка під час копіювання файлу ";

// What a case sets "Path" to.
enum class PathValue {
  kWorking,    // the working folder
  kUpdate,     // the update folder itself
  kNoFolder,   // a folder that is not there
  kBlank,      // blanks only
  kNone,       // no value "Path" under the key
  kNoSuchKey,  // no key of the name softname.ini gives
};

struct Case {
  const char* name;
  // softname.ini; null: none.
  const char* ini;
  PathValue path;
  // Files with their contents and folders ("sub/"), relative to the update
  // folder and to the working folder; new files get kNewTime, the working
  // folder's kOldTime.
  Tree update;
  Tree working;
  // Done on the host after the folders are made: |update| and |root| are
  // their host paths.
  std::function<void(const std::string& update, const std::string& root)>
      prepare;
  // The block after its start line, the echo, the notices.
  Lines log;
  Lines echo;
  Lines notices;
  // What the folders hold afterwards, korvane's own files in the update
  // aside.
  Tree update_after;
  Tree working_after;
  // Where the listing's order decides the order of lines: the log lines of
  // each entry named here, which the system's listing may order either way.
  std::vector<std::pair<std::string, Lines>> unordered;
  // Whether a second run follows, which finds nothing more to move.
  bool run_again = false;
};

inline Case NewCase(const char* name, const char* ini, PathValue path) {
  Case c;
  c.name = name;
  c.ini = ini;
  c.path = path;
  return c;
}

// How a system spells what korvane writes.
struct Spelling {
  std::string update;
  std::string working;
  std::string separator;
  std::string new_stamp;
  std::string old_stamp;
  std::string key;
  std::string line_end;
};

// What one run left.
struct Outcome {
  int status = -1;
  Lines log;  ///< the run's block after its start line, as UTF-8 lines
  Lines echo;
  Lines notices;
  /// Where a system's record of a notice cuts long texts short: which are
  /// cut; such a text must begin the one expected.
  std::vector<bool> notice_cut;
  Tree update;  ///< without korvane's own executable and korvane.log
  Tree working;
};

inline std::string Spell(std::string text, const Spelling& s) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"{U}", &s.update},      {"{P}", &s.working},     {"{/}", &s.separator},
      {"{NEW}", &s.new_stamp}, {"{OLD}", &s.old_stamp}, {"{KEY}", &s.key},
      {"{EOL}", &s.line_end},
  };
  for (const auto& [mark, value] : fields) {
    for (size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value->size())) {
      text.replace(at, std::string(mark).size(), *value);
    }
  }
  return text;
}

inline Lines Spell(const Lines& lines, const Spelling& s) {
  Lines out;
  for (const std::string& line : lines) out.push_back(Spell(line, s));
  return out;
}

// As korvane.log holds them: a two-line notice's text is two lines there.
inline Lines LogLines(const Lines& lines, const Spelling& s) {
  Lines out;
  for (const std::string& line : Spell(lines, s)) {
    size_t from = 0;
    for (size_t at = line.find(s.line_end); at != std::string::npos;
         at = line.find(s.line_end, from)) {
      out.push_back(line.substr(from, at - from));
      from = at + s.line_end.size();
    }
    out.push_back(line.substr(from));
  }
  return out;
}

inline Tree Spell(const Tree& tree, const Spelling& s) {
  Tree out;
  for (const auto& [path, contents] : tree) out[path] = Spell(contents, s);
  return out;
}

// Checks what a run left against the case.
inline void ExpectOutcome(const Case& c, const Spelling& s,
                          const Outcome& seen) {
  EXPECT_EQ(0, seen.status);
  const Lines log = LogLines(c.log, s);
  if (c.unordered.empty()) {
    EXPECT_EQ(log, seen.log);
    EXPECT_EQ(Spell(c.echo, s), seen.echo);
  } else {
    // The lines of the listed entries follow the head in the listing's
    // order, each entry's lines whole.
    ASSERT_GE(seen.log.size(), log.size()) << testing::PrintToString(seen.log);
    EXPECT_EQ(log, Lines(seen.log.begin(), seen.log.begin() + log.size()));
    const Lines tail(seen.log.begin() + log.size(), seen.log.end());
    std::vector<Lines> runs;
    for (const auto& entry : c.unordered)
      runs.push_back(Spell(entry.second, s));
    std::sort(runs.begin(), runs.end());
    bool matched = false;
    do {
      Lines joined;
      for (const Lines& run : runs)
        joined.insert(joined.end(), run.begin(), run.end());
      matched = joined == tail;
    } while (!matched && std::next_permutation(runs.begin(), runs.end()));
    EXPECT_TRUE(matched) << testing::PrintToString(tail);
    // The echo holds the same entries' echoed lines, in the same order.
    Lines echo = {kCopying};
    for (const std::string& line : tail) {
      if (line.rfind("<DIR> ", 0) == 0 ||
          line.rfind(s.new_stamp + "  ", 0) == 0)
        echo.push_back(line);
    }
    EXPECT_EQ(echo, seen.echo);
  }
  const Lines notices = Spell(c.notices, s);
  ASSERT_EQ(notices.size(), seen.notices.size())
      << testing::PrintToString(seen.notices);
  for (size_t i = 0; i < notices.size(); ++i) {
    if (i < seen.notice_cut.size() && seen.notice_cut[i]) {
      EXPECT_GE(seen.notices[i].size(), 60u);
      EXPECT_EQ(0u, notices[i].find(seen.notices[i])) << seen.notices[i];
    } else {
      EXPECT_EQ(notices[i], seen.notices[i]);
    }
  }
  EXPECT_EQ(Spell(c.update_after, s), seen.update);
  EXPECT_EQ(Spell(c.working_after, s), seen.working);
}

// The cases that come out alike on both systems.
inline std::vector<Case> SharedCases() {
  const Lines head = {kCopying, "Source path = {U}",
                      "Software working directory = {P}"};
  auto with_head = [&](Lines more) {
    Lines lines = head;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  std::vector<Case> cases;
  {
    Case c = NewCase("typical road", "{KEY}\r\n", PathValue::kWorking);
    c.update = {{"a.dll", "new a"}, {"sub/", ""}, {"sub/b.dat", "new b"}};
    c.working = {{"a.dll", "old a"}, {"keep.cfg", "mine"}};
    c.log = head;
    c.unordered = {
        {"a.dll",
         {"{NEW}  {U}{/}a.dll", " existing file: {OLD}  {P}{/}a.dll",
          " -> {P}{/}a.dll"}},
        {"sub",
         {"", "<DIR> {U}{/}sub moving files...", "{NEW}  {U}{/}sub{/}b.dat",
          " -> {P}{/}sub{/}b.dat"}},
    };
    c.working_after = {{"a.dll", "new a"},
                       {"keep.cfg", "mine"},
                       {"sub/", ""},
                       {"sub/b.dat", "new b"}};
    c.update_after = {{"softname.ini", "{KEY}\r\n"}};
    c.run_again = true;
    cases.push_back(c);
  }
  {
    Case c = NewCase("copy onto a folder", "{KEY}", PathValue::kWorking);
    c.update = {{"data", "file"}};
    c.working = {{"data/", ""}};
    c.log = with_head(
        {"{NEW}  {U}{/}data", " -> {P}{/}data", kCopyFailed + "data."});
    c.echo = {kCopying, "{NEW}  {U}{/}data"};
    c.notices = {kCopyFailed + "data."};
    c.update_after = {{"softname.ini", "{KEY}"}, {"data", "file"}};
    c.working_after = {{"data/", ""}};
    cases.push_back(c);
  }
  // The lookup's outcomes: a notice, and nothing moved.
  const struct {
    const char* name;
    const char* ini;
    PathValue path;
    std::string message;
  } lookups[] = {
      {"blank softname.ini", " \r\n\t\r\n", PathValue::kWorking, kNoKey},
      {"no such key", "{KEY}\r\n", PathValue::kNoSuchKey, kNoPath},
      {"no Path value", "{KEY}\r\n", PathValue::kNone, kNoPath},
      {"blank Path", "{KEY}\r\n", PathValue::kBlank, kNoPath},
      {"no such folder", "{KEY}\r\n", PathValue::kNoFolder, kNoFolder},
      {"the update folder itself", "{KEY}\r\n", PathValue::kUpdate, kSame},
      {"the update folder, key with a leading backslash", "\\{KEY}\r\n",
       PathValue::kUpdate, kSame},
  };
  for (const auto& lookup : lookups) {
    Case c = NewCase(lookup.name, lookup.ini, lookup.path);
    c.update = {{"a.dll", "new a"}};
    c.log = {kCopying, lookup.message};
    c.echo = {kCopying};
    c.notices = {lookup.message};
    c.update_after = {{"softname.ini", lookup.ini}, {"a.dll", "new a"}};
    cases.push_back(c);
  }
  // A korvane.log that leads elsewhere is neither read nor written: the new
  // log is a file of its own, and what the link named keeps its text.
  const struct {
    const char* name;
    int (*make)(const char* target, const char* link);
  } logs[] = {
      {"korvane.log a symbolic link", &symlink},
      {"korvane.log a second name", &link},
  };
  for (const auto& log : logs) {
    Case c = NewCase(log.name, "{KEY}", PathValue::kWorking);
    c.update = {{"a.dll", "new a"}};
    auto make = log.make;
    c.prepare = [make](const std::string& update, const std::string& root) {
      korvane::test::WriteFile(root + "/secret.txt", "secret\n", kNewTime);
      ASSERT_EQ(0, make((root + "/secret.txt").c_str(),
                        (update + "/korvane.log").c_str()));
    };
    // A link that leads out of the update is reported where the walk
    // meets it, as any such link is.
    c.log = with_head({"{NEW}  {U}{/}a.dll", " -> {P}{/}a.dll"});
    if (make == &symlink)
      c.log.push_back("<LINK> {U}{/}korvane.log left in place");
    c.echo = {kCopying, "{NEW}  {U}{/}a.dll"};
    c.update_after = {{"softname.ini", "{KEY}"}};
    c.working_after = {{"a.dll", "new a"}};
    cases.push_back(c);
  }
  return cases;
}

// Writes softname.ini and the case's files and folders into the host
// folders |update| and |working|.
inline void WriteCase(const Case& c, const Spelling& s,
                      const std::string& update, const std::string& working) {
  if (c.ini != nullptr) {
    korvane::test::WriteFile(update + "/softname.ini", Spell(c.ini, s),
                             kNewTime);
  }
  for (const auto& [folder, files, time] :
       {std::tuple(update, c.update, kNewTime),
        std::tuple(working, c.working, kOldTime)}) {
    for (const auto& [path, contents] : files) {
      if (path.back() == '/') {
        mkdir((folder + "/" + path).c_str(), 0755);
      } else {
        korvane::test::WriteFile(folder + "/" + path, contents, time);
      }
    }
  }
}

// The block a run appended to korvane.log, |log| now: all of it where it
// does not begin with |before|, the log the run found; else what follows
// that and the two empty lines between.
inline std::string NewBlock(const std::string& before, const std::string& log,
                            const std::string& line_end) {
  if (before.empty() || log.compare(0, before.size(), before) != 0) return log;
  EXPECT_EQ(0u, log.find(before + line_end + line_end));
  return log.substr(before.size() + 2 * line_end.size());
}

// A second run of a case that moved everything finds nothing more to move.
inline void ExpectNothingMoreToMove(const Spelling& s, const Outcome& seen) {
  EXPECT_EQ(Spell(Lines{kCopying, "Source path = {U}",
                        "Software working directory = {P}"},
                  s),
            seen.log);
  EXPECT_EQ(Lines{kCopying}, seen.echo);
}

// Whether the case is to run: all of them, or where KORVANE_RUN_CASE names
// one (a slow system's runs), only that one.
inline bool Selected(const Case& c) {
  const char* only = getenv("KORVANE_RUN_CASE");
  return only == nullptr || *only == '\0' || c.name == std::string(only);
}

// What a case leaves beside the two folders: the file a korvane.log link
// named keeps its text, and korvane.log is a plain file of one name.
inline void ExpectNothingElseTouched(const std::string& update,
                                     const std::string& root) {
  if (korvane::test::Exists(root + "/secret.txt")) {
    EXPECT_EQ("secret\n", korvane::test::ReadAll(root + "/secret.txt"));
    struct stat st;
    ASSERT_EQ(0, lstat((update + "/korvane.log").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(1u, st.st_nlink);
  }
}

// What run |run| of a case left (0: the first, else the second), against
// what the case asks of it.
inline void ExpectRun(int run, const Case& c, const Spelling& s,
                      const Outcome& seen, const std::string& update,
                      const std::string& root) {
  if (run == 0) {
    ExpectOutcome(c, s, seen);
    ExpectNothingElseTouched(update, root);
  } else {
    ExpectNothingMoreToMove(s, seen);
  }
}

}  // namespace korvane::run_cases

#endif  // KORVANE_TESTING_RUN_CASES_H_
