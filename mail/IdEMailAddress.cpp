// SPDX-License-Identifier: MIT
// Address items and lists. The two parsers are hand-written scanners rather than an RFC 5322
// grammar: they accept the sloppy address texts people type and never fail.
#include "mail/IdEMailAddress.h"

#include <algorithm>
#include <utility>

#include "base/SysUtils.h"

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

// Length of the backslash at k and the character it escapes: an astral character is two
// code units, and taking only the first would split it.
size_t EscapedLength(std::u16string_view s, size_t k) {
  if (k + 2 < s.size() && s[k + 1] >= 0xD800 && s[k + 1] <= 0xDBFF && s[k + 2] >= 0xDC00 &&
      s[k + 2] <= 0xDFFF)
    return 3;
  return 2;
}

// Where reading an item's text starts. With an angle-bracketed address anywhere in it, an "@"
// before the bracket belongs to the display name and must not start the address.
size_t FirstItemDelimiter(std::u16string_view s) {
  return s.find(u'<') != std::u16string_view::npos ? FindFirstOf(s, u"(\"< \t")
                                                   : FindFirstOf(s, u"(\" @\t");
}

// Reads one address text from the front, delimiter by delimiter. Each delimiter hands the text
// before it to the display name or to the address, depending on where the reading stands (in a
// comment, in quotes, in the address, past its "@"), and drops what it has used.
class ItemTextReader {
 public:
  ItemTextReader(std::u16string text, std::u16string& name, std::u16string& address)
      : s_(std::move(text)), name_(name), address_(address) {}

  // Reads from the delimiter at k to the end of the text.
  void Read(size_t k) {
    while (k != std::u16string::npos) {
      if (!Take(k)) return;
      k = NextDelimiter();
    }
    // An address without brackets runs to the end of the text.
    if (inAddress_ && !inBrackets_) address_ += Trim(s_);
  }

 private:
  // Handles the delimiter at k; false when the rest of the text has been used up at once.
  bool Take(size_t k) {
    switch (s_[k]) {
      case u' ':
      case u'\t':
        Blank(k);
        return true;
      case DQ:
        Quote(k);
        return true;
      case u'(':
        OpenComment(k);
        return true;
      case u')':
        --depth_;
        Drop(k + 1);
        return true;
      case u'.':
        Dot(k);
        return true;
      case u'<':
        OpenBracket(k);
        return true;
      case u'>':
        CloseBracket(k);
        return true;
      case u'@':
        return At(k);
      case u'\\':
        Backslash(k);
        return true;
      default:
        Drop(k + 1);
        return true;
    }
  }

  size_t NextDelimiter() const {
    if (depth_ > 0) return FindFirstOf(s_, u"()\\");
    if (inQuotes_) {
      // The closing quote is the last one, so that a name with unescaped quotes inside it
      // stays whole; a backslash before it is still an escape.
      return std::min(s_.rfind(DQ), s_.find(u'\\'));
    }
    if (inDomain_) return inBrackets_ ? FindFirstOf(s_, u".>(") : FindFirstOf(s_, u".( ");
    if (inAddress_) return FindFirstOf(s_, u"\"(@>");
    return FindFirstOf(s_, u"(\"< @\t");
  }

  void Blank(size_t k) {
    if (k > 0) {
      if (inDomain_)
        address_ += TrimmedBefore(k);
      else
        name_ += s_.substr(0, k + 1);
    }
    Drop(k + 1);
  }

  void Quote(size_t k) {
    if (inQuotes_) {
      (inBrackets_ ? address_ : name_) += TrimmedBefore(k);
      inQuotes_ = false;
    } else {
      // Text glued to the opening quote (ab"cd") is kept rather than losing its first
      // character.
      if (k > 0) (inAddress_ ? address_ : name_) += s_.substr(0, k);
      inQuotes_ = true;
    }
    Drop(k + 1);
  }

  // A comment is dropped; text before one that is not nested goes to where the reading stands.
  void OpenComment(size_t k) {
    ++depth_;
    if (k > 0) {
      if (inAddress_)
        address_ += TrimmedBefore(k);
      else if (depth_ == 1)
        name_ += s_.substr(0, k);
    }
    Drop(k + 1);
  }

  // Inside brackets blanks around the dots of the address are dropped.
  void Dot(size_t k) {
    if (inBrackets_) {
      address_ += TrimmedBefore(k);
      address_ += u'.';
      Drop(k + 1);
      s_ = TrimLeft(s_);
    } else {
      address_ += s_.substr(0, k + 1);
      Drop(k + 1);
    }
  }

  void OpenBracket(size_t k) {
    name_ += s_.substr(0, k);
    name_ = Trim(name_);
    Drop(k + 1);
    inAddress_ = true;
    inBrackets_ = true;
  }

  void CloseBracket(size_t k) {
    address_ += TrimmedBefore(k);
    Drop(k + 1);
    inAddress_ = false;
    inDomain_ = false;
  }

  // The "@" starts the domain. One after a closed bracket takes whatever follows as part of the
  // name, and the reading ends there.
  bool At(size_t k) {
    if (inBrackets_ && !inAddress_) {
      name_ += s_;
      return false;
    }
    address_ += s_.substr(0, k + 1);
    Drop(k + 1);
    inAddress_ = true;
    inDomain_ = true;
    return true;
  }

  // Only inside quotes does a backslash escape: there the escaped character is kept whole (both
  // halves of a surrogate pair); elsewhere both are dropped.
  void Backslash(size_t k) {
    const size_t n = EscapedLength(s_, k);
    if (inQuotes_) {
      std::u16string part = s_.substr(0, k);
      part += s_.substr(k + 1, n - 1);
      (inAddress_ ? address_ : name_) += part;
    }
    Drop(k + n);
  }

  std::u16string TrimmedBefore(size_t k) const {
    return Trim(std::u16string_view(s_).substr(0, k));
  }
  void Drop(size_t count) { s_.erase(0, std::min(count, s_.size())); }

  std::u16string s_;  // what is still to be read
  std::u16string& name_;
  std::u16string& address_;
  int depth_ = 0;  // comment nesting
  bool inAddress_ = false;
  bool inBrackets_ = false;
  bool inDomain_ = false;
  bool inQuotes_ = false;
};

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

void TIdEMailAddressItem::SetText(std::u16string_view text) {
  Address.clear();
  Name.clear();
  std::u16string s = Trim(text);
  if (s.empty()) return;
  const size_t k = FirstItemDelimiter(s);
  if (k == std::u16string::npos) {
    Address = std::move(s);
    return;
  }
  ItemTextReader(std::move(s), Name, Address).Read(k);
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
