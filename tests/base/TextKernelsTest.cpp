// SPDX-License-Identifier: MIT
#include "base/TextKernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/TextKernelSets.h"

namespace {

using namespace TextKernels;

using KernelSet = TextKernelSet;
constexpr const TextKernelSet& kScalar = kScalarTextKernels;
constexpr const auto& kCandidates = kCandidateTextKernels;

// Printed with every failure: the inputs follow from it, so a failure can be replayed.
constexpr uint32_t kSeed = 20261213;
constexpr size_t kMaxLength = 300;
constexpr size_t kOffsets = 16;

// The kinds of byte the kernels tell apart, and the kinds of UTF-16 unit. Each gives a value
// of its kind from a random number. A byte class may stand for a whole sequence: pick fills one
// or more bytes and returns how many (fewer when fewer are left, which cuts the sequence).
struct ByteClass {
  const char* name;
  size_t (*pick)(uint32_t r, char* at, size_t left);
};
size_t Bytes(char* at, size_t left, std::initializer_list<unsigned> values) {
  size_t k = 0;
  for (const unsigned v : values) {
    if (k == left) break;
    at[k++] = static_cast<char>(v);
  }
  return k;
}
const ByteClass kByteClasses[] = {
    {"ASCII", [](uint32_t r, char* at, size_t) { return Bytes(at, 1, {0x20 + r % 0x5F}); }},
    {"NUL", [](uint32_t, char* at, size_t) { return Bytes(at, 1, {0}); }},
    {"CR", [](uint32_t, char* at, size_t) { return Bytes(at, 1, {'\r'}); }},
    {"LF", [](uint32_t, char* at, size_t) { return Bytes(at, 1, {'\n'}); }},
    {"continuation", [](uint32_t r, char* at, size_t) { return Bytes(at, 1, {0x80 + r % 0x40}); }},
    {"lead C2-DF", [](uint32_t r, char* at, size_t) { return Bytes(at, 1, {0xC2 + r % 0x1E}); }},
    {"lead E0-EF", [](uint32_t r, char* at, size_t) { return Bytes(at, 1, {0xE0 + r % 0x10}); }},
    {"lead F0-F4", [](uint32_t r, char* at, size_t) { return Bytes(at, 1, {0xF0 + r % 5}); }},
    {"invalid",
     [](uint32_t r, char* at, size_t) {
       constexpr unsigned kInvalid[] = {0xC0, 0xC1, 0xF5, 0xF8, 0xFB, 0xFE, 0xFF};
       return Bytes(at, 1, {kInvalid[r % std::size(kInvalid)]});
     }},
    // Whole sequences, so that runs of well-formed text (Japanese above all) are common.
    {"two-byte character",
     [](uint32_t r, char* at, size_t left) {
       const uint32_t c = 0x80 + r % 0x780;
       return Bytes(at, left, {0xC0 | (c >> 6), 0x80 | (c & 0x3F)});
     }},
    {"three-byte character",
     [](uint32_t r, char* at, size_t left) {
       const uint32_t v = 0x800 + r % (0x10000 - 0x800 - 0x800);
       const uint32_t c = v < 0xD800 ? v : v + 0x800;
       return Bytes(at, left, {0xE0 | (c >> 12), 0x80 | ((c >> 6) & 0x3F), 0x80 | (c & 0x3F)});
     }},
    {"kana",
     [](uint32_t r, char* at, size_t left) {
       const uint32_t c = 0x3041 + r % 0x5E;
       return Bytes(at, left, {0xE0 | (c >> 12), 0x80 | ((c >> 6) & 0x3F), 0x80 | (c & 0x3F)});
     }},
    // Three bytes of the right form that are no character: an overlong form below U+0800, or
    // a surrogate.
    {"overlong or surrogate",
     [](uint32_t r, char* at, size_t left) {
       return Bytes(at, left,
                    {r % 2 ? 0xE0u : 0xEDu, (r % 2 ? 0x80 : 0xA0) + (r >> 1) % 0x20,
                     0x80 + (r >> 6) % 0x40});
     }},
    {"four-byte character",
     [](uint32_t r, char* at, size_t left) {
       const uint32_t c = 0x10000 + r % 0x100000;
       return Bytes(at, left,
                    {0xF0 | (c >> 18), 0x80 | ((c >> 12) & 0x3F), 0x80 | ((c >> 6) & 0x3F),
                     0x80 | (c & 0x3F)});
     }},
};

// A unit class may stand for two units (a surrogate pair): pick fills one or two and returns
// how many it filled (one when only one is left).
struct UnitClass {
  const char* name;
  size_t (*pick)(uint32_t r, char16_t* at, size_t left);
};
size_t One(char16_t* at, uint32_t value) {
  *at = static_cast<char16_t>(value);
  return 1;
}
const UnitClass kUnitClasses[] = {
    {"ASCII", [](uint32_t r, char16_t* at, size_t) { return One(at, 0x20 + r % 0x5F); }},
    {"CR", [](uint32_t, char16_t* at, size_t) { return One(at, u'\r'); }},
    {"LF", [](uint32_t, char16_t* at, size_t) { return One(at, u'\n'); }},
    {"below U+0800", [](uint32_t r, char16_t* at, size_t) { return One(at, 0x80 + r % 0x780); }},
    {"BMP",
     [](uint32_t r, char16_t* at, size_t) {
       const uint32_t v = 0x800 + r % (0xFFFD - 0x800 - 0x800);
       return One(at, v < 0xD800 ? v : v + 0x800);
     }},
    // Characters that hold an LF's byte or a CR's (U+0A0D, U+300A, U+0D0A): a search by bytes
    // must not take them for breaks.
    {"LF byte inside",
     [](uint32_t r, char16_t* at, size_t) {
       constexpr char16_t kUnits[] = {0x0A0D, 0x300A, 0x0D0A, 0x0A0A, 0x0A00, 0xFF0A};
       return One(at, kUnits[r % 6]);
     }},
    {"lone high surrogate",
     [](uint32_t r, char16_t* at, size_t) { return One(at, 0xD800 + r % 0x400); }},
    {"lone low surrogate",
     [](uint32_t r, char16_t* at, size_t) { return One(at, 0xDC00 + r % 0x400); }},
    {"surrogate pair",
     [](uint32_t r, char16_t* at, size_t left) {
       if (left < 2) return One(at, 0xD800 + r % 0x400);
       at[0] = static_cast<char16_t>(0xD800 + r % 0x400);
       at[1] = static_cast<char16_t>(0xDC00 + (r >> 10) % 0x400);
       return size_t{2};
     }},
    {"U+FFFF", [](uint32_t, char16_t* at, size_t) { return One(at, 0xFFFF); }},
};

// One input and how it was made, for the failure message.
// The text is put together only for a failure.
struct Case {
  size_t length;
  size_t offset;
  const char* marker;      // the class put next to the boundaries (nullptr: random runs)
  const char* where;       // which boundaries
  const char* background;  // the class of all the other positions
  std::string Describe() const {
    return "seed " + std::to_string(kSeed) + ", length " + std::to_string(length) + ", offset " +
           std::to_string(offset) + ", " +
           (marker ? std::string(marker) + " " + where + " in " + background : "random runs");
  }
};

std::string Hex(const void* data, size_t bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes; ++i) {
    std::snprintf(b, sizeof b, "%02X ", static_cast<const uint8_t*>(data)[i]);
    s += b;
  }
  return s;
}

