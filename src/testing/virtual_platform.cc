/*
 * Keeps a Windows-like file system, registry and console in memory, and lets a test choose which
 * operations fail. Files, folders and links are nodes in one ordered map under a folded path, and
 * the folder, listing, registry and hold objects handed out work on the platform that made them,
 * so those with a pointer to it must not outlive it. Copying takes two steps: CopyFile checks and
 * queues a snapshot, and FlushCopies places the queued files and reports on each. Operations add
 * lines to a shared journal, so a test can check their order, while the Add calls that set up a
 * scene write nodes without a line.
 */
#include "virtual_platform.h"

#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "texts.h"

namespace korvane {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes from
// 0x80 up are where char is signed.
std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// Cuts after the last backslash or colon: C:\W\a.txt gives "a.txt", and a bare "C:" gives an empty
// name.
std::string BaseName(const std::string& path) {
  size_t pos = path.find_last_of("\\:");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

// Hands out a list fixed when the listing began, so later changes to the nodes do not show in it.
class VirtualListing : public Listing {
 public:
  VirtualListing(std::vector<FindData> entries, std::string failure)
      : entries_(std::move(entries)), failure_(std::move(failure)) {}
  bool Next(FindData* entry) override {
    if (next_ == entries_.size()) return false;
    *entry = entries_[next_++];
    return true;
  }
  // Stays empty until the last entry has been handed out, so a caller has to read to the end
  // before asking. With no entries at all the failure shows at once.
  std::string Failure() const override {
    return next_ == entries_.size() ? failure_ : std::string();
  }

 private:
  std::vector<FindData> entries_;
  std::string failure_;
  size_t next_ = 0;
};

// Holds a path and no node, so each call looks the entry up afresh and sees what other calls have
// changed since.
class VirtualFolder : public Folder {
 public:
  VirtualFolder(VirtualPlatform* platform, std::string path)
      : platform_(platform), path_(std::move(path)) {}

  std::unique_ptr<Listing> List() override {
    return platform_->StartListing(path_);
  }
  bool Find(const std::string& name, FindData* data) override {
    if (!IsEntryName(name)) return false;
    const VirtualPlatform::Node* node = platform_->Get(Path(name));
    // Only links made by AddWorkingLink have link_to set. A followed one shows the data of its
    // target, and the call fails if the target is gone; one not followed shows as a bare reparse
    // point. A link from AddFolderLink falls through and is shown as stored.
    if (node && !node->link_to.empty()) {
      if (node->link_followed) return platform_->FindExact(node->link_to, data);
      *data = {node->name, kAttrReparsePoint, node->last_write};
      return true;
    }
    return platform_->FindExact(Path(name), data);
  }
  std::unique_ptr<Folder> Enter(const std::string& name,
                                std::string* reason) override {
    const VirtualPlatform::Node* node =
        IsEntryName(name) ? platform_->Get(Path(name)) : nullptr;
    if (!node || !node->folder || node->folder_link) {
      // A folder link is refused with an empty reason, which tells it apart from a missing folder.
      if (reason) *reason = node && node->folder_link ? "" : "No such folder";
      return nullptr;
    }
    // The lookup is by the exact text of the path, not by its folded key, so a test must spell it
    // as the code builds it: this folder's path, a backslash, the name.
    auto closed = platform_->unopenable.find(Path(name));
    if (closed != platform_->unopenable.end()) {
      if (reason) *reason = closed->second;
      return nullptr;
    }
    return std::make_unique<VirtualFolder>(platform_, Path(name));
  }
  std::unique_ptr<Folder> CreateFolder(const std::string& name) override {
    if (!IsEntryName(name)) return nullptr;
    const VirtualPlatform::Node* node = platform_->Get(Path(name));
    // A followed link to a folder counts as that folder, and the result works on the target's
    // path. A link that is not followed, or whose target is no folder, gives null and nothing is
    // created.
    if (node && !node->link_to.empty()) {
      const VirtualPlatform::Node* to = platform_->Get(node->link_to);
      if (!node->link_followed || !to || !to->folder) return nullptr;
      return std::make_unique<VirtualFolder>(platform_, node->link_to);
    }
    if (!platform_->CreateFolder(Path(name))) return nullptr;
    return std::make_unique<VirtualFolder>(platform_, Path(name));
  }
  bool SameAs(Folder* other) override {
    return VirtualPlatform::Key(path_) ==
           VirtualPlatform::Key(static_cast<VirtualFolder*>(other)->path_);
  }
  bool LiesIn(Folder* top) override {
    const std::string here = VirtualPlatform::Key(path_);
    // The added separator keeps c:\application from counting as inside c:\app.
    const std::string goal =
        VirtualPlatform::Key(static_cast<VirtualFolder*>(top)->path_) + "\\";
    return SameAs(top) || here.compare(0, goal.size(), goal) == 0;
  }
  bool SetAttributes(const std::string& name, uint32_t attributes) override {
    return IsEntryName(name) &&
           platform_->SetAttributes(Path(name), attributes);
  }
  bool CopyFileFrom(Folder* source, const std::string& name) override {
    // CopyFile only raises this flag, so it is cleared first; afterwards it speaks of this copy
    // alone.
    platform_->lacked_room_ = false;
    return IsEntryName(name) &&
           platform_->CopyFile(static_cast<VirtualFolder*>(source)->Path(name),
                               Path(name));
  }
  bool DeleteFile(const std::string& name) override {
    return IsEntryName(name) && platform_->DeleteFile(Path(name));
  }
  bool RemoveFolder(const std::string& name) override {
    return IsEntryName(name) && platform_->RemoveFolder(Path(name));
  }
  bool MadeByThisRun(const std::string& name) override {
    return platform_->made_by_run.count(Path(name)) > 0;
  }

 private:
  // A name is one entry of this folder, never a way elsewhere.
  static bool IsEntryName(const std::string& name) {
    // '/' is refused because Windows takes it as a separator too, and ':' because it marks a drive
    // or a named stream.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("\\/:") == std::string::npos;
  }

  std::string Path(const std::string& name) const {
    return path_ + "\\" + name;
  }

  VirtualPlatform* platform_;
  std::string path_;
};

// |key| must come in lower case, as OpenMachineKey passes it: Value indexes the registry with it
// directly, and another spelling would add an empty key.
class VirtualKey : public RegistryKey {
 public:
  VirtualKey(VirtualPlatform* platform, std::string key)
      : platform_(platform), key_(std::move(key)) {}
  bool QueryValueInfo(const std::string& name, uint32_t* type,
                      uint32_t* size) override {
    const std::pair<uint32_t, std::string>* value = Value(name);
    if (!value) return false;
    *type = value->first;
    *size = static_cast<uint32_t>(value->second.size());
    return true;
  }
  bool QueryValueData(const std::string& name, uint32_t* type,
                      std::string* data) override {
    const std::pair<uint32_t, std::string>* value = Value(name);
    // This switch fails only the reading of data. QueryValueInfo still succeeds, so a test can
    // reach the case where a value is seen but cannot be read.
    if (!value || platform_->registry_data_fails) return false;
    *type = value->first;
    *data = value->second;
    return true;
  }

 private:
  const std::pair<uint32_t, std::string>* Value(const std::string& name) {
    auto& values = platform_->registry_[key_];
    auto it = values.find(Lower(name));
    return it == values.end() ? nullptr : &it->second;
  }
  VirtualPlatform* platform_;
  std::string key_;
};

VirtualPlatform::VirtualPlatform() {
  conventions_.separator = '\\';
  conventions_.drive_letters = true;
  conventions_.line_end = "\r\n";
  conventions_.texts = &kTextsCp1251;
  conventions_.skip_list = {"korvane.exe", "softname.ini", "korvane.log"};
}

std::string VirtualPlatform::Key(const std::string& path) {
  std::string key;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // The test on i spares the second character, so the double backslash that begins a network
    // path survives.
    if (c == '\\' && !key.empty() && key.back() == '\\' && i > 1) continue;
    key += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  while (key.size() > 1 && key.back() == '\\') key.pop_back();
  return key;
}

// c:\w\a gives c:\w, and "c:" gives an empty string, which ends the climb through parents in
// AddFolder and CreateFolder.
std::string VirtualPlatform::ParentKey(const std::string& key) {
  size_t pos = key.find_last_of('\\');
  if (pos == std::string::npos) return std::string();
  return key.substr(0, pos);
}

// The pointer leads into the map. It stays valid while other nodes come and go, until its own node
// is erased.
VirtualPlatform::Node* VirtualPlatform::Find(const std::string& path) {
  auto it = nodes_.find(Key(path));
  return it == nodes_.end() ? nullptr : &it->second;
}

const VirtualPlatform::Node* VirtualPlatform::Get(
    const std::string& path) const {
  auto it = nodes_.find(Key(path));
  return it == nodes_.end() ? nullptr : &it->second;
}

void VirtualPlatform::AddFolder(const std::string& path) {
  std::string key = Key(path);
  std::string parent = ParentKey(key);
  // Missing parents are made from the folded key, so their names come out in lower case. Add a
  // parent first where a test looks at its spelling.
  if (!parent.empty() && !nodes_.count(parent)) AddFolder(parent);
  Node& node = nodes_[key];
  node.name = BaseName(path);
  node.folder = true;
  node.attributes = kAttrDirectory;
}

void VirtualPlatform::AddFile(const std::string& path,
                              const std::string& contents,
                              const DateTime& last_write, uint32_t attributes) {
  std::string parent = ParentKey(Key(path));
  if (!parent.empty() && !nodes_.count(parent)) AddFolder(parent);
  Node& node = nodes_[Key(path)];
  // Wipes all that the node was before, a link or a folder included. The arguments are references,
  // so they must not point into this same node.
  node = Node();
  node.name = BaseName(path);
  node.contents = contents;
  node.last_write = last_write;
  node.attributes = attributes;
  // Each call makes a new file in the sense of ids, even at a path that was in use.
  node.id = ++last_id_;
}

void VirtualPlatform::AddSecondName(const std::string& path,
                                    const std::string& existing) {
  const Node* file = Find(existing);
  if (!file || file->folder) return;
  // A copy, so that AddFile cannot wipe the values it is being given if both paths are the same
  // entry.
  const Node named = *file;
  AddFile(path, named.contents, named.last_write, named.attributes);
  // Replaces the fresh id from AddFile, so a hold or a write through either name concerns both.
  Find(path)->id = named.id;
  // With both names listed as foreign, CopyFile never queues either to go itself, and ReadOwnFile
  // reports neither as the run's own.
  foreign.insert(path);
  foreign.insert(existing);
}

uint64_t VirtualPlatform::HoldOpen(const std::string& path) {
  const Node* file = Find(path);
  if (!file || file->folder) return 0;
  // The hold is on the id, so CopyFile will not let the file go itself under any of its names.
  held_open_.insert(file->id);
  return file->id;
}

bool VirtualPlatform::WriteThroughHold(uint64_t id,
                                       const std::string& contents) {
  bool written = false;
  // The whole map is searched, because one id can stand under several names and each has its own
  // copy of the contents.
  for (auto& [key, node] : nodes_) {
    if (node.folder || node.id != id) continue;
    // Overwrites from the start and never shortens: "ab" written over "xyz" leaves "abz", and
    // "abcd" over "xy" leaves "abcd".
    node.contents.replace(0, std::min(contents.size(), node.contents.size()),
                          contents);
    written = true;
  }
  return written;
}

// Stays marked as a folder, with folder_link on top; Enter checks that mark to refuse it. The
// target is not recorded.
void VirtualPlatform::AddFolderLink(const std::string& path) {
  AddFolder(path);
  Node* node = Find(path);
  node->folder_link = true;
  node->attributes = kAttrDirectory | kAttrReparsePoint;
}

void VirtualPlatform::AddWorkingLink(const std::string& path,
                                     const std::string& to, bool followed) {
  std::string parent = ParentKey(Key(path));
  if (!parent.empty() && !nodes_.count(parent)) AddFolder(parent);
  Node& node = nodes_[Key(path)];
  // A reset node is not marked as a folder, unlike one from AddFolderLink. What a VirtualFolder
  // does with it rests on link_to and link_followed.
  node = Node();
  node.name = BaseName(path);
  node.attributes = kAttrDirectory | kAttrReparsePoint;
  node.link_to = to;
  node.link_followed = followed;
}

void VirtualPlatform::AddRegistryKey(const std::string& key) {
  // The indexing alone creates the key with no values, which is enough for OpenMachineKey to find
  // it.
  registry_[Lower(key)];
}

void VirtualPlatform::SetRegistryValue(const std::string& key,
                                       const std::string& name, uint32_t type,
                                       const std::string& data) {
  registry_[Lower(key)][Lower(name)] = {type, data};
}

std::vector<std::string> VirtualPlatform::Tree(
    const std::string& folder) const {
  // The separator at the end leaves out the folder itself and neighbours whose names begin alike.
  // The result holds folded keys, not the spelling the paths were added with.
  std::string prefix = Key(folder) + "\\";
  std::vector<std::string> paths;
  for (const auto& [key, node] : nodes_)
    if (key.compare(0, prefix.size(), prefix) == 0) paths.push_back(key);
  return paths;
}

bool VirtualPlatform::FindExact(const std::string& path, FindData* data) {
  Node* node = Find(path);
  if (!node) return false;
  data->name = node->name;
  data->attributes = node->attributes;
  data->last_write = node->last_write;
  data->size = node->folder ? 0 : node->contents.size();
  return true;
}

std::unique_ptr<Listing> VirtualPlatform::StartListing(
    const std::string& folder) {
  std::string key = Key(folder);
  Node* node = Find(folder);
  if (!node || !node->folder) {
    return std::make_unique<VirtualListing>(std::vector<FindData>(),
                                            "No such folder");
  }
  std::vector<FindData> entries;
  // A drive's root has a key without a backslash, such as "c:", and lists no "." or "..".
  if (key.find('\\') != std::string::npos) {
    entries.push_back({".", kAttrDirectory, node->last_write});
    entries.push_back({"..", kAttrDirectory, node->last_write});
  }
  // Only direct children match, as the parent's key must be equal; deeper entries have a longer
  // one.
  for (const auto& [child_key, child] : nodes_)
    if (ParentKey(child_key) == key)
      entries.push_back({child.name, child.attributes, child.last_write,
                         child.contents.size()});
  journal.push_back("list " + folder);
  auto broken = listing_breaks.find(folder);
  if (broken == listing_breaks.end()) {
    return std::make_unique<VirtualListing>(std::move(entries), "");
  }
  // The count includes "." and "..", so a break after 3 leaves these two and one child. With a
  // count above the number of entries all are listed, and the failure still follows them.
  if (entries.size() > broken->second.first) {
    entries.resize(broken->second.first);
  }
  return std::make_unique<VirtualListing>(std::move(entries),
                                          broken->second.second);
}

uint32_t VirtualPlatform::GetAttributes(const std::string& path) {
  Node* node = Find(path);
  return node ? node->attributes : kInvalidAttributes;
}

bool VirtualPlatform::SetAttributes(const std::string& path,
                                    uint32_t attributes) {
  Node* node = Find(path);
  if (!node) return false;
  journal.push_back("attrib " + path);
  // The whole set is replaced. Clearing kAttrReadOnly here is what lets a later delete or
  // overwrite of the file succeed.
  node->attributes = attributes;
  return true;
}

bool VirtualPlatform::CreateFolder(const std::string& path) {
  Node* node = Find(path);
  // A folder that is already there counts as success without a journal line; a file in the way is
  // a failure.
  if (node) return node->folder;
  std::string parent = ParentKey(Key(path));
  if (!parent.empty()) {
    Node* up = Find(parent);
    if (up && !up->folder) return false;
    // Parents are made from the caller's spelling, not from the key, so their names keep their
    // case. Their journal lines come before the child's.
    if (!up && !CreateFolder(path.substr(0, path.find_last_of('\\'))))
      return false;
  }
  journal.push_back("mkdir " + path);
  AddFolder(path);
  return true;
}

bool VirtualPlatform::RemoveFolder(const std::string& path) {
  Node* node = Find(path);
  if (!node || !node->folder) return false;
  std::string prefix = Key(path) + "\\";
  auto next = nodes_.upper_bound(Key(path));
  if (next != nodes_.end() &&
      next->first.compare(0, prefix.size(), prefix) == 0)
    return false;
  journal.push_back("rmdir " + path);
  nodes_.erase(Key(path));
  return true;
}

bool VirtualPlatform::CopyFile(const std::string& from, const std::string& to) {
  // Written before any check, so a refused copy shows in the journal too, whereas DeleteFile notes
  // only what succeeds.
  journal.push_back("copy " + from + " -> " + to);
  Node* source = Find(from);
  if (!source || source->folder) return false;
  // Refuses a copy onto itself, a locked target, and a target that an earlier flush filled. Two
  // copies to one target within the same batch both get past this; FlushCopies then fails the
  // second.
  if (Key(from) == Key(to) || locked.count(to) || placed_.count(Key(to)))
    return false;
  Node* target = Find(to);
  if (target && (target->folder || (target->attributes & kAttrReadOnly)))
    return false;
  // The target's folder must be there already; a copy creates none.
  Node* parent = Find(ParentKey(Key(to)));
  if (!parent || !parent->folder) return false;
  // With room for 2, the third copy is refused until FlushCopies empties the queue. The flag lets
  // the caller tell this from other failures.
  if (pending_copies_.size() >= room_for_pending) {
    journal.push_back("no room for " + to);
    lacked_room_ = true;
    return false;
  }
  // Only a file that nothing else reaches may go itself.
  const bool itself = one_file_system &&
                      !(source->attributes & kAttrReadOnly) &&
                      !foreign.count(from) && !held_open_.count(source->id);
  // The last journal line is still the "copy" line from above, so nothing may be added to the
  // journal between the two.
  if (itself) journal.back() = "move " + from + " -> " + to;
  // The node is queued by value: what happens to the source before the flush does not change what
  // is placed.
  pending_copies_.push_back({*source, from, to, itself});
  return true;
}

class VirtualHold : public UpdateHold {
 public:
  VirtualHold(VirtualPlatform* platform, std::string key)
      : platform_(platform), key_(std::move(key)) {}
  // Destroying the object is what releases the folder. It takes the mutex because HoldUpdate may
  // be trying for the same key on another thread.
  ~VirtualHold() override {
    std::lock_guard<std::mutex> lock(platform_->holds_mutex_);
    platform_->held_.erase(key_);
    platform_->journal.push_back("let go " + key_);
  }

 private:
  VirtualPlatform* platform_;
  std::string key_;
};

// On null, |held_elsewhere| tells a folder in use from one that cannot be held at all; only the
// latter fills |reason|.
std::unique_ptr<UpdateHold> VirtualPlatform::HoldUpdate(const std::string& path,
                                                        int64_t wait_ms,
                                                        bool* held_elsewhere,
                                                        std::string* reason) {
  *held_elsewhere = false;
  reason->clear();
  const std::string key = Key(path);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    {
      // The lock ends with this block, before the sleep. Kept any longer, it would stop the
      // holder's destructor from giving up the key this loop waits for.
      std::lock_guard<std::mutex> lock(holds_mutex_);
      Node* node = Find(path);
      if (!node || !node->folder || unholdable) {
        *reason = unholdable ? "No locks here" : "No such folder";
        return nullptr;
      }
      // Plays another process with the hold: the call gives up at once and does not use the wait.
      if (update_held_elsewhere) {
        journal.push_back("held elsewhere " + key);
        *held_elsewhere = true;
        return nullptr;
      }
      // Testing and taking are one step under the mutex, so of two threads only one gets the key.
      if (held_.insert(key).second) {
        journal.push_back("hold " + key);
        return std::make_unique<VirtualHold>(this, key);
      }
    }
    // Checked after the attempt, so a wait of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard<std::mutex> lock(holds_mutex_);
      journal.push_back("held elsewhere " + key);
      *held_elsewhere = true;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void VirtualPlatform::FlushCopies(std::vector<CopyOutcome>* outcomes) {
  journal.push_back("flush");
  outcomes->clear();
  for (PendingCopy& pending : pending_copies_) {
    // What this run placed is never replaced by another of its copies.
    if (unplaceable.count(pending.to) ||
        !placed_.insert(Key(pending.to)).second) {
      // One outcome is added for each queued copy in queue order, so a caller can match them by
      // position. A target listed in unplaceable never gets into placed_, so a later copy to it
      // may be queued again.
      outcomes->push_back(CopyOutcome::kFailed);
      continue;
    }
    // The time and attributes come along from the source, while the name is taken from the target
    // path.
    Node placed = pending.source;
    placed.name = BaseName(pending.to);
    // A file that goes itself keeps its id: until the caller deletes the
    // update's name, it has two.
    if (!pending.itself) placed.id = ++last_id_;
    nodes_[Key(pending.to)] = placed;
    outcomes->push_back(flush_unsure ? CopyOutcome::kInPlace
                                     : CopyOutcome::kDurable);
  }
  // Also makes room again for CopyFile, which counts the queue.
  pending_copies_.clear();
}

std::unique_ptr<Folder> VirtualPlatform::OpenFolder(const std::string& path,
                                                    bool /*update*/,
                                                    std::string* reason) {
  Node* node = Find(path);
  auto closed = unopenable.find(path);
  if (!node || !node->folder || closed != unopenable.end()) {
    // |reason| may be null, as OpenWorkingFolder passes it.
    if (reason) {
      *reason = closed != unopenable.end() ? closed->second : "No such folder";
    }
    return nullptr;
  }
  return std::make_unique<VirtualFolder>(this, path);
}

std::unique_ptr<Folder> VirtualPlatform::OpenWorkingFolder(
    const std::string& path, std::string* untrusted_link) {
  // Cleared first, so a null result with this left empty means the folder could not be opened, and
  // a filled one names the link.
  untrusted_link->clear();
  if (!untrusted_way.empty()) {
    *untrusted_link = untrusted_way;
    return nullptr;
  }
  return OpenFolder(path, false, nullptr);
}

bool VirtualPlatform::DeleteFile(const std::string& path) {
  Node* node = Find(path);
  if (!node || node->folder || (node->attributes & kAttrReadOnly) ||
      undeletable.count(path))
    return false;
  journal.push_back("delete " + path);
  // Only this name goes; a second name with the same id keeps its node and contents.
  nodes_.erase(Key(path));
  return true;
}

bool VirtualPlatform::SameNameIgnoringCase(const std::string& a,
                                           const std::string& b) {
  return Lower(a) == Lower(b);
}

bool VirtualPlatform::SameFolder(const std::string& a, const std::string& b) {
  Node* node = Find(a);
  // The folder has to exist: two equal paths to nothing are not the same folder.
  return node && node->folder && Key(a) == Key(b);
}

bool VirtualPlatform::ReadFile(const std::string& path, std::string* contents,
                               std::string* err) {
  Node* node = Find(path);
  if (!node || node->folder || unreadable.count(path)) {
    *err = kCannotOpenFile + path;
    return false;
  }
  *contents = node->contents;
  return true;
}

bool VirtualPlatform::ReadOwnFile(const std::string& path,
                                  std::string* contents, bool* own,
                                  std::string* err) {
  *own = foreign.count(path) == 0;
  contents->clear();
  // A file that is not the run's own is no error: the call succeeds with |own| false and no
  // contents, and the file is not read.
  return !*own || ReadFile(path, contents, err);
}

bool VirtualPlatform::ReplaceFile(const std::string& path,
                                  const std::vector<std::string>& text,
                                  std::string* err) {
  Node* node = Find(path);
  Node* parent = Find(ParentKey(Key(path)));
  if ((node && (node->folder || (node->attributes & kAttrReadOnly))) ||
      !parent || !parent->folder) {
    *err = kCannotCreateFile + path;
    return false;
  }
  // Comes before any change, so a failed write leaves the old file whole.
  if (log_writes_fail) {
    *err = kStreamWriteError;
    return false;
  }
  journal.push_back("save " + path);
  std::string contents;
  for (const std::string& piece : text) contents += piece;
  // Makes a new file with a new id, the time |now| and the default attributes. Other names of the
  // old file keep the old contents.
  AddFile(path, contents, now);
  return true;
}

bool VirtualPlatform::AppendFile(const std::string& path,
                                 const std::string& contents,
                                 std::string* err) {
  Node* node = Find(path);
  Node* parent = Find(ParentKey(Key(path)));
  // A missing file is first made empty, then appended to below. Unlike ReplaceFile, appending to a
  // file that exists keeps its id.
  if (!node && parent && parent->folder && !log_writes_fail) {
    AddFile(path, "", now);
    node = Find(path);
  }
  if (node && !node->folder && !(node->attributes & kAttrReadOnly) &&
      !log_writes_fail) {
    journal.push_back("append " + path);
    node->contents += contents;
    return true;
  }
  *err = log_writes_fail ? kStreamWriteError : kCannotCreateFile + path;
  return false;
}

std::unique_ptr<RegistryKey> VirtualPlatform::OpenMachineKey(
    const std::string& key, std::string* err) {
  // Counts attempts, those that fail included.
  ++registry_opens;
  if (!registry_error.empty()) {
    *err = registry_error;
    return nullptr;
  }
  // A missing key gives null and leaves |err| alone, which sets it apart from a registry that
  // cannot be read.
  if (!registry_.count(Lower(key))) return nullptr;
  return std::make_unique<VirtualKey>(this, Lower(key));
}

void VirtualPlatform::Echo(const std::string& line) {
  journal.push_back("echo " + line);
  echoed.push_back(line);
}

void VirtualPlatform::Notice(const std::string& caption,
                             const std::string& text) {
  // The journal gets the text only; the caption is kept in notices.
  journal.push_back("notice " + text);
  notices.emplace_back(caption, text);
}

void VirtualPlatform::WriteError(const std::string& text) {
  journal.push_back("error " + text);
  error_output += text;
}

void VirtualPlatform::OpenLogViewer(const std::string& log_path) {
  journal.push_back("viewer " + log_path);
  viewer_opened.push_back(log_path);
}

std::string VirtualPlatform::TextOf(const std::string& name) {
  std::string text = name;
  for (const auto& [exact, spelled] : spellings) {
    // The search goes on behind the inserted text, so a spelling that contains its own original,
    // such as "aa" for "a", does not loop for ever. Later pairs also see what earlier ones put in.
    for (size_t at = text.find(exact); at != std::string::npos;
         at = text.find(exact, at + spelled.size())) {
      text.replace(at, exact.size(), spelled);
    }
  }
  return text;
}

std::string VirtualPlatform::LowerCaseAfterFirst(const std::string& name) {
  // Windows-1251: ASCII, the Cyrillic letters in two rows of 32, and the
  // letters of 0x80..0xBF, each with its lower-case byte.
  static const unsigned char kUpper[] = {0x80, 0x81, 0x8A, 0x8C, 0x8D,
                                         0x8E, 0x8F, 0xA1, 0xA3, 0xA5,
                                         0xA8, 0xAA, 0xAF, 0xB2, 0xBD};
  // Paired with kUpper by position, so both tables need the same length and order.
  static const unsigned char kLower[] = {0x90, 0x83, 0x9A, 0x9C, 0x9D,
                                         0x9E, 0x9F, 0xA2, 0xBC, 0xB4,
                                         0xB8, 0xBA, 0xBF, 0xB3, 0xBE};
  std::string out = name;
  // Starts at 1 to leave the first byte as it is; an empty name passes through.
  for (size_t i = 1; i < out.size(); ++i) {
    // Unsigned, or bytes from 0x80 up could be negative and miss the ranges below.
    unsigned char c = static_cast<unsigned char>(out[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDF)) {
      // In both ranges the small letter lies 0x20 higher: 0x41 becomes 0x61 and 0xC0 becomes 0xE0.
      // A byte in neither range nor the table stays unchanged.
      c = static_cast<unsigned char>(c + 0x20);
    } else {
      for (size_t k = 0; k < sizeof kUpper; ++k) {
        if (kUpper[k] == c) {
          c = kLower[k];
          break;
        }
      }
    }
    out[i] = static_cast<char>(c);
  }
  return out;
}

}  // namespace korvane
