#ifndef KORVANE_RUN_LOG_H_
#define KORVANE_RUN_LOG_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

class Platform;

/// The record of one run: entries only ever appended, kept in memory and
/// written to korvane.log at the end of the run, after the earlier runs.
class RunLog {
 public:
  /// |caption| heads the notices.
  RunLog(Platform* platform, std::string caption);

  void Add(const std::string& line);
  /// Adds the line, then writes it to standard output.
  void AddAndEcho(const std::string& line);
  /// Adds the line, then shows it in a notice and waits until it is closed;
  /// where nobody can answer a notice, writes it to standard error instead.
  void AddAndNotify(const std::string& line);

  /// Carries over the earlier log at |path| when a file is there: its lines,
  /// then two empty entries. A zero byte is kept as a byte of its line, and
  /// the lines after it are lines like the others. False with "Cannot open
  /// file <path>" when the file is there but cannot be read.
  bool LoadPrevious(const std::string& path, std::string* err);

  /// Replaces |path| with every entry, each followed by the line end. What
  /// was appended to |path| since LoadPrevious read it (the blocks of runs
  /// that found the update held by this one) is kept after them.
  bool Save(const std::string& path, std::string* err);

  /// Appends this run's own entries to |path| after two empty lines, for a
  /// run whose earlier log could not be read.
  bool AppendOwnEntries(const std::string& path, std::string* err);

  /// This run's own entries, each followed by the line end.
  std::string OwnText() const;

  /// Every entry, in order.
  std::vector<std::string> entries() const;

 private:
  /// Appends an entry and its line end; any line end inside it is noted.
  void AppendLine(const char* data, size_t size);
  std::string TextFrom(size_t offset) const;

  Platform* platform_;
  std::string caption_;
  const std::string line_end_;
  /// Every entry followed by the line end, as korvane.log will hold them,
  /// in blocks that are filled and never moved: the text is held once.
  std::vector<std::string> blocks_;
  size_t size_ = 0;
  /// Offsets of line ends that stand inside an entry.
  std::vector<size_t> inner_line_ends_;
  /// Where this run's own entries begin.
  size_t own_start_ = 0;
  /// The size of the earlier log as LoadPrevious read it.
  uint64_t loaded_size_ = 0;
};

}  // namespace korvane

#endif  // KORVANE_RUN_LOG_H_
