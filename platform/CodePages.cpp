// SPDX-License-Identifier: MIT
// Code pages over iconv. Windows page numbers are mapped to iconv's charset names; iconv
// descriptors are cached per thread because a descriptor carries conversion state and must not
// be shared between threads.
#include "platform/CodePages.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "base/SysUtils.h"

namespace {

constexpr uint32_t kUtf8 = 65001;

struct PageEntry {
  uint32_t page;
  const char* iconvName;
  int maxCharSize;
};

// Pages this system knows by number. Names are iconv's; the size is the longest byte sequence
// one character can take in the page.
constexpr PageEntry kPages[] = {
    {437, "IBM437", 1},        {850, "IBM850", 1},        {852, "IBM852", 1},
    {866, "IBM866", 1},        {874, "CP874", 1},         {932, "CP932", 2},
    {936, "GBK", 2},           {949, "CP949", 2},         {950, "BIG5", 2},
    {1200, "UTF-16LE", 4},     {1201, "UTF-16BE", 4},     {1250, "CP1250", 1},
    {1251, "CP1251", 1},       {1252, "CP1252", 1},       {1253, "CP1253", 1},
    {1254, "CP1254", 1},       {1255, "CP1255", 1},       {1256, "CP1256", 1},
    {1257, "CP1257", 1},       {1258, "CP1258", 1},       {10000, "MACINTOSH", 1},
    {12000, "UTF-32LE", 4},    {12001, "UTF-32BE", 4},    {20127, "ASCII", 1},
    {20866, "KOI8-R", 1},      {20932, "EUC-JP", 3},      {21866, "KOI8-U", 1},
    {28591, "ISO-8859-1", 1},  {28592, "ISO-8859-2", 1},  {28593, "ISO-8859-3", 1},
    {28594, "ISO-8859-4", 1},  {28595, "ISO-8859-5", 1},  {28596, "ISO-8859-6", 1},
    {28597, "ISO-8859-7", 1},  {28598, "ISO-8859-8", 1},  {28599, "ISO-8859-9", 1},
    {28603, "ISO-8859-13", 1}, {28605, "ISO-8859-15", 1}, {50220, "ISO-2022-JP", 5},
    {50221, "ISO-2022-JP", 5}, {50222, "ISO-2022-JP", 5}, {50225, "ISO-2022-KR", 5},
    {51932, "EUC-JP", 3},      {51936, "EUC-CN", 2},      {51949, "EUC-KR", 2},
    {54936, "GB18030", 4},     {65000, "UTF-7", 5},       {65001, "UTF-8", 4},
};

const PageEntry* FindPage(uint32_t page) {
  for (const auto& e : kPages)
    if (e.page == page) return &e;
  return nullptr;
}

// Upper case without '-' and '_', so "utf8", "UTF-8" and "Utf_8" compare equal.
std::string NormalizeCharset(const char* name) {
  std::string r;
  for (const char* p = name; *p; ++p) {
    char c = *p;
    if (c == '-' || c == '_') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    r.push_back(c);
  }
  return r;
}

uint32_t PageOfCharset(const char* codeset) {
  const std::string n = NormalizeCharset(codeset);
  // Locale charset names that differ from the names in the page table.
  static const std::pair<const char*, uint32_t> kAliases[] = {
      {"ANSIX3.41968", kUtf8},  // the C/POSIX locale
      {"SHIFTJIS", 932},       {"SJIS", 932},        {"WINDOWS31J", 932}, {"GB2312", 936},
      {"EUCTW", 950},          {"BIG5HKSCS", 950},   {"EUCJP", 51932},    {"EUCKR", 51949},
      {"ISO88591", 28591},     {"ISO885915", 28605}, {"KOI8R", 20866},    {"KOI8U", 21866},
  };
  for (const auto& [alias, page] : kAliases)
    if (n == alias) return page;
  for (const auto& e : kPages)
    if (NormalizeCharset(e.iconvName) == n) return e.page;
  return kUtf8;
}

uint32_t ComputeACP() {
  // A locale object of our own, so that the process-wide locale (number formatting and the
  // like) is left as it is.
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return kUtf8;  // unusable settings: the C locale
  const uint32_t page = PageOfCharset(nl_langinfo_l(CODESET, loc));
  freelocale(loc);
  return page;
}

uint32_t Resolve(uint32_t page) { return (page == 0 || page == 3) ? GetACP() : page; }

// Per-thread cache of open descriptors, keyed by page and direction.
class IconvCache {
 public:
  ~IconvCache() {
    for (auto& [key, cd] : cds_) iconv_close(cd);
  }
  // The descriptor, reset to its initial shift state; (iconv_t)-1 when iconv refuses the pair.
  iconv_t Get(const PageEntry& e, bool toWide) {
    const auto key = std::make_pair(e.page, toWide);
    auto it = cds_.find(key);
    if (it == cds_.end()) {
      iconv_t cd =
          toWide ? iconv_open("UTF-16LE", e.iconvName) : iconv_open(e.iconvName, "UTF-16LE");
      if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
      it = cds_.emplace(key, cd).first;
    }
    iconv(it->second, nullptr, nullptr, nullptr, nullptr);
    return it->second;
  }

