// SPDX-License-Identifier: MIT
// The charset table as data: one row per IANA name or alias, with its code page. The names and
// the code pages are handed out as two parallel views, both indexed by TIdCharSet.
#include "mail/IdCharsets.h"

#include <utility>
#include <vector>

#include "base/SysUtils.h"

namespace {

// One row of the charset table: a charset name and the code page it maps to. The code pages are
// held in 16 bits; the largest value used below, 65001, still fits.
struct CharsetRow {
  const char16_t* name;
  uint16_t codePage;
};

// IANA names and aliases with their Windows code pages. Pages Windows lacks keep the number
// the other platforms use for them, or 0; an unknown page falls back to the 8-bit encoding.
constexpr CharsetRow kCharsets[] = {
    {u"", 0},
    // ASCII
    {u"US-ASCII", 20127},
    {u"ANSI_X3.4-1968", 20127},
    {u"iso-ir-6", 20127},
    {u"ANSI_X3.4-1986", 20127},
    {u"ISO_646.irv:1991", 20127},
    {u"ISO646-US", 20127},
    {u"us", 20127},
    {u"IBM367", 20127},
    {u"cp367", 20127},
    {u"csASCII", 20127},
    {u"ASCII", 20127},
    // ISO-8859 family
    {u"ISO-8859-1", 28591},
    {u"ISO_8859-1:1987", 28591},
    {u"iso-ir-100", 28591},
    {u"ISO_8859-1", 28591},
    {u"latin1", 28591},
    {u"l1", 28591},
    {u"IBM819", 28591},
    {u"CP819", 28591},
    {u"csISOLatin1", 28591},
    {u"ISO-8859-2", 28592},
    {u"ISO_8859-2:1987", 28592},
    {u"iso-ir-101", 28592},
    {u"ISO_8859-2", 28592},
    {u"latin2", 28592},
    {u"l2", 28592},
    {u"csISOLatin2", 28592},
    {u"ISO-8859-3", 28593},
    {u"ISO_8859-3:1988", 28593},
    {u"iso-ir-109", 28593},
    {u"ISO_8859-3", 28593},
    {u"latin3", 28593},
    {u"l3", 28593},
    {u"csISOLatin3", 28593},
    {u"ISO-8859-4", 28594},
    {u"ISO_8859-4:1988", 28594},
    {u"iso-ir-110", 28594},
    {u"ISO_8859-4", 28594},
    {u"latin4", 28594},
    {u"l4", 28594},
    {u"csISOLatin4", 28594},
    {u"ISO-8859-5", 28595},
    {u"ISO_8859-5:1988", 28595},
    {u"iso-ir-144", 28595},
    {u"ISO_8859-5", 28595},
    {u"cyrillic", 28595},
    {u"csISOLatinCyrillic", 28595},
    {u"ISO-8859-6", 28596},
    {u"ISO_8859-6:1987", 28596},
    {u"iso-ir-127", 28596},
    {u"ISO_8859-6", 28596},
    {u"ECMA-114", 28596},
    {u"arabic", 28596},
    {u"csISOLatinArabic", 28596},
    {u"ASMO-708", 708},
    {u"ISO-8859-7", 28597},
    {u"ISO_8859-7:1987", 28597},
    {u"iso-ir-126", 28597},
    {u"ISO_8859-7", 28597},
    {u"ELOT_928", 28597},
    {u"ECMA-118", 28597},
    {u"greek", 28597},
    {u"greek8", 28597},
    {u"csISOLatinGreek", 28597},
    {u"ISO-8859-8", 28598},
    {u"ISO_8859-8:1988", 28598},
    {u"iso-ir-138", 28598},
    {u"ISO_8859-8", 28598},
    {u"hebrew", 28598},
    {u"csISOLatinHebrew", 28598},
    {u"ISO-8859-8-I", 38598},
    {u"ISO_8859-8-I", 38598},
    {u"csISO88598I", 38598},
    {u"ISO-8859-9", 28599},
    {u"ISO_8859-9:1989", 28599},
    {u"iso-ir-148", 28599},
    {u"ISO_8859-9", 28599},
    {u"latin5", 28599},
    {u"l5", 28599},
    {u"csISOLatin5", 28599},
    {u"ISO-8859-10", 28600},
    {u"iso-ir-157", 28600},
    {u"l6", 28600},
    {u"ISO_8859-10:1992", 28600},
    {u"csISOLatin6", 28600},
    {u"latin6", 28600},
    {u"ISO-8859-11", 874},
    {u"TIS-620", 874},
    {u"csTIS620", 874},
    {u"windows-874", 874},
    {u"ISO-8859-13", 28603},
    {u"csISO885913", 28603},
    {u"ISO-8859-14", 28604},
    {u"iso-ir-199", 28604},
    {u"ISO_8859-14:1998", 28604},
    {u"ISO_8859-14", 28604},
    {u"latin8", 28604},
    {u"iso-celtic", 28604},
    {u"l8", 28604},
    {u"ISO-8859-15", 28605},
    {u"ISO_8859-15", 28605},
    {u"Latin-9", 28605},
    {u"csISO885915", 28605},
    {u"ISO-8859-16", 28606},
    {u"iso-ir-226", 28606},
    {u"ISO_8859-16:2001", 28606},
    {u"ISO_8859-16", 28606},
    {u"latin10", 28606},
    {u"l10", 28606},
    {u"csISO885916", 28606},
    // Japanese
    {u"Shift_JIS", 932},
    {u"MS_Kanji", 932},
    {u"csShiftJIS", 932},
    {u"Windows-31J", 932},
    {u"csWindows31J", 932},
    {u"x-sjis", 932},
    {u"SJIS", 932},
    {u"EUC-JP", 51932},
    {u"Extended_UNIX_Code_Packed_Format_for_Japanese", 51932},
    {u"csEUCPkdFmtJapanese", 51932},
    {u"x-euc-jp", 51932},
    {u"ISO-2022-JP", 50220},
    {u"csISO2022JP", 50220},
    // Korean
    {u"EUC-KR", 51949},
    {u"csEUCKR", 51949},
    {u"ISO-2022-KR", 50225},
    {u"csISO2022KR", 50225},
    {u"KS_C_5601-1987", 949},
    {u"iso-ir-149", 949},
    {u"KS_C_5601-1989", 949},
    {u"KSC_5601", 949},
    {u"korean", 949},
    {u"csKSC56011987", 949},
    // Chinese
    {u"GB2312", 936},
    {u"csGB2312", 936},
    {u"GBK", 936},
    {u"CP936", 936},
    {u"MS936", 936},
    {u"windows-936", 936},
    {u"csGBK", 936},
    {u"GB18030", 54936},
    {u"csGB18030", 54936},
    {u"HZ-GB-2312", 52936},
    {u"Big5", 950},
    {u"csBig5", 950},
    {u"Big5-HKSCS", 950},
    {u"csBig5HKSCS", 950},
    {u"x-x-big5", 950},
    // Windows pages
    {u"windows-1250", 1250},
    {u"cswindows1250", 1250},
    {u"windows-1251", 1251},
    {u"cswindows1251", 1251},
    {u"windows-1252", 1252},
    {u"cswindows1252", 1252},
    {u"windows-1253", 1253},
    {u"cswindows1253", 1253},
    {u"windows-1254", 1254},
    {u"cswindows1254", 1254},
    {u"windows-1255", 1255},
    {u"cswindows1255", 1255},
    {u"windows-1256", 1256},
    {u"cswindows1256", 1256},
    {u"windows-1257", 1257},
    {u"cswindows1257", 1257},
    {u"windows-1258", 1258},
    {u"cswindows1258", 1258},
    // Cyrillic
    {u"KOI8-R", 20866},
    {u"csKOI8R", 20866},
    {u"KOI8-U", 21866},
    {u"csKOI8U", 21866},
    {u"IBM866", 866},
    {u"cp866", 866},
    {u"866", 866},
    {u"csIBM866", 866},
    // DOS and IBM pages
    {u"IBM437", 437},
    {u"cp437", 437},
    {u"437", 437},
    {u"csPC8CodePage437", 437},
    {u"IBM850", 850},
    {u"cp850", 850},
    {u"850", 850},
    {u"csPC850Multilingual", 850},
    {u"IBM852", 852},
    {u"cp852", 852},
    {u"852", 852},
    {u"csPCp852", 852},
    {u"IBM855", 855},
    {u"cp855", 855},
    {u"855", 855},
    {u"csIBM855", 855},
    {u"IBM857", 857},
    {u"cp857", 857},
    {u"857", 857},
    {u"csIBM857", 857},
    {u"IBM00858", 858},
    {u"CCSID00858", 858},
    {u"CP00858", 858},
    {u"PC-Multilingual-850+euro", 858},
    {u"csIBM00858", 858},
    {u"IBM860", 860},
    {u"cp860", 860},
    {u"860", 860},
    {u"csIBM860", 860},
    {u"IBM861", 861},
    {u"cp861", 861},
    {u"861", 861},
    {u"cp-is", 861},
    {u"csIBM861", 861},
    {u"IBM862", 862},
    {u"cp862", 862},
    {u"862", 862},
    {u"csPC862LatinHebrew", 862},
    {u"IBM863", 863},
    {u"cp863", 863},
    {u"863", 863},
    {u"csIBM863", 863},
    {u"IBM864", 864},
    {u"cp864", 864},
    {u"csIBM864", 864},
    {u"IBM865", 865},
    {u"cp865", 865},
    {u"865", 865},
    {u"csIBM865", 865},
    {u"IBM869", 869},
    {u"cp869", 869},
    {u"869", 869},
    {u"cp-gr", 869},
    {u"csIBM869", 869},
    {u"IBM037", 37},
    {u"cp037", 37},
    {u"ebcdic-cp-us", 37},
    {u"ebcdic-cp-ca", 37},
    {u"ebcdic-cp-wt", 37},
    {u"ebcdic-cp-nl", 37},
    {u"csIBM037", 37},
    {u"IBM500", 500},
    {u"CP500", 500},
    {u"ebcdic-cp-be", 500},
    {u"ebcdic-cp-ch", 500},
    {u"csIBM500", 500},
    {u"IBM1026", 1026},
    {u"CP1026", 1026},
    {u"csIBM1026", 1026},
    {u"IBM01140", 1140},
    {u"CCSID01140", 1140},
    {u"CP01140", 1140},
    {u"ebcdic-us-37+euro", 1140},
    {u"csIBM01140", 1140},
    // Macintosh
    {u"macintosh", 10000},
    {u"mac", 10000},
    {u"csMacintosh", 10000},
    // Unicode
    {u"UTF-7", 65000},
    {u"csUTF7", 65000},
    {u"UNICODE-1-1-UTF-7", 65000},
    {u"csUnicode11UTF7", 65000},
    {u"UTF-8", 65001},
    {u"csUTF8", 65001},
    {u"UTF-16", 1200},
    {u"csUTF16", 1200},
    {u"UTF-16LE", 1200},
    {u"csUTF16LE", 1200},
    {u"UTF-16BE", 1201},
    {u"csUTF16BE", 1201},
    {u"ISO-10646-UCS-2", 1200},
    {u"csUnicode", 1200},
    {u"UTF-32", 12000},
    {u"csUTF32", 12000},
    {u"UTF-32LE", 12000},
    {u"csUTF32LE", 12000},
    {u"UTF-32BE", 12001},
    {u"csUTF32BE", 12001},
    {u"UNICODE-1-1", 0},
    {u"csUnicode11", 0},
};

// Splits kCharsets into two parallel vectors, so that names and code pages can be handed out as
// separate spans. Both are filled in the order of kCharsets, so index i in either vector refers to
// the same row. That index is also the TIdCharSet value, which means adding, removing or
// reordering a row shifts the TIdCharSet of every row after it.
struct CharsetTable {
  std::vector<const char16_t*> names;
  std::vector<uint16_t> codePages;
  // Walks the rows once and pushes each row's name and code page in step. The two vectors
  // therefore always have the same length as kCharsets, including the empty row at index 0.
  CharsetTable() {
    for (const auto& row : kCharsets) {
      names.push_back(row.name);
      codePages.push_back(row.codePage);
    }
  }
};

// Builds the table on the first call and returns the same object on every later call. As a
// function-local static, it is initialised only once, even when first calls happen concurrently.
// The spans handed out by IdCharsetNames and IdCharsetCodePages point into this object, so they
// stay valid until the program ends.
const CharsetTable& Table() {
  static const CharsetTable table;
  return table;
}

}  // namespace

