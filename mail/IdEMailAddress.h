// SPDX-License-Identifier: MIT
// E-mail addresses of a message: one address (display name and address) and ordered lists of
// them, each readable and writable as the address text a user would type; and how a display
// name is quoted, for this text and for header values alike.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Address specials: display names holding any of these are quoted or, when encoded, their
// words holding them are encoded too.
inline constexpr char16_t csAddressSpecials[] = u"()[]<>:;.,@\\\"";

// A display name in double quotes, with a backslash put before each backslash and double quote
// in it, so that a reader takes it back as the same name.
std::u16string QuotedDisplayName(std::u16string_view name);

// One address. Name and Address are plain fields; Text parses and builds the combined form.
class TIdEMailAddressItem {
 public:
  TIdEMailAddressItem() = default;
  TIdEMailAddressItem(std::u16string name, std::u16string address)
      : Address(std::move(address)), Name(std::move(name)) {}
  virtual ~TIdEMailAddressItem();

  std::u16string Address;
  std::u16string Name;

  // "Name <address>" when there is a display name (quoted when it holds address specials),
  // else the bare address; empty for an empty item.
  std::u16string GetText() const;
  // Parses one address: a bare address, "Name <address>", "\"Quoted, Name\" <address>",
  // "address (comment)" and the like. Never raises; text that does not parse well leaves
  // partial or empty fields.
  void SetText(std::u16string_view text);

  bool IsEmpty() const { return Name.empty() && Address.empty(); }
  void Assign(const TIdEMailAddressItem& other) {
    Name = other.Name;
    Address = other.Address;
  }
};

// Ordered list of addresses; the list owns its items.
class TIdEMailAddressList {
 public:
  TIdEMailAddressList() = default;
  TIdEMailAddressList(const TIdEMailAddressList&) = delete;
  TIdEMailAddressList& operator=(const TIdEMailAddressList&) = delete;
  virtual ~TIdEMailAddressList();

  int Count() const { return static_cast<int>(FItems.size()); }
  // Item at index (0-based); raises EArgumentException for an index out of range.
  TIdEMailAddressItem& Items(int index) const;
  TIdEMailAddressItem& operator[](int index) const { return Items(index); }
  // Appends a new empty item and returns it.
  TIdEMailAddressItem& Add();
  // Appends copies of the items of other.
  void AddItems(const TIdEMailAddressList& other);
  void Delete(int index);
  void Clear() { FItems.clear(); }
  void Assign(const TIdEMailAddressList& other);

  // The items' texts joined by ", ".
  std::u16string GetEMailAddresses() const;
  // Replaces the content with the addresses of a list text: addresses separated by commas,
  // groups ("name: a, b;") flattened with the group name dropped, quoted names and comments
  // kept together. Items that come out empty are not kept.
  void SetEMailAddresses(std::u16string_view text);

 private:
  std::vector<std::unique_ptr<TIdEMailAddressItem>> FItems;
};
