#ifndef KORVANE_NOTICE_H_
#define KORVANE_NOTICE_H_

#include <string>

namespace korvane {

class Platform;

/// Shows |text| in a notice captioned |caption| and waits until it is
/// closed, where someone can answer it. Elsewhere the caption and the text
/// go to standard error, each on a line of its own, and the run goes on at
/// once: a notice that nobody can see would hold the run forever.
void ShowNotice(Platform* platform, const std::string& caption,
                const std::string& text);

}  // namespace korvane

#endif  // KORVANE_NOTICE_H_
