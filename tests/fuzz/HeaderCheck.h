// SPDX-License-Identifier: MIT
// Checks on header values made of encoded words, shared by the address and message targets.
#pragma once

#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "mail/IdCoderHeader.h"

// Undoes header folding: a CR LF followed by a blank is removed, the blank stays.
inline std::u16string Unfold(std::u16string_view v) {
  std::u16string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == u'\r' && i + 2 < v.size() && v[i + 1] == u'\n' &&
        (v[i + 2] == u' ' || v[i + 2] == u'\t')) {
      ++i;
      continue;
    }
    out += v[i];
  }
  return out;
}

// Every UTF-8 encoded word of value is at most 75 characters, and what lies outside them is
// printable ASCII or blanks, without any of specials and without a line break that is not a fold.
inline void CheckEncodedValue(std::u16string_view value, std::u16string_view specials) {
  auto isBlank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  // [w, end) is an encoded word when it reads as "=?UTF-8?B?data?=" (or Q) with data free of
  // blanks and "?" that a reader decodes; an "=?" that starts none is plain text.
  auto wordEnd = [&](size_t w) -> size_t {
    const std::u16string_view rest = value.substr(w);
    if (!rest.starts_with(u"=?UTF-8?B?") && !rest.starts_with(u"=?UTF-8?Q?")) return 0;
    for (size_t i = 10; i < rest.size(); ++i) {
      if (rest[i] == u'?') {
        if (i + 1 >= rest.size() || rest[i + 1] != u'=') return 0;
        // Plain text may look like this too ("=?UTF-8?B?x\\?="); a word is what a reader
        // decodes.
        const std::u16string_view word = rest.substr(0, i + 2);
        return DecodeHeader(word) != word ? w + i + 2 : 0;
      }
      if (isBlank(rest[i])) return 0;
    }
    return 0;
  };
  std::u16string outside;
  size_t p = 0;
  while (p < value.size()) {
    size_t w = value.find(u"=?", p);
    size_t end = 0;
    while (w != std::u16string_view::npos && (end = wordEnd(w)) == 0) w = value.find(u"=?", w + 1);
    outside += value.substr(p, w == std::u16string_view::npos ? std::u16string_view::npos : w - p);
    if (w == std::u16string_view::npos) break;
    if (end - w > 75) Dump("value", value);
    FUZZ_CHECK(end - w <= 75);
    outside += u'\x01';  // stands for the word in the checks below
    p = end;
  }
  for (size_t i = 0; i < outside.size(); ++i) {
    const char16_t c = outside[i];
    if (c == 1) continue;
    if (c == u'\r') {
      FUZZ_CHECK(i + 2 < outside.size() && outside[i + 1] == u'\n' &&
                 (outside[i + 2] == u' ' || outside[i + 2] == u'\t'));
      continue;
    }
    if (c == u'\n') {
      FUZZ_CHECK(i > 0 && outside[i - 1] == u'\r');
      continue;
    }
    FUZZ_CHECK(c == u'\t' || (c >= 32 && c <= 126));
    FUZZ_CHECK(specials.find(c) == std::u16string_view::npos);
  }
}