// Runs every kernel over bytes on each candidate set and on the portable one. The bytes sit at
// `offset` in a buffer of exactly their end, so that a read past them is the sanitizers' to
// see, and the outputs have exactly the room the kernels are promised.
void CompareBytes(const std::vector<char>& buffer, size_t offset, const Case& c,
                  std::mt19937& /*random*/) {
  const char* bytes = buffer.data() + offset;
  const size_t n = buffer.size() - offset;
  const auto fail = [&](const KernelSet& k, const char* kernel, const std::string& more) {
    ADD_FAILURE() << k.name << " " << kernel << " differs from the scalar kernel: " << c.Describe()
                  << more << "\n  bytes: " << Hex(bytes, n);
  };
  std::vector<char16_t> expectedOut(n);
  std::vector<char16_t> out(n);
  for (const KernelSet& k : kCandidates) {
    const size_t line = kScalar.widenAsciiLine(bytes, n, expectedOut.data());
    const size_t lineGot = k.widenAsciiLine(bytes, n, out.data());
    if (lineGot != line ||
        !std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(line), expectedOut.begin()))
      fail(k, "WidenAsciiLine",
           ": took " + std::to_string(lineGot) + ", not " + std::to_string(line));
    const size_t ascii = kScalar.widenAscii(bytes, n, expectedOut.data());
    const size_t asciiGot = k.widenAscii(bytes, n, out.data());
    if (asciiGot != ascii ||
        !std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(ascii), expectedOut.begin()))
      fail(k, "WidenAscii",
           ": took " + std::to_string(asciiGot) + ", not " + std::to_string(ascii));
    size_t written = 0;
    size_t gotWritten = 0;
    const size_t took = kScalar.utf8LineToUtf16(bytes, n, expectedOut.data(), written);
    const size_t gotTook = k.utf8LineToUtf16(bytes, n, out.data(), gotWritten);
    if (gotTook != took || gotWritten != written ||
        !std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(written),
                    expectedOut.begin()))
      fail(k, "Utf8LineToUtf16",
           ": took " + std::to_string(gotTook) + " bytes for " + std::to_string(gotWritten) +
               " characters, not " + std::to_string(took) + " for " + std::to_string(written));
    // Base64 lines in exactly the room promised, so that a write past it is seen.
    const auto* data = reinterpret_cast<const uint8_t*>(bytes);
    std::vector<char> lines(Base64LinesRoom(n));
    std::vector<char> gotLines(lines.size());
    lines.resize(kScalar.base64Lines(data, n, lines.data()));
    gotLines.resize(k.base64Lines(data, n, gotLines.data()));
    if (gotLines != lines)
      fail(k, "Base64Lines",
           ": gave " + std::string(gotLines.begin(), gotLines.end()) + "\n  not " +
               std::string(lines.begin(), lines.end()));
  }
}