 private:
  std::map<std::pair<uint32_t, bool>, iconv_t> cds_;
};

iconv_t Descriptor(uint32_t page, bool toWide) {
  thread_local IconvCache cache;
  const PageEntry* e = FindPage(page);
  iconv_t cd = e ? cache.Get(*e, toWide) : reinterpret_cast<iconv_t>(-1);
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw EEncodingError(Format(u"コード ページ %d は使用できません", {page}));
  return cd;
}

// Runs one iconv step, growing out as needed. Returns the errno of the stop (0 when the input
// was used up).
int Convert(iconv_t cd, const char*& in, size_t& inLeft, std::string& out) {
  for (;;) {
    const size_t used = out.size();
    out.resize(used + inLeft * 2 + 32);
    char* dst = out.data() + used;
    size_t dstLeft = out.size() - used;
    char* src = const_cast<char*>(in);
    const size_t r =
        in ? iconv(cd, &src, &inLeft, &dst, &dstLeft) : iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    const int err = r == static_cast<size_t>(-1) ? errno : 0;
    if (in) in = src;
    out.resize(out.size() - dstLeft);
    if (err != E2BIG) return err;
  }
}

}  // namespace

uint32_t GetACP() {
  static const uint32_t acp = ComputeACP();
  return acp;
}

bool GetCodePageInfo(uint32_t codePage, CodePageInfo& info) {
  const uint32_t page = Resolve(codePage);
  const PageEntry* e = FindPage(page);
  if (!e) return false;
  iconv_t cd = iconv_open("UTF-16LE", e->iconvName);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  info.codePage = page;
  info.maxCharSize = e->maxCharSize;
  return true;
}

std::u16string MultiByteToWide(uint32_t codePage, std::string_view bytes) {
  const uint32_t page = Resolve(codePage);
  if (page == kUtf8) return Utf8ToUtf16(bytes);
  iconv_t cd = Descriptor(page, true);
  std::string wide;
  const char* in = bytes.data();
  size_t inLeft = bytes.size();
  static constexpr char kReplacement[] = {'\xFD', '\xFF'};  // U+FFFD, little-endian
  while (inLeft > 0) {
    const int err = Convert(cd, in, inLeft, wide);
    if (err == 0) break;
    // An invalid byte is replaced and skipped; a sequence cut off by the end is replaced as one.
    wide.append(kReplacement, 2);
    if (err == EILSEQ) {
      ++in;
      --inLeft;
    } else {
      break;
    }
  }
  std::u16string out(wide.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(wide[2 * i]) |
                                   (static_cast<unsigned char>(wide[2 * i + 1]) << 8));
  return out;
}

