// SPDX-License-Identifier: MIT
// Header text in other charsets: charset names to encodings, the coders that turn text into a
// charset's bytes, RFC 2047 encoded words ("B" and "Q") for subjects and display names, and
// address lists as header values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/IdCharsets.h"
#include "mail/IdEMailAddress.h"
#include "transport/IdException.h"
#include "transport/IdGlobal.h"

DECLARE_EXCEPTION_CLASS(EIdHeaderEncodeError, EIdException);

inline constexpr char16_t RSHeaderEncodeError[] =
    u"文字セット \"%s\" を使ってヘッダー データをエンコードできませんでした";

// The encoding for a charset name; the 8-bit encoding for an empty or unknown name or a code
// page the system lacks. Never raises.
IIdTextEncoding CharsetToEncoding(std::u16string_view name);

// Converts header text to the bytes of one charset. Coders are registered singletons; the
// registry asks the most recently registered first.
class TIdHeaderCoder {
 public:
  virtual ~TIdHeaderCoder();
  virtual bool CanHandle(std::u16string_view charset) const = 0;
  // The bytes of text in charset; false when the conversion failed.
  virtual bool Encode(std::u16string_view charset, std::u16string_view text,
                      TIdBytes& bytes) const = 0;
};

// Serves every charset through CharsetToEncoding (the 8-bit encoding for names it does not
// know).
class TIdHeaderCoderGeneric : public TIdHeaderCoder {
 public:
  bool CanHandle(std::u16string_view charset) const override;
  bool Encode(std::u16string_view charset, std::u16string_view text,
              TIdBytes& bytes) const override;
  static const TIdHeaderCoderGeneric& Instance();
};

// Last resort when no coder takes a charset: true when it filled bytes.
using TIdHeaderEncodingNeededEvent =
    std::function<bool(std::u16string_view charset, std::u16string_view text, TIdBytes& bytes)>;
extern TIdHeaderEncodingNeededEvent GHeaderEncodingNeeded;

class TIdHeaderCoderList {
 public:
  // Appends coder unless it is registered already.
  void Add(const TIdHeaderCoder& coder);
  // The most recently registered coder that can handle charset; nullptr when none.
  const TIdHeaderCoder* ByCharSet(std::u16string_view charset) const;
  // The bytes of text in charset: the coder's conversion (empty when it fails), else the
  // GHeaderEncodingNeeded hook; raises EIdHeaderEncodeError when neither can.
  TIdBytes EncodeData(std::u16string_view charset, std::u16string_view text) const;
  int Count() const { return static_cast<int>(FCoders.size()); }

 private:
  std::vector<const TIdHeaderCoder*> FCoders;
};

// The process-wide registry, holding the generic coder from the start.
TIdHeaderCoderList& GHeaderCoderList();
void RegisterHeaderCoder(const TIdHeaderCoder& coder);
const TIdHeaderCoder* HeaderCoderByCharSet(std::u16string_view charset);
// The bytes of text in charset through the registry (see TIdHeaderCoderList::EncodeData).
TIdBytes EncodeHeaderData(std::u16string_view charset, std::u16string_view text);

// Header text with every run of words that need it written as encoded words of at most 75
// characters in charset, with encoding "B" (base64) or "Q"; "8" gives the charset's bytes as
// characters. Words with bytes outside 32..126 or among specials need encoding; text that
// already holds encoded words has its words with "=" encoded as well, so that it reaches the
// reader literally. Encoded words of one run are joined by CR LF + space.
std::u16string EncodeHeader(std::u16string_view text, std::u16string_view specials,
                            char16_t headerEncoding, std::u16string_view charset);
// Header text with each well-formed encoded word replaced by its decoded text (blanks between
// two encoded words dropped).
std::u16string DecodeHeader(std::u16string_view header);

// One address as header text: the bare address when there is no name, else the display name
// (quoted, or encoded when it holds characters outside 32..126) and "<address>". With
// useAddressForMissingName an empty name is first set to the address (the item changes).
std::u16string EncodeAddressItem(TIdEMailAddressItem& item, char16_t headerEncoding,
                                 std::u16string_view charset,
                                 bool useAddressForMissingName = false);
// A whole list, items joined by ", "; empty for an empty list.
std::u16string EncodeAddress(TIdEMailAddressList& list, char16_t headerEncoding,
                             std::u16string_view charset, bool useAddressForMissingName = false);
