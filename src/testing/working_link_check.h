// What a move must leave for each row of link_cases.h's working table, for
// every driver that runs it on real folders: the POSIX platform tests
// (move_tree_posix_test.cc), the Linux fault tests and the Wine suite. Each
// driver makes the rows and reads the log its own way; the files each row
// leaves and the line a refused row logs are judged here.

#ifndef KORVANE_TESTING_WORKING_LINK_CHECK_H_
#define KORVANE_TESTING_WORKING_LINK_CHECK_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "link_cases.h"
#include "test_files.h"

namespace korvane {
namespace link_cases {
namespace working {

/// The contents of the file the update ships for |c|.
inline std::string ShippedContents(const WorkingCase& c) {
  return std::string("new ") + c.name;
}

/// The line korvane logs where it refuses |c|'s entry, named |entry| as the
/// log names it; empty for a row it moves.
inline std::string RefusalLine(const WorkingCase& c, const std::string& entry) {
  switch (c.outcome) {
    case Outcome::kNotFollowed:
      return "<LINK> " + entry + " not followed";
    case Outcome::kNotEntered:
      return "<DIR> " + entry + " lies in the update folder: not entered";
    case Outcome::kFollowed:
    case Outcome::kReplaced:
      break;
  }
  return "";
}

/// Checks the files a move left for |c|; |at| gives the host path of a path
/// relative to the test's folder. A followed row's file lies where its link
/// leads and no longer in the update; a refused row's file stays in the
/// update; a replaced entry is a file of its own with the update's contents.
inline void ExpectFilesOfRow(
    const WorkingCase& c,
    const std::function<std::string(const std::string&)>& at) {
  const std::string entry = at(kWorking) + "/" + c.name;
  const std::string shipped = at(kUpdate) + "/" + c.shipped;
  const std::string contents = ShippedContents(c);
  switch (c.outcome) {
    case Outcome::kFollowed:
      EXPECT_FALSE(test::Exists(shipped));
      EXPECT_EQ(contents, test::ReadAll(at(c.lands)));
      break;
    case Outcome::kNotFollowed:
    case Outcome::kNotEntered:
      EXPECT_EQ(contents, test::ReadAll(shipped));
      break;
    case Outcome::kReplaced: {
      struct stat st;
      ASSERT_EQ(0, lstat(entry.c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(contents, test::ReadAll(entry));
      EXPECT_FALSE(test::Exists(shipped));
      break;
    }
  }
}

}  // namespace working
}  // namespace link_cases
}  // namespace korvane

#endif  // KORVANE_TESTING_WORKING_LINK_CHECK_H_