std::string WideToMultiByte(uint32_t codePage, std::u16string_view text) {
  const uint32_t page = Resolve(codePage);
  if (page == kUtf8) return Utf16ToUtf8(text);
  iconv_t cd = Descriptor(page, false);
  std::string le(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    le[2 * i] = static_cast<char>(text[i] & 0xFF);
    le[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  std::string out;
  const char* in = le.data();
  size_t inLeft = le.size();
  while (inLeft > 0) {
    const int err = Convert(cd, in, inLeft, out);
    if (err == 0) break;
    // The character has no mapping (or is an unpaired surrogate): write the default character
    // through the same descriptor, so stateful pages switch back to ASCII first.
    const char16_t first = static_cast<char16_t>(static_cast<unsigned char>(in[0]) |
                                                 (static_cast<unsigned char>(in[1]) << 8));
    size_t skip = 2;
    if (err == EILSEQ && first >= 0xD800 && first <= 0xDBFF && inLeft >= 4) {
      const auto second = static_cast<char16_t>(static_cast<unsigned char>(in[2]) |
                                                (static_cast<unsigned char>(in[3]) << 8));
      if (second >= 0xDC00 && second <= 0xDFFF) skip = 4;
    }
    if (inLeft < skip) skip = inLeft;
    in += skip;
    inLeft -= skip;
    const char* q = "?\0";
    size_t qLeft = 2;
    Convert(cd, q, qLeft, out);
  }
  const char* none = nullptr;
  size_t zero = 0;
  Convert(cd, none, zero, out);  // back to the initial shift state
  return out;
}

namespace {

void AppendLittleEndian(const std::string& wide, std::u16string& out) {
  const size_t at = out.size();
  out.resize(at + wide.size() / 2);
  for (size_t i = 0; i < wide.size() / 2; ++i)
    out[at + i] = static_cast<char16_t>(static_cast<unsigned char>(wide[2 * i]) |
                                        (static_cast<unsigned char>(wide[2 * i + 1]) << 8));
}

}  // namespace

TMultiByteDecoder::TMultiByteDecoder(uint32_t codePage) : page_(Resolve(codePage)) {
  if (page_ == kUtf8) return;
  const PageEntry* e = FindPage(page_);
  iconv_t cd = e ? iconv_open("UTF-16LE", e->iconvName) : reinterpret_cast<iconv_t>(-1);
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw EEncodingError(Format(u"コード ページ %d は使用できません", {page_}));
  cd_ = cd;
}

TMultiByteDecoder::~TMultiByteDecoder() {
  if (cd_) iconv_close(static_cast<iconv_t>(cd_));
}

void TMultiByteDecoder::Decode(std::string_view bytes, std::u16string& out) {
  if (page_ == kUtf8) {
    utf8_.Decode(bytes, out);
    return;
  }
  std::string joined;
  if (!pending_.empty()) {
    joined = pending_ + std::string(bytes);
    bytes = joined;
    pending_.clear();
  }
  // As MultiByteToWide, except that a character cut by the end waits for the next piece.
  static constexpr char kReplacement[] = {'\xFD', '\xFF'};  // U+FFFD, little-endian
  iconv_t cd = static_cast<iconv_t>(cd_);
  std::string wide;
  const char* in = bytes.data();
  size_t inLeft = bytes.size();
  while (inLeft > 0) {
    const int err = Convert(cd, in, inLeft, wide);
    if (err == 0) break;
    if (err == EILSEQ) {
      wide.append(kReplacement, 2);
      ++in;
      --inLeft;
    } else {
      pending_.assign(in, inLeft);
      break;
    }
  }
  AppendLittleEndian(wide, out);
}

void TMultiByteDecoder::Finish(std::u16string& out) {
  if (page_ == kUtf8) {
    utf8_.Finish(out);
    return;
  }
  if (pending_.empty()) return;
  out.push_back(u'\xFFFD');
  pending_.clear();
}
