// The platform's rules, run on the in-memory double.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "testing/platform_contract.h"
#include "virtual_platform.h"

namespace korvane::contract {
namespace {

// No trailing separator, because Native puts one between this and the relative path.
constexpr char kRoot[] = "C:\\W";

std::string Native(const std::string& relative) {
  std::string path = std::string(kRoot) + "\\" + relative;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// Where the way |target| of a link at |relative| leads, relative to the
// world's folder.
std::string Resolve(const std::string& relative, const std::string& target) {
  // The walk starts in the folder that holds the link, as a relative target is read from there.
  // For a link at "app/l" with target "../out/d" it goes from "app" to "", then "out", then
  // "out/d".
  std::string folder = relative.substr(0, relative.find_last_of('/'));
  std::string rest = target;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string part = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (part == "..") {
      const size_t up = folder.find_last_of('/');
      // A ".." at the world's folder stays there, so a target cannot climb above it.
      folder = up == std::string::npos ? "" : folder.substr(0, up);
    } else if (!part.empty() && part != ".") {
      folder += (folder.empty() ? "" : "/") + part;
    }
  }
  return folder;
}

// Keeps the file's id rather than its path, so a write reaches the file under whichever names
// carry that id.
class VirtualHolder : public World::Holder {
 public:
  VirtualHolder(VirtualPlatform* platform, uint64_t id)
      : platform_(platform), id_(id) {}
  bool Write(const std::string& contents) override {
    return platform_->WriteThroughHold(id_, contents);
  }

 private:
  VirtualPlatform* platform_;
  uint64_t id_;
};

class VirtualWorld : public World {
 public:
  VirtualWorld() {
    for (const char* folder : {"upd", "app", "out"}) MakeFolder(folder);
    // Lets CopyFile queue a file to go itself; FlushCopies then keeps its id, and IdOf gives the
    // same answer for both names.
    p_.one_file_system = true;
  }

  Platform* platform() override { return &p_; }
  std::string PathOf(const std::string& relative) override {
    return Native(relative);
  }
  void MakeFolder(const std::string& relative) override {
    p_.AddFolder(Native(relative));
  }
  void MakeFile(const std::string& relative,
                const std::string& contents) override {
    p_.AddFile(Native(relative), contents);
  }
  std::optional<std::string> Contents(const std::string& relative) override {
    const VirtualPlatform::Node* node = p_.Get(Native(relative));
    if (!node || node->folder) return std::nullopt;
    return node->contents;
  }
  bool Exists(const std::string& relative) override {
    return p_.Get(Native(relative)) != nullptr;
  }
  void MakeReadOnly(const std::string& relative) override {
    const VirtualPlatform::Node* node = p_.Get(Native(relative));
    if (node) {
      // A copy is needed: AddFile takes the contents by reference and resets this very node before
      // it reads them. The rewritten file also gets a new id.
      const VirtualPlatform::Node old = *node;
      p_.AddFile(Native(relative), old.contents, old.last_write,
                 old.attributes | kAttrReadOnly);
    }
  }
  bool IsReadOnly(const std::string& relative) override {
    const VirtualPlatform::Node* node = p_.Get(Native(relative));
    return node && (node->attributes & kAttrReadOnly);
  }
  bool Rename(const std::string&, const std::string&) override {
    return false;  // as Windows refuses for a folder held open
  }
  bool MakeLink(const std::string& relative, const std::string& target,
                Maker maker, std::string* why) override {
    const std::string to = Resolve(relative, target);
    const VirtualPlatform::Node* node = p_.Get(Native(to));
    if (!node || !node->folder) {
      *why = "the in-memory system has links to folders only";
      return false;
    }
    if (relative.rfind("upd/", 0) == 0) {
      // Only the fact that it is a link is kept, not its target: Enter refuses such an entry, so
      // nothing ever needs to know where it leads.
      p_.AddFolderLink(Native(relative));
    } else {
      // The double is told the working folder's rule: followed where it
      // resolves inside the working folder or a trusted account made it.
      const bool inside = to.rfind("app/", 0) == 0;
      // For a link at "app/l", the target "sub" resolves to "app/sub" and is followed whoever made
      // it; "../out" resolves to "out" and is followed only for a trusted maker.
      p_.AddWorkingLink(Native(relative), Native(to),
                        inside || maker == Maker::kTrusted);
    }
    return true;
  }
  bool MakeSecondName(const std::string& relative, const std::string& existing,
                      std::string*) override {
    p_.AddSecondName(Native(relative), Native(existing));
    return true;
  }
  std::unique_ptr<Holder> HoldOpen(const std::string& relative,
                                   std::string* why) override {
    // HoldOpen answers 0 for a missing path and for a folder.
    const uint64_t id = p_.HoldOpen(Native(relative));
    if (id == 0) {
      *why = "no file there";
      return nullptr;
    }
    return std::make_unique<VirtualHolder>(&p_, id);
  }
  std::optional<std::string> IdOf(const std::string& relative) override {
    const VirtualPlatform::Node* node = p_.Get(Native(relative));
    if (!node || node->folder) return std::nullopt;
    return std::to_string(node->id);
  }
  std::function<void()> Start(int ms, std::function<void()> body) override {
    // The thread sits behind a shared_ptr because std::function needs a copyable callable and
    // std::thread is not one. The caller must run the returned function exactly once: destroying a
    // thread that was not joined ends the process, and a second join throws.
    auto thread = std::make_shared<std::thread>([ms, body] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      body();
    });
    return [thread] { thread->join(); };
  }
  bool LinksAreEntriesOfTheirOwn(std::string*) override { return true; }
  // The double looks paths up by a lower-cased key.
  bool FoldsCase(std::string*) override { return true; }

 private:
  VirtualPlatform p_;
};

INSTANTIATE_TEST_SUITE_P(Virtual, PlatformContract,
                         testing::Values(Implementation{
                             "InMemory",
                             [] { return std::make_unique<VirtualWorld>(); }}),
                         ImplementationName);

}  // namespace
}  // namespace korvane::contract
