// SPDX-License-Identifier: MIT
// Address items and lists. The two parsers are hand-written scanners rather than an RFC 5322
// grammar: they accept the sloppy address texts people type and never fail.
#include "mail/IdEMailAddress.h"

#include "platform/SysUtils.h"

namespace {

constexpr char16_t DQ = u'"';

size_t FindFirstOf(std::u16string_view s, std::u16string_view set) {
  const size_t k = s.find_first_of(set);
  return k == std::u16string_view::npos ? std::u16string::npos : k;
}

// Characters that make a display name need quoting when an item is written back as text.
bool NeedsQuotes(std::u16string_view name) {
  for (char16_t c : name) {
    if (c < 32 || c == 127) return true;
    if (std::u16string_view(csAddressSpecials).find(c) != std::u16string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::u16string QuotedDisplayName(std::u16string_view name) {
  std::u16string quoted = u"\"";
  for (char16_t c : name) {
    if (c == u'\\' || c == DQ) quoted += u'\\';
    quoted += c;
  }
  quoted += DQ;
  return quoted;
}

TIdEMailAddressItem::~TIdEMailAddressItem() = default;

std::u16string TIdEMailAddressItem::GetText() const {
  if (Name.empty()) return Address;
  std::u16string name = NeedsQuotes(Name) ? QuotedDisplayName(Name) : Name;
  if (Address.empty()) return name;
  return name + u" <" + Address + u">";
}

namespace {

// Length of the backslash at k and the character it escapes: an astral character is two
// code units, and taking only the first would split it.
size_t EscapedLength(std::u16string_view s, size_t k) {
  if (k + 2 < s.size() && s[k + 1] >= 0xD800 && s[k + 1] <= 0xDBFF && s[k + 2] >= 0xDC00 &&
      s[k + 2] <= 0xDFFF)
    return 3;
  return 2;
}

}  // namespace

void TIdEMailAddressItem::SetText(std::u16string_view text) {
  Address.clear();
  Name.clear();
  std::u16string s = Trim(text);
  if (s.empty()) return;

  // The first delimiter depends on whether the text has an angle-bracketed address: then an
  // "@" before the bracket belongs to the display name and must not start the address.
  size_t k = s.find(u'<') != std::u16string::npos ? FindFirstOf(s, u"(\"< \t")
                                                  : FindFirstOf(s, u"(\" @\t");
  if (k == std::u16string::npos) {
    Address = s;
    return;
  }

  int depth = 0;
  bool inAddress = false, inBrackets = false, inDomain = false, inQuotes = false;
  auto drop = [&s](size_t count) { s.erase(0, std::min(count, s.size())); };

  while (k != std::u16string::npos) {
    const char16_t c = s[k];
    switch (c) {
      case u' ':
      case u'\t':
        if (k == 0) {
          drop(1);
        } else {
          if (inDomain)
            Address += Trim(std::u16string_view(s).substr(0, k));
          else
            Name += s.substr(0, k + 1);
          drop(k + 1);
        }
        break;
      case DQ:
        if (inQuotes) {
          const std::u16string part = Trim(std::u16string_view(s).substr(0, k));
          if (inBrackets)
            Address += part;
          else
            Name += part;
          drop(k + 1);
          inQuotes = false;
        } else {
          // Text glued to the opening quote (ab"cd") is kept rather than losing its first
          // character.
          if (k > 0) {
            if (inAddress)
              Address += s.substr(0, k);
            else
              Name += s.substr(0, k);
          }
          drop(k + 1);
          inQuotes = true;
        }
        break;
      case u'(':
        ++depth;
        if (k == 0) {
          drop(1);
        } else {
          if (inAddress)
            Address += Trim(std::u16string_view(s).substr(0, k));
          else if (depth == 1)
            Name += s.substr(0, k);
          drop(k + 1);
        }
        break;
      case u')':
        --depth;
        drop(k + 1);
        break;
      case u'.':
        if (inBrackets) {
          Address += Trim(std::u16string_view(s).substr(0, k));
          Address += u'.';
          drop(k + 1);
          s = TrimLeft(s);
        } else {
          Address += s.substr(0, k + 1);
          drop(k + 1);
        }
        break;
      case u'<':
        Name += s.substr(0, k);
        Name = Trim(Name);
        drop(k + 1);
        inAddress = true;
        inBrackets = true;
        break;
      case u'>':
        Address += Trim(std::u16string_view(s).substr(0, k));
        drop(k + 1);
        inAddress = false;
        inDomain = false;
        break;
      case u'@':
        if (inAddress) {
          Address += s.substr(0, k + 1);
          drop(k + 1);
        } else if (!inBrackets) {
          Address += s.substr(0, k + 1);
          drop(k + 1);
          inAddress = true;
        } else {
          // An "@" after a closed bracket: whatever follows is taken as part of the name.
          Name += s;
          return;
        }
        inDomain = true;
        break;
      case u'\\': {
        // The escaped character whole: both halves of a surrogate pair.
        const size_t n = EscapedLength(s, k);
        if (inQuotes) {
          std::u16string part = s.substr(0, k);
          part += s.substr(k + 1, n - 1);
          if (inAddress)
            Address += part;
          else
            Name += part;
        }
        drop(k + n);
        break;
      }
      default:
        drop(k + 1);
        break;
    }

    if (depth > 0) {
      k = FindFirstOf(s, u"()\\");
    } else if (inQuotes) {
      // The closing quote is the last one, so that a name with unescaped quotes inside it
      // stays whole; a backslash before it is still an escape.
      const size_t lastQuote = s.rfind(DQ);
      const size_t firstEscape = s.find(u'\\');
      k = std::min(lastQuote, firstEscape);
    } else if (inDomain) {
      k = inBrackets ? FindFirstOf(s, u".>(") : FindFirstOf(s, u".( ");
    } else if (inAddress) {
      k = FindFirstOf(s, u"\"(@>");
    } else {
      k = FindFirstOf(s, u"(\"< @\t");
    }
  }

  if (inAddress && !inBrackets) Address += Trim(s);
}

TIdEMailAddressList::~TIdEMailAddressList() = default;

TIdEMailAddressItem& TIdEMailAddressList::Items(int index) const {
  if (index < 0 || index >= Count()) throw EArgumentException(u"List index out of bounds");
  return *FItems[static_cast<size_t>(index)];
}

TIdEMailAddressItem& TIdEMailAddressList::Add() {
  FItems.push_back(std::make_unique<TIdEMailAddressItem>());
  return *FItems.back();
}

void TIdEMailAddressList::AddItems(const TIdEMailAddressList& other) {
  const int n = other.Count();  // other may be this list
  for (int i = 0; i < n; ++i) Add().Assign(other.Items(i));
}

void TIdEMailAddressList::Delete(int index) {
  if (index < 0 || index >= Count()) throw EArgumentException(u"List index out of bounds");
  FItems.erase(FItems.begin() + index);
}

void TIdEMailAddressList::Assign(const TIdEMailAddressList& other) {
  if (&other == this) return;
  Clear();
  AddItems(other);
}

std::u16string TIdEMailAddressList::GetEMailAddresses() const {
  std::u16string r;
  for (const auto& item : FItems) {
    if (!r.empty()) r += u", ";
    r += item->GetText();
  }
  return r;
}

void TIdEMailAddressList::SetEMailAddresses(std::u16string_view text) {
  Clear();
  if (Trim(text).empty()) return;

  std::u16string s(text);
  constexpr std::u16string_view kAll = u":;(\", \t";
  size_t k = FindFirstOf(s, kAll);
  if (k == std::u16string::npos) {
    Add().SetText(TrimLeft(s));
    return;
  }

  std::u16string buffer;
  int depth = 0;
  bool inQuotes = false;
  // Adds an item from the pending text; one that parses to nothing is not kept.
  auto addItem = [this](std::u16string_view itemText) {
    TIdEMailAddressItem& item = Add();
    item.SetText(itemText);
    if (item.IsEmpty()) FItems.pop_back();
  };
  auto move = [&s, &buffer](size_t count) {
    count = std::min(count, s.size());
    buffer.append(s, 0, count);
    s.erase(0, count);
  };

  while (k != std::u16string::npos) {
    switch (s[k]) {
      case u' ':
      case u'\t':
        move(k + 1);
        break;
      case DQ:
        move(k + 1);
        inQuotes = !inQuotes;
        break;
      case u'(':
        move(k + 1);
        ++depth;
        break;
      case u')':
        move(k + 1);
        --depth;
        break;
      case u'\\':
        move(k + EscapedLength(s, k));
        break;
      case u',':
        buffer.append(s, 0, k);
        addItem(buffer);
        buffer.clear();
        s.erase(0, k + 1);
        break;
      case u':':
        // A group name: dropped, its members follow as ordinary addresses.
        s.erase(0, k + 1);
        buffer.clear();
        break;
      case u';':
        buffer.append(s, 0, k);
        if (!Trim(buffer).empty()) {
          Add().SetText(TrimLeft(buffer));
          buffer.clear();
        }
        s.erase(0, k + 1);
        break;
      default:
        move(k + 1);
        break;
    }
    if (depth > 0)
      k = FindFirstOf(s, u"(\\)");
    else if (inQuotes)
      k = FindFirstOf(s, u"\"\\");
    else
      k = FindFirstOf(s, kAll);
  }

  if (Trim(buffer).empty() && Trim(s).empty()) return;
  buffer += s;
  addItem(TrimLeft(buffer));
}