// The same for UTF-16 text.
void CompareUnits(const std::vector<char16_t>& buffer, size_t offset, const Case& c,
                  std::mt19937& random) {
  const char16_t* text = buffer.data() + offset;
  const size_t n = buffer.size() - offset;
  const auto fail = [&](const KernelSet& k, const char* kernel, const std::string& more) {
    ADD_FAILURE() << k.name << " " << kernel << " differs from the scalar kernel: " << c.Describe()
                  << more << "\n  units: " << Hex(text, n * 2);
  };
  for (const KernelSet& k : kCandidates) {
    if (k.findLF(text, n) != kScalar.findLF(text, n)) fail(k, "FindLF", "");
    if (k.plainRun(text, n) != kScalar.plainRun(text, n)) fail(k, "PlainRun", "");
  }
  // Room for all of it, and a random share of that, cutting the output anywhere.
  const size_t rooms[] = {3 * n, n > 0 ? random() % (3 * n + 1) : 0};
  std::vector<uint8_t> expected(3 * n);
  for (const size_t room : rooms) {
    for (const bool lfAsCrlf : {false, true}) {
      const size_t wrote = kScalar.utf16ToUtf8(text, n, expected.data(), room, lfAsCrlf);
      for (const KernelSet& k : kCandidates) {
        std::vector<uint8_t> got(room);
        got.resize(k.utf16ToUtf8(text, n, got.data(), room, lfAsCrlf));
        if (!std::equal(got.begin(), got.end(), expected.begin(),
                        expected.begin() + static_cast<ptrdiff_t>(wrote)))
          fail(k, "Utf16ToUtf8",
               ": room " + std::to_string(room) + (lfAsCrlf ? ", LF as CR LF" : "") + ", gave " +
                   Hex(got.data(), got.size()) + "\n  not " + Hex(expected.data(), wrote));
      }
    }
  }
}

