// SPDX-License-Identifier: MIT
// Address lists parsed from arbitrary text, and single addresses with arbitrary display names,
// written as header text: a name that needs it is written as encoded words that decode back
// to it, at most 75 characters each, with no address special and no bare line break left
// outside them; other names are quoted so that unquoting gives them back.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "FuzzSupport.h"
#include "HeaderCheck.h"
#include "mail/IdCoderHeader.h"
#include "mail/IdEMailAddress.h"

namespace {

bool HasLoneSurrogate(std::u16string_view t) {
  for (size_t k = 0; k < t.size(); ++k) {
    if (t[k] >= 0xD800 && t[k] <= 0xDBFF && k + 1 < t.size() && t[k + 1] >= 0xDC00 &&
        t[k + 1] <= 0xDFFF) {
      ++k;
    } else if (t[k] >= 0xD800 && t[k] <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

void CheckItem(const TIdEMailAddressItem& original, char16_t encoding) {
  TIdEMailAddressItem item;
  item.Assign(original);
  const std::u16string out = EncodeAddressItem(item, encoding, u"UTF-8");
  if (item.Name.empty()) {
    FUZZ_CHECK(out == item.Address);
    return;
  }
  const std::u16string tail = u" <" + item.Address + u">";
  FUZZ_CHECK(out.size() >= tail.size() && out.ends_with(tail));
  const std::u16string nameText = out.substr(0, out.size() - tail.size());
  bool plain = true;
  for (char16_t c : item.Name) plain = plain && c >= 32 && c <= 126;
  if (plain) {
    FUZZ_CHECK(nameText.size() >= 2 && nameText.front() == u'"' && nameText.back() == u'"');
    std::u16string unquoted;
    for (size_t i = 1; i + 1 < nameText.size(); ++i) {
      char16_t c = nameText[i];
      if (c == u'\\') {
        FUZZ_CHECK(i + 2 < nameText.size());
        c = nameText[++i];
      } else {
        FUZZ_CHECK(c != u'"');
      }
      unquoted += c;
    }
    FUZZ_CHECK(unquoted == item.Name);
    return;
  }
  CheckEncodedValue(nameText, csAddressSpecials);
  // A lone surrogate has no UTF-8 form and is written as U+FFFD.
  if (HasLoneSurrogate(item.Name)) return;
  const std::u16string decoded = DecodeHeader(Unfold(nameText));
  if (decoded != item.Name) {
    Dump("name", item.Name);
    Dump("written", nameText);
    Dump("decoded", decoded);
    FUZZ_CHECK(!"the display name does not decode back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const char16_t encoding = in.ConsumeBool() ? u'B' : u'Q';
  // One address built directly, with an arbitrary display name.
  TIdEMailAddressItem direct(PaletteText(in, 120), u"user@example.org");
  CheckItem(direct, encoding);
  // A whole list as a user would type it: parsing never fails, and each item is written
  // the same way.
  TIdEMailAddressList list;
  const std::u16string listText = PaletteText(in, 200);
  list.SetEMailAddresses(listText);
  for (int i = 0; i < list.Count(); ++i) {
    // Odd texts ("<", stray brackets) can still leave an empty item; nothing to write then.
    if (list[i].IsEmpty()) continue;
    // Parsing never splits a character.
    if (!HasLoneSurrogate(listText)) {
      FUZZ_CHECK(!HasLoneSurrogate(list[i].Name) && !HasLoneSurrogate(list[i].Address));
    }
    CheckItem(list[i], encoding);
  }
  TIdEMailAddressList copy;
  copy.Assign(list);
  const std::u16string all = EncodeAddress(copy, encoding, u"UTF-8");
  FUZZ_CHECK(list.Count() > 0 || all.empty());
  return 0;
}
