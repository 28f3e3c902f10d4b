// SPDX-License-Identifier: MIT
// Header lists: lookup by name, folding and unfolding, and header parameters.
#include "mail/IdHeaderList.h"

#include <climits>
#include <cstdint>
#include <vector>

#include "base/SysUtils.h"

namespace {

constexpr char16_t DQ = u'"';

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
// An entry that starts with a space or tab continues the header line above it; an empty entry
// never does.
bool IsContinuation(const std::u16string& line) { return !line.empty() && IsBlank(line[0]); }

// The specials of each quoting type end an unquoted parameter value in ParseHeader and force
// quotes in QuoteParamValue; QuotePlain has none, so there only control characters, blanks and DEL
// force quotes.
std::u16string_view SpecialsOf(TIdHeaderQuotingType quoteType) {
  switch (quoteType) {
    case QuotePlain:
      return u"";
    case QuoteRFC822:
      return u"()<>@,;:\\\"./";
    case QuoteMIME:
      return u"()<>@,;:\\\"/[]?=";
    case QuoteHTTP:
      return u"()<>@,;:\\\"/[]?={} \t";
  }
  return u"";
}

struct HeaderParam {
  std::u16string name;
  std::u16string value;
  // Whether the value came in double quotes; QuoteParamValue keeps such a value quoted even when
  // none of its characters need it.
  bool quoted = false;
};

// A header value split into its item and its "; name=value" parameters.
struct ParsedHeader {
  std::u16string item;
  std::vector<HeaderParam> params;
};

// Splits at the first ";": for "text/plain; charset=\"utf-8\"; format=flowed" the item is
// "text/plain" and the params are charset (utf-8, quoted) and format (flowed).
ParsedHeader ParseHeader(std::u16string_view value, TIdHeaderQuotingType quoteType) {
  ParsedHeader r;
  const size_t semi = value.find(u';');
  r.item = Trim(value.substr(0, semi));
  if (semi == std::u16string_view::npos) return r;
  const std::u16string_view specials = SpecialsOf(quoteType);
  const size_t n = value.size();
  size_t p = semi + 1;
  while (p < n) {
    while (p < n && (value[p] <= 32 || value[p] == u';')) ++p;
    if (p >= n) break;
    const size_t nameStart = p;
    while (p < n && value[p] != u'=' && value[p] != u';') ++p;
    HeaderParam param;
    param.name = Trim(value.substr(nameStart, p - nameStart));
    if (p < n && value[p] == u'=') {
      ++p;
      while (p < n && IsBlank(value[p])) ++p;
      if (p < n && value[p] == DQ) {
        param.quoted = true;
        ++p;
        while (p < n && value[p] != DQ) {
          // A backslash takes the next character literally; a backslash that ends the text is kept
          // itself. A quote that is never closed runs to the end of the text.
          if (value[p] == u'\\' && p + 1 < n) ++p;
          param.value += value[p++];
        }
        if (p < n) ++p;  // closing quote
      } else {
        const size_t start = p;
        // An unquoted value stops at a control character, DEL, ";" or a special of the type; inner
        // spaces stay and trailing ones are cut, so with QuoteMIME "a=b" gives "a".
        while (p < n && value[p] >= 32 && value[p] != 127 && value[p] != u';' &&
               specials.find(value[p]) == std::u16string_view::npos)
          ++p;
        param.value = TrimRight(value.substr(start, p - start));
      }
      // Anything after the value up to the next ";" is not part of it.
      while (p < n && value[p] != u';') ++p;
    }
    // Nameless parameters such as "; =x" are dropped.
    if (!param.name.empty()) r.params.push_back(std::move(param));
  }
  return r;
}

// Backslash-escapes quotes and backslashes (and CR for RFC822 and MIME) and quotes the value when
// anything needed escaping or forces quotes: with QuoteMIME, a"b becomes "a\"b" in quotes, while
// utf-8 stays bare.
std::u16string QuoteParamValue(std::u16string_view value, bool wasQuoted,
                               TIdHeaderQuotingType quoteType) {
  const std::u16string_view specials = SpecialsOf(quoteType);
  const bool escapeCR = quoteType == QuoteRFC822 || quoteType == QuoteMIME;
  bool quote = wasQuoted;
  std::u16string out;
  out.reserve(value.size() + 2);
  for (char16_t c : value) {
    if (c == DQ || c == u'\\' || (escapeCR && c == u'\r')) {
      out += u'\\';
      quote = true;
    } else if (c <= 32 || c == 127 || specials.find(c) != std::u16string_view::npos) {
      quote = true;
    }
    out += c;
  }
  return quote ? u"\"" + out + u"\"" : out;
}

// With no item the result is empty, parameters included; otherwise each parameter follows as ";
// name=value" in stored order.
std::u16string BuildHeader(const ParsedHeader& h, TIdHeaderQuotingType quoteType) {
  if (h.item.empty()) return {};
  std::u16string r = h.item;
  for (const auto& p : h.params)
    r += u"; " + p.name + u"=" + QuoteParamValue(p.value, p.quoted, quoteType);
  return r;
}

}  // namespace

