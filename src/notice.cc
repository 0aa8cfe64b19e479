/*
 * Picks one of two outlets for a message, asking the platform first because its notice call waits
 * for an answer.
 */
#include "notice.h"

#include "platform.h"

namespace korvane {

void ShowNotice(Platform* platform, const std::string& caption,
                const std::string& text) {
  if (platform->CanAnswerNotice()) {
    platform->Notice(caption, text);
    return;
  }
  const std::string& line_end = platform->conventions().line_end;
  platform->WriteError(caption + line_end + text + line_end);
}

}  // namespace korvane
