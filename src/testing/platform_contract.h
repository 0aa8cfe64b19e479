// The rules that every implementation of platform.h keeps, as one set of
// cases (platform_contract.cc) over a world that each implementation sets
// up in its own way: the in-memory double, the Linux platform on a real
// temporary folder, and the Win32 platform under Wine or Windows.
//
// A world is one folder with the update folder, the working folder and a
// folder outside both:
//
//   upd/    what korvane moves from
//   app/    the working folder
//   out/    outside both
//
// Paths given to a world are relative to that folder, with '/' between
// their parts.

#ifndef KORVANE_TESTING_PLATFORM_CONTRACT_H_
#define KORVANE_TESTING_PLATFORM_CONTRACT_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform.h"

namespace korvane::contract {

/// Who made a link.
enum class Maker {
  kTrusted,    ///< an account at least as trusted as korvane's
  kUntrusted,  ///< a user with fewer rights
};

class World {
 public:
  virtual ~World() = default;

  virtual Platform* platform() = 0;
  /// The full path of |relative|, as the platform spells paths.
  virtual std::string PathOf(const std::string& relative) = 0;

  virtual void MakeFolder(const std::string& relative) = 0;
  virtual void MakeFile(const std::string& relative,
                        const std::string& contents) = 0;
  /// The file's contents; nothing where no file is there.
  virtual std::optional<std::string> Contents(const std::string& relative) = 0;
  /// Whether anything, a link too, is there.
  virtual bool Exists(const std::string& relative) = 0;
  virtual void MakeReadOnly(const std::string& relative) = 0;
  virtual bool IsReadOnly(const std::string& relative) = 0;
  /// Renames an entry from outside korvane; false where the system refuses.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;

  // What a system may be unable to set up: false with the reason in |*why|.
  /// A symbolic link at |relative| whose way is |target|, relative to the
  /// link's folder.
  virtual bool MakeLink(const std::string& relative, const std::string& target,
                        Maker maker, std::string* why) = 0;
  /// A second name |relative| of the file |existing|.
  virtual bool MakeSecondName(const std::string& relative,
                              const std::string& existing,
                              std::string* why) = 0;
  /// Runs |body| on a thread of its own after |ms| milliseconds; the
  /// function returned waits for it to end.
  virtual std::function<void()> Start(int ms, std::function<void()> body) = 0;
  /// Who, besides korvane, holds a file open: a descriptor or handle that
  /// writes it, with every kind of sharing.
  class Holder {
   public:
    virtual ~Holder() = default;
    /// Writes |contents| over the start of the file held, through the hold.
    virtual bool Write(const std::string& contents) = 0;
  };
  /// Opens the file |relative| for writing, as another program would.
  virtual std::unique_ptr<Holder> HoldOpen(const std::string& relative,
                                           std::string* why) = 0;
  /// What tells the file |relative| from every other file on the system
  /// (its device and inode, its volume and file id); nothing where no file
  /// is there.
  virtual std::optional<std::string> IdOf(const std::string& relative) = 0;

  /// Whether the platform puts a file itself in place on one file system;
  /// where not, the reason in |*why|.
  virtual bool PlacesFilesThemselves(std::string* /*why*/) { return true; }

  /// Whether a link is an entry of its own that a call can act on without
  /// reaching what it names; where not, the reason in |*why|.
  virtual bool LinksAreEntriesOfTheirOwn(std::string* why) = 0;
  /// Whether names that differ only in letter case are one entry here;
  /// where not, the reason in |*why|.
  virtual bool FoldsCase(std::string* why) = 0;
};

/// Makes a new, empty world with upd/, app/ and out/.
using WorldMaker = std::function<std::unique_ptr<World>()>;

struct Implementation {
  const char* name;
  WorldMaker make;
};

class PlatformContract : public testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override;

  std::unique_ptr<World> world_;
};

inline void PrintTo(const Implementation& implementation, std::ostream* os) {
  *os << implementation.name;
}

/// For INSTANTIATE_TEST_SUITE_P.
inline std::string ImplementationName(
    const testing::TestParamInfo<Implementation>& info) {
  return info.param.name;
}

}  // namespace korvane::contract

#endif  // KORVANE_TESTING_PLATFORM_CONTRACT_H_