// Returns a read-only view of every name, including the empty entry at index 0, indexed by
// TIdCharSet.
std::span<const char16_t* const> IdCharsetNames() { return Table().names; }
// Returns the code pages in the same order as IdCharsetNames, so the name and the code page at one
// index belong to the same row.
std::span<const uint16_t> IdCharsetCodePages() { return Table().codePages; }

// Finds a name by a linear scan with SameText and returns the index of the first matching row as a
// TIdCharSet. If no row matches, it returns idcsINVALID.
TIdCharSet FindCharset(std::u16string_view name) {
  const auto& names = Table().names;
  // The scan starts at 1, so row 0 with its empty name is never returned. If a name appeared in
  // two rows, the earlier row's index would be returned.
  for (size_t i = 1; i < names.size(); ++i)
    if (SameText(names[i], name)) return static_cast<TIdCharSet>(i);
  return idcsINVALID;
}

// Maps a charset name to its code page in three steps: a direct lookup in the table, then a short
// list of spellings without the hyphen, and finally 0. For example, "latin2" is found directly and
// gives 28592, while "UTF8" has no row of its own and goes through the spellings to reach 65001.
uint16_t CharsetToCodePage(std::u16string_view name) {
  // An empty name returns 0 at once, before any scan of the table.
  if (name.empty()) return 0;
  const TIdCharSet cs = FindCharset(name);
  // A direct match returns its row's code page, which may itself be 0 (as for "UNICODE-1-1"). The
  // caller therefore gets the same 0 for such a row as for a name that is not known at all.
  if (cs != idcsINVALID) return Table().codePages[cs];
  // Spellings that have no row of their own, each mapped to a name that does. The bare "UTF16" and
  // "UTF32" resolve to the little-endian rows, so "UTF32" goes to "UTF-32LE" and gives 12000.
  // Every target here must remain a name in kCharsets, because its index is used without a check.
  static constexpr std::pair<const char16_t*, const char16_t*> kAliases[] = {
      {u"UTF7", u"UTF-7"},       {u"UTF8", u"UTF-8"},       {u"UTF16", u"UTF-16LE"},
      {u"UTF16LE", u"UTF-16LE"}, {u"UTF16BE", u"UTF-16BE"}, {u"UTF32", u"UTF-32LE"},
      {u"UTF32LE", u"UTF-32LE"}, {u"UTF32BE", u"UTF-32BE"},
  };
  // Only reached when the direct lookup found nothing. Each alias is compared with SameText, just
  // as the table rows are, and the first alias that matches decides the result.
  for (const auto& [alias, target] : kAliases)
    if (SameText(alias, name)) return Table().codePages[FindCharset(target)];
  // A name found neither in the table nor among the spellings gives 0.
  return 0;
}