uint32_t Draw(std::mt19937& random) { return static_cast<uint32_t>(random()); }

// The inputs: for every length up to kMaxLength, at every offset, text made of random runs of
// random classes; and with every class as the background, every class put at every position
// next to a block boundary (the last of a block, the first of the next) and at the very end.
// Block boundaries count from the start of the text, where the vector kernels start their
// blocks.
template <class Unit, class Fill, class Compare>
void ForEachInput(size_t block, size_t classes, const char* const* names, Fill fill,
                  Compare compare) {
  std::mt19937 random(kSeed);
  for (size_t length = 0; length <= kMaxLength; ++length) {
    for (size_t offset = 0; offset < kOffsets; ++offset) {
      std::vector<Unit> buffer(offset + length);
      for (size_t i = 0; i < length;) {
        const size_t cls = random() % classes;
        const size_t run = 1 + random() % (random() % 2 ? 4 : 40);
        for (size_t k = 0; k < run && i < length; ++k)
          i += fill(cls, Draw(random), buffer, offset + i);
      }
      compare(buffer, offset, Case{length, offset, nullptr, nullptr, nullptr}, random);
      if (::testing::Test::HasFailure()) return;
    }
    for (size_t background = 0; background < classes; ++background) {
      for (size_t marker = 0; marker < classes; ++marker) {
        for (const size_t phase : {block - 1, size_t{0}, block}) {  // block: the last one only
          const size_t offset = random() % kOffsets;
          std::vector<Unit> buffer(offset + length);
          for (size_t i = 0; i < length;) i += fill(background, Draw(random), buffer, offset + i);
          for (size_t i = 0; i < length;) {
            const bool at = phase == block ? i + 1 == length : i % block == phase;
            i += at ? fill(marker, Draw(random), buffer, offset + i) : 1;
          }
          const char* where = phase == block ? "at the end"
                              : phase == 0   ? "first of each block"
                                             : "last of each block";
          compare(buffer, offset, Case{length, offset, names[marker], where, names[background]},
                  random);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

TEST(TextKernelsTest, EveryKernelOverBytesAgreesWithTheScalarOne) {
  std::vector<const char*> names;
  for (const auto& c : kByteClasses) names.push_back(c.name);
  ForEachInput<char>(
      16, std::size(kByteClasses), names.data(),
      [](size_t cls, uint32_t r, std::vector<char>& buffer, size_t at) {
        return kByteClasses[cls].pick(r, buffer.data() + at, buffer.size() - at);
      },
      CompareBytes);
}

TEST(TextKernelsTest, EveryKernelOverUtf16AgreesWithTheScalarOne) {
  std::vector<const char*> names;
  for (const auto& c : kUnitClasses) names.push_back(c.name);
  ForEachInput<char16_t>(
      8, std::size(kUnitClasses), names.data(),
      [](size_t cls, uint32_t r, std::vector<char16_t>& buffer, size_t at) {
        return kUnitClasses[cls].pick(r, buffer.data() + at, buffer.size() - at);
      },
      CompareUnits);
}

TEST(TextKernelsTest, TheBuildUsesTheKernelsItWasConfiguredFor) {
#if defined(__SSE2__) && !defined(DAVOZAVEV_EXPECT_SCALAR_KERNELS)
  EXPECT_STREQ(ActiveKernels(), "sse2");
#else
  EXPECT_STREQ(ActiveKernels(), "scalar");
#endif
}

}  // namespace
