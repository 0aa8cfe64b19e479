#include "run_log.h"

#include <utility>

#include "platform.h"
#include "text_lines.h"

namespace korvane {

namespace {

// Whether |text| is already what the text-load rule and a save with
// |line_end| would make of it: every line ended by |line_end| and nothing
// else, no zero byte.
bool AlreadyInLines(const std::string& text, const std::string& line_end) {
  if (text.empty()) return true;
  if (text.size() < line_end.size() ||
      text.compare(text.size() - line_end.size(), std::string::npos,
                   line_end) != 0)
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') return false;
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
  starts_.push_back(text_.size());
  text_.append(data, size);
  text_ += line_end_;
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
  platform_->Notice(caption_, line);
}

bool RunLog::LoadPrevious(const std::string& path, std::string* err) {
  FindData found;
  if (!platform_->FindExact(path, &found) ||
      (found.attributes & kAttrDirectory))
    return true;
  std::string text;
  if (!platform_->ReadFile(path, &text, err)) return false;
  if (AlreadyInLines(text, line_end_)) {
    // The usual case: the earlier log is kept as it is, without a copy.
    ForEachLine(text, [&](const char* data, size_t) {
      starts_.push_back(static_cast<size_t>(data - text.data()));
    });
    text_ = std::move(text);
  } else {
    text_.reserve(text.size() + line_end_.size());
    size_t end = ForEachLine(
        text, [&](const char* data, size_t size) { AppendLine(data, size); });
    if (end < text.size()) {
      // Whatever follows a zero byte is no text to read, but it is kept.
      bool line_ended =
          end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n');
      if (starts_.empty() || line_ended) {
        starts_.push_back(text_.size());
      } else {
        text_.resize(text_.size() - line_end_.size());
      }
      text_.append(text, end, std::string::npos);
      text_ += line_end_;
    }
  }
  Add("");
  Add("");
  own_start_ = text_.size();
  return true;
}

std::vector<std::string> RunLog::entries() const {
  std::vector<std::string> entries;
  for (size_t i = 0; i < starts_.size(); ++i) {
    size_t end = (i + 1 < starts_.size() ? starts_[i + 1] : text_.size()) -
                 line_end_.size();
    entries.push_back(text_.substr(starts_[i], end - starts_[i]));
  }
  return entries;
}

std::string RunLog::OwnText() const { return text_.substr(own_start_); }

bool RunLog::Save(const std::string& path, std::string* err) {
  return platform_->ReplaceFile(path, text_, err);
}

bool RunLog::AppendOwnEntries(const std::string& path, std::string* err) {
  return platform_->AppendFile(path, line_end_ + line_end_ + OwnText(), err);
}

}  // namespace korvane
