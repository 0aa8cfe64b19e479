#include "run_log.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "notice.h"
#include "platform.h"
#include "text_lines.h"

namespace korvane {

namespace {

// Entries are gathered in blocks of this size.
constexpr size_t kBlockSize = 1 << 20;

// Whether |text| is already what a load and a save with |line_end| would
// make of it: every line ended by |line_end| and nothing else.
bool AlreadyInLines(const std::string& text, const std::string& line_end) {
  if (text.empty()) return true;
  if (text.size() < line_end.size() ||
      text.compare(text.size() - line_end.size(), std::string::npos,
                   line_end) != 0)
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n') continue;
    if (text.compare(i, line_end.size(), line_end) != 0) return false;
    i += line_end.size() - 1;
  }
  return true;
}

}  // namespace

RunLog::RunLog(Platform* platform, std::string caption)
    : platform_(platform),
      caption_(std::move(caption)),
      line_end_(platform->conventions().line_end) {}

void RunLog::AppendLine(const char* data, size_t size) {
  std::string_view line(data, size);
  for (size_t at = line.find(line_end_); at != std::string_view::npos;
       at = line.find(line_end_, at + 1))
    inner_line_ends_.push_back(size_ + at);
  size_t needed = size + line_end_.size();
  if (blocks_.empty() ||
      blocks_.back().size() + needed > blocks_.back().capacity()) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(kBlockSize, needed));
  }
  blocks_.back().append(data, size);
  blocks_.back() += line_end_;
  size_ += needed;
}

void RunLog::Add(const std::string& line) {
  AppendLine(line.data(), line.size());
}

void RunLog::AddAndEcho(const std::string& line) {
  Add(line);
  platform_->Echo(line);
}

void RunLog::AddAndNotify(const std::string& line) {
  Add(line);
  ShowNotice(platform_, caption_, line);
}

bool RunLog::LoadPrevious(const std::string& path, std::string* err) {
  FindData found;
  if (!platform_->FindExact(path, &found) ||
      (found.attributes & kAttrDirectory))
    return true;
  std::string text;
  bool own = true;
  if (!platform_->ReadOwnFile(path, &text, &own, err)) return false;
  // A link named korvane.log leads to a file that is not this log; the new
  // log takes the link's place.
  if (!own) return true;
  loaded_size_ = text.size();
  if (AlreadyInLines(text, line_end_)) {
    // The usual case: the earlier log is kept as it was read, not copied.
    size_ = text.size();
    blocks_.push_back(std::move(text));
  } else {
    // A zero byte would end the text, but the bytes after it are kept: the
    // whole file is cut into lines, each ended like every other line.
    ForEachLineThroughZeroBytes(
        text, [&](const char* data, size_t size) { AppendLine(data, size); });
  }
  Add("");
  Add("");
  own_start_ = size_;
  return true;
}

std::string RunLog::TextFrom(size_t offset) const {
  std::string text;
  text.reserve(size_ - offset);
  size_t at = 0;
  for (const std::string& block : blocks_) {
    if (at + block.size() > offset)
      text.append(block, offset > at ? offset - at : 0, std::string::npos);
    at += block.size();
  }
  return text;
}

std::vector<std::string> RunLog::entries() const {
  std::string text = TextFrom(0);
  std::vector<std::string> entries;
  size_t start = 0;
  size_t inner = 0;
  for (size_t at = text.find(line_end_); at != std::string::npos;
       at = text.find(line_end_, at + line_end_.size())) {
    while (inner < inner_line_ends_.size() && inner_line_ends_[inner] < at)
      ++inner;
    if (inner < inner_line_ends_.size() && inner_line_ends_[inner] == at)
      continue;
    entries.push_back(text.substr(start, at - start));
    start = at + line_end_.size();
  }
  return entries;
}

std::string RunLog::OwnText() const { return TextFrom(own_start_); }

bool RunLog::Save(const std::string& path, std::string* err) {
  FindData found;
  std::string now;
  bool own = false;
  std::string read_err;
  if (platform_->FindExact(path, &found) &&
      !(found.attributes & kAttrDirectory) && found.size > loaded_size_ &&
      platform_->ReadOwnFile(path, &now, &own, &read_err) && own &&
      now.size() > loaded_size_) {
    blocks_.push_back(now.substr(loaded_size_));
    const bool saved = platform_->ReplaceFile(path, blocks_, err);
    blocks_.pop_back();
    return saved;
  }
  return platform_->ReplaceFile(path, blocks_, err);
}

bool RunLog::AppendOwnEntries(const std::string& path, std::string* err) {
  return platform_->AppendFile(path, line_end_ + line_end_ + OwnText(), err);
}

}  // namespace korvane