std::u16string ExtractHeaderItem(std::u16string_view value) {
  return Trim(value.substr(0, value.find(u';')));
}

std::u16string ExtractHeaderSubItem(std::u16string_view value, std::u16string_view subItem,
                                    TIdHeaderQuotingType quoteType) {
  // Names match ignoring case, and the first of duplicate parameters wins.
  for (const auto& p : ParseHeader(value, quoteType).params)
    if (SameText(p.name, subItem)) return p.value;
  return {};
}

std::u16string ReplaceHeaderSubItem(std::u16string_view value, std::u16string_view subItem,
                                    std::u16string_view newValue, TIdHeaderQuotingType quoteType,
                                    std::u16string& oldValue) {
  oldValue.clear();
  ParsedHeader h = ParseHeader(value, quoteType);
  size_t i = 0;
  while (i < h.params.size() && !SameText(h.params[i].name, subItem)) ++i;
  const bool found = i < h.params.size();
  if (found) oldValue = h.params[i].value;
  // Only the first parameter with that name is changed. Any result other than the unchanged text
  // below is rebuilt by BuildHeader, which normalizes separators and quoting.
  if (!Trim(newValue).empty()) {
    // A replaced value keeps the original quoted flag; an appended one is quoted only if its
    // characters need it.
    if (found)
      h.params[i].value = std::u16string(newValue);
    else
      h.params.push_back({std::u16string(subItem), std::u16string(newValue), false});
  } else {
    // Removing an absent parameter returns the text as given, spacing and quoting intact.
    if (!found) return std::u16string(value);
    h.params.erase(h.params.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return BuildHeader(h, quoteType);
}

std::u16string ReplaceHeaderSubItem(std::u16string_view value, std::u16string_view subItem,
                                    std::u16string_view newValue, TIdHeaderQuotingType quoteType) {
  std::u16string old;
  return ReplaceHeaderSubItem(value, subItem, newValue, quoteType, old);
}

std::u16string WrapText(std::u16string_view text, std::u16string_view breakStr,
                        std::u16string_view breakChars, int maxCol) {
  // 1-based positions, as the column arithmetic reads most naturally that way.
  const int64_t n = static_cast<int64_t>(text.size());
  auto at = [&text](int64_t p) { return text[static_cast<size_t>(p - 1)]; };
  auto slice = [&text](int64_t from, int64_t to) {  // text[from..to], inclusive
    if (to < from) return std::u16string_view();
    return text.substr(static_cast<size_t>(from - 1), static_cast<size_t>(to - from + 1));
  };
  auto isBreakChar = [&breakChars](char16_t c) {
    return breakChars.find(c) != std::u16string_view::npos;
  };

  // col is the current column, lineStart the first position of the pending line, breakPos the last
  // break position seen (0 when none).
  int64_t col = 1, pos = 1, lineStart = 1, breakPos = 0;
  bool inQuote = false, existing = false;
  std::u16string out;
  out.reserve(text.size() + text.size() / 32 + 8);
  while (pos <= n) {
    const char16_t c = at(pos);
    if (c == u'\r') {
      if (!inQuote) {
        // Outside quotes a CR LF followed by a space is a fold already present: pos moves onto the
        // space, which becomes the break point, and the line is ended below without adding
        // breakStr.
        existing = pos + 2 <= n && at(pos + 1) == u'\n' && at(pos + 2) == u' ';
        if (existing) {
          pos += 2;
          breakPos = pos;
        }
      }
    } else if (isBreakChar(c)) {
      if (!inQuote) breakPos = pos;
    } else if (c == DQ) {
      inQuote = !inQuote;
    }
    ++pos;
    ++col;
    // No break is made inside quotes, so a quoted string longer than maxCol stays on one line.
    if (inQuote) continue;
    // breakPos > lineStart keeps a line from being cut at its own start; until a break character
    // appears past lineStart the line grows beyond maxCol.
    if (existing || (col > maxCol && breakPos > lineStart)) {
      col = pos - breakPos;
      // The emitted line ends with the break character. With maxCol 5, breakChars " " and breakStr
      // CR LF space, "ab cd ef" breaks on "d" at column 6 into "ab ", breakStr, "cd ef".
      out += slice(lineStart, breakPos);
      if (c != DQ) {
        // This run only decides whether breakStr is worth adding (at least two characters left
        // after it); the skipped characters are not scanned for breaks but still go out with the
        // next line.
        while (pos <= n) {
          const char16_t d = at(pos);
          if (!(isBreakChar(d) || d == u'\r' || d == u'\n')) break;
          ++pos;
        }
        if (!existing && pos < n) out += breakStr;
      }
      ++breakPos;
      lineStart = breakPos;
      existing = false;
    }
  }
  out += slice(lineStart, n);
  return out;
}

// HTTP lists get INT_MAX, so WrapText never breaks at a column there; only folds already in the
// value end a line.
TIdHeaderList::TIdHeaderList(TIdHeaderQuotingType quoteType)
    : FoldLength(quoteType == QuoteHTTP ? INT_MAX : 78), QuoteType(quoteType) {}

TIdHeaderList::~TIdHeaderList() = default;

std::u16string TIdHeaderList::GetName(int index) const {
  const std::u16string& line = Get(index);
  const size_t colon = line.find(u':');
  if (colon == std::u16string::npos) return {};
  return TrimRight(std::u16string_view(line).substr(0, colon));
}

int TIdHeaderList::IndexOfName(std::u16string_view name) const {
  for (int i = 0; i < Count(); ++i)
    if (Get(i).find(u':') != std::u16string::npos && SameText(GetName(i), name)) return i;
  return -1;
}

std::u16string TIdHeaderList::GetValue(std::u16string_view name) const {
  int i = IndexOfName(name);
  if (i < 0) return {};
  const std::u16string& line = Get(i);
  // The value starts after the first colon, so colons inside it stay; unfolding turns "Subject:
  // Hello" plus " world" into "Hello world".
  std::u16string value = TrimLeft(std::u16string_view(line).substr(line.find(u':') + 1));
  if (UnfoldLines) {
    for (++i; i < Count() && IsContinuation(Get(i)); ++i) value = Trim(value) + u" " + Trim(Get(i));
  }
  return Trim(value);
}

void TIdHeaderList::SetValue(std::u16string_view name, std::u16string_view value) {
  int i = IndexOfName(name);
  // The old continuation entries go first, so the new folded pieces replace them rather than sit
  // before them.
  auto deleteContinuations = [this](int index) {
    while (index + 1 < Count() && IsContinuation(Get(index + 1))) Delete(index + 1);
  };
  if (!value.empty()) {
    // An absent header gets an empty entry at the end, filled in place below.
    if (i < 0) i = Add(u"");
    deleteContinuations(i);
    const std::u16string line = std::u16string(name) + NameValueSeparator + std::u16string(value);
    TStrings pieces;
    if (FoldLines)
      FoldLineToList(line, pieces);
    else
      pieces.Add(line);
    if (pieces.Count() == 0) pieces.Add(line);
    // The first piece overwrites the header's entry, keeping its position; the others are inserted
    // right after it.
    Put(i, pieces[0]);
    for (int k = 1; k < pieces.Count(); ++k) Insert(i + k, pieces[k]);
  } else if (i >= 0) {
    deleteContinuations(i);
    Delete(i);
  }
}

std::u16string TIdHeaderList::GetParam(std::u16string_view name, std::u16string_view param) const {
  const TIdHeaderQuotingType qt =
      SameText(name, u"Content-Type") || SameText(name, u"Content-Disposition") ? QuoteMIME
                                                                                : QuoteType;
  return ExtractHeaderSubItem(GetValue(name), param, qt);
}

void TIdHeaderList::SetParam(std::u16string_view name, std::u16string_view param,
                             std::u16string_view value) {
  const TIdHeaderQuotingType qt =
      SameText(name, u"Content-Type") || SameText(name, u"Content-Disposition") ? QuoteMIME
                                                                                : QuoteType;
  // The whole value is read, changed and written back; a header with no item comes back empty,
  // which SetValue treats as removal, so setting a parameter on an absent header adds nothing.
  SetValue(name, ReplaceHeaderSubItem(GetValue(name), param, value, qt));
}

void TIdHeaderList::FoldLineToList(std::u16string_view line, TStrings& list) const {
  // Lines break after a tab, space or comma, with CR LF space as the fold.
  const std::u16string wrapped = WrapText(line, u"\r\n ", u"\t ,", FoldLength);
  // Every line break ends an entry. A break that the value itself carries without a following
  // blank (a CR LF typed into a subject, a lone CR or LF) must not start a header line of its
  // own on the wire, so such a piece is turned into a continuation line and an empty piece is
  // dropped: the header block cannot be ended or extended from inside a value.
  const size_t n = wrapped.size();
  size_t p = 0;
  bool first = true;
  while (p <= n) {
    size_t e = p;
    while (e < n && wrapped[e] != u'\r' && wrapped[e] != u'\n') ++e;
    std::u16string piece = TrimRight(std::u16string_view(wrapped).substr(p, e - p));
    // The first piece is kept even when empty, so SetValue can always use pieces[0].
    if (first) {
      list.Add(piece);
      first = false;
    } else if (!piece.empty()) {
      if (!IsBlank(piece[0])) piece.insert(piece.begin(), u' ');
      list.Add(piece);
    }
    if (e >= n) break;
    p = e + 1;
    // CR LF counts as one break, as does a lone CR or LF.
    if (wrapped[e] == u'\r' && p < n && wrapped[p] == u'\n') ++p;
    // A break at the very end leaves no empty trailing piece.
    if (p == n) break;
  }
}
