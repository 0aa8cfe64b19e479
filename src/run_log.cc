#include "run_log.h"

#include <utility>

#include "platform.h"
#include "text_lines.h"

namespace korvane {

RunLog::RunLog(Platform* platform, std::string caption)
    : platform_(platform), caption_(std::move(caption)) {}

void RunLog::Add(const std::string& line) { entries_.push_back(line); }

void RunLog::AddAndEcho(const std::string& line) {
  Add(line);
  platform_->Echo(entries_.back());
}

void RunLog::AddAndNotify(const std::string& line) {
  Add(line);
  platform_->Notice(caption_, entries_.back());
}

bool RunLog::LoadPrevious(const std::string& path, std::string* err) {
  FindData found;
  if (!platform_->FindExact(path, &found) ||
      (found.attributes & kAttrDirectory))
    return true;
  std::string text;
  if (!platform_->ReadFile(path, &text, err)) return false;
  entries_ = SplitLines(text);
  size_t zero = text.find('\0');
  if (zero != std::string::npos) {
    // Whatever follows a zero byte is no text to read, but it is kept.
    bool line_ended =
        zero > 0 && (text[zero - 1] == '\r' || text[zero - 1] == '\n');
    if (entries_.empty() || line_ended) entries_.emplace_back();
    entries_.back().append(text, zero, std::string::npos);
  }
  entries_.emplace_back();
  entries_.emplace_back();
  first_own_entry_ = entries_.size();
  return true;
}

std::string RunLog::Text(size_t first) const {
  const std::string& end = platform_->conventions().line_end;
  size_t size = 0;
  for (size_t i = first; i < entries_.size(); ++i)
    size += entries_[i].size() + end.size();
  std::string text;
  text.reserve(size);
  for (size_t i = first; i < entries_.size(); ++i) {
    text += entries_[i];
    text += end;
  }
  return text;
}

std::string RunLog::OwnText() const { return Text(first_own_entry_); }

bool RunLog::Save(const std::string& path, std::string* err) {
  return platform_->ReplaceFile(path, Text(0), err);
}

bool RunLog::AppendOwnEntries(const std::string& path, std::string* err) {
  const std::string& end = platform_->conventions().line_end;
  return platform_->AppendFile(path, end + end + OwnText(), err);
}

}  // namespace korvane
