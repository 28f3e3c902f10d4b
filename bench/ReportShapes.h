// SPDX-License-Identifier: MIT
// The report the editor's users write most: Japanese prose with ASCII paths, logs and stack
// traces between. Of every three lines two are Japanese (a line number, 5 to 29 characters of
// three UTF-8 bytes each, up to three dots) and one is an ASCII trace line; CR LF ends. The
// same shape as the end-to-end benchmark's "mixed" reports, so that a stage's figure here and
// the whole program's there are about the same text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

// Report text of lines as above while their UTF-8 form (CR LF included) fits in `bytes`.
inline std::u16string MixedReportText(int64_t bytes) {
  const std::u16string jp = u"エディタの保存中に例外が発生しました。再現手順を以下に記します";
  std::u16string text;
  text.reserve(static_cast<size_t>(bytes / 2));
  int64_t used = 0;
  char number[64];
  for (int i = 0;; ++i) {
    std::u16string line;
    int64_t lineBytes = 0;
    if (i % 3 == 2) {
      const int n =
          std::snprintf(number, sizeof number, "%07d RoZivedu3 trace: at Editor.Save (line %d) ", i,
                        i * 7 % 1000);
      line.assign(number, number + n);
      line.append(u"abcdefghij", static_cast<size_t>(i % 11));
      lineBytes = static_cast<int64_t>(line.size());
    } else {
      const int n = std::snprintf(number, sizeof number, "%07d ", i);
      line.assign(number, number + n);
      const size_t k = 5 + static_cast<size_t>(i % 25);
      line.append(jp, 0, k);
      line.push_back(u' ');
      line.append(static_cast<size_t>(i % 4), u'.');
      lineBytes = static_cast<int64_t>(line.size() + 2 * k);  // each Japanese character: 3 bytes
    }
    if (used + lineBytes + 2 > bytes) break;
    text += line;
    text += u"\r\n";
    used += lineBytes + 2;
  }
  return text;
}

}  // namespace bench
