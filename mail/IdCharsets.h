// SPDX-License-Identifier: MIT
// Charset names and their code pages: the IANA names and aliases a message may declare, each
// with the Windows code page it converts through, and the lookups by name. Which encoding a
// code page becomes is decided where the text is converted (CharsetToEncoding).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Index into the charset table; 0 is the empty entry (no charset).
using TIdCharSet = uint16_t;
inline constexpr TIdCharSet idcsINVALID = 0;

// The charset table: IANA names and aliases with the Windows code page of each (0 where no
// page exists). Entry 0 is the empty name.
std::span<const char16_t* const> IdCharsetNames();
std::span<const uint16_t> IdCharsetCodePages();

// The first table entry whose name equals name ignoring case; idcsINVALID when none.
TIdCharSet FindCharset(std::u16string_view name);
// The code page of a charset name: the table, then the hyphen-less UTF aliases ("UTF8",
// "UTF16BE", ...); 0 when unknown.
uint16_t CharsetToCodePage(std::u16string_view name);
