// SPDX-License-Identifier: MIT
#include "transport/IdBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "transport/IdException.h"

namespace {

TIdBytes Bytes(const std::string& s) { return TIdBytes(s.begin(), s.end()); }

// What the queue holds, as a copy that leaves it as it is.
std::string Held(TIdBuffer& b) {
  TIdBytes all;
  b.ExtractToBytes(all, -1, true, 0);
  return std::string(all.begin(), all.end());
}

// Writes at the end and in the middle, removals and extractions in a random order, against a
// plain string: with a small growth factor the queue grows, moves its head back and shrinks many
// times, and must hold the same bytes in the same order throughout. It never holds more memory
// than its largest content so far plus one growth step, and none once it is empty.
TEST(IdBufferTest, KeepsItsBytesInOrderThroughGrowthAndCompaction) {
  constexpr int32_t kGrowth = 16;
  TIdBuffer b(kGrowth);
  std::string model;
  size_t largest = 0;
  std::mt19937 random(20261213);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const size_t op = below(4);
    if (op == 0 || model.empty()) {
      std::string bytes(1 + below(3 * kGrowth), '\0');
      for (char& ch : bytes) ch = static_cast<char>('a' + below(26));
      b.Write(Bytes(bytes));
      model += bytes;
    } else if (op == 1) {
      const std::string bytes(1 + below(5), static_cast<char>('A' + below(26)));
      const size_t at = below(model.size());
      b.Write(Bytes(bytes), static_cast<int32_t>(at));
      model.insert(at, bytes);
    } else if (op == 2) {
      const size_t n = 1 + below(2 * kGrowth);
      b.Remove(static_cast<int32_t>(n));
      model.erase(0, n);
    } else {
      const size_t n = 1 + below(model.size());
      TIdBytes out;
      b.ExtractToBytes(out, static_cast<int32_t>(n));
      ASSERT_EQ(std::string(out.begin(), out.end()), model.substr(0, n));
      model.erase(0, n);
    }
    largest = std::max(largest, model.size());
    ASSERT_EQ(b.Size(), static_cast<int32_t>(model.size()));
    ASSERT_EQ(Held(b), model);
    if (!model.empty()) {
      ASSERT_EQ(b.PeekByte(0), static_cast<uint8_t>(model[0]));
      ASSERT_EQ(b.PeekByte(static_cast<int32_t>(model.size()) - 1),
                static_cast<uint8_t>(model.back()));
    }
    ASSERT_LE(b.Capacity(), static_cast<int32_t>(largest) + kGrowth);
    if (model.empty()) {
      ASSERT_EQ(b.Capacity(), 0);
    }
  }
}

// A burst that is read away gives its memory back: a queue that held a megabyte and is read down
// to a few bytes keeps about as much as it holds, not the burst's size.
TEST(IdBufferTest, ReadingABurstAwayGivesItsMemoryBack) {
  constexpr int32_t kGrowth = 2048;
  TIdBuffer b(kGrowth);
  b.Write(TIdBytes(1 << 20, 'x'));
  while (b.Size() > 10) b.Remove(std::min(b.Size() - 10, 1000));
  EXPECT_EQ(b.Size(), 10);
  EXPECT_LE(b.Capacity(), 10 + 2 * kGrowth);
  b.Remove(10);
  EXPECT_EQ(b.Capacity(), 0);
}

TEST(IdBufferTest, RemoveReportsConsumedBytes) {
  int32_t reported = 0;
  TIdBuffer b([&](TIdBuffer*, int32_t n) { reported += n; });
  b.Write(Bytes("hello"));
  b.Remove(2);
  b.Remove(10);
  EXPECT_EQ(reported, 5);
  EXPECT_EQ(b.Size(), 0);
}

TEST(IdBufferTest, IndexOfAndItsErrors) {
  TIdBuffer b;
  EXPECT_EQ(b.IndexOf(Bytes("\n")), -1);  // empty queue: no checks at all
  b.Write(Bytes("ab\r\ncd\r\n"));
  b.Remove(1);
  EXPECT_EQ(b.IndexOf(Bytes("\r\n")), 1);
  EXPECT_EQ(b.IndexOf(Bytes("\r\n"), 2), 5);
  EXPECT_EQ(b.IndexOf(Bytes("\r\nx")), -1);
  try {
    b.IndexOf(TIdBytes{});
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"バッファの終了文字を指定する必要があります。");
  }
  for (int32_t start : {-1, 7}) {
    try {
      b.IndexOf(Bytes("\n"), start);
      FAIL() << start;
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), u"バッファの開始位置が無効です。");
    }
  }
}

TEST(IdBufferTest, ExtractAndInsert) {
  TIdBuffer b;
  b.Write(Bytes("world"));
  b.Write(Bytes("hello "), 0);
  TIdBytes out = Bytes(">");
  b.ExtractToBytes(out, 3, true, 6);  // copy from position 6, the queue keeps it
  EXPECT_EQ(out, Bytes(">wor"));
  EXPECT_EQ(b.Size(), 11);
  TIdBytes head(2, 'x');
  b.ExtractToBytes(head, 5, false);
  EXPECT_EQ(head, Bytes("hello"));
  EXPECT_THROW(b.ExtractToBytes(out, 7), EIdNotEnoughDataInBuffer);
  EXPECT_EQ(b.Size(), 6);
  EXPECT_EQ(b.ExtractToString(1), u" ");
  EXPECT_EQ(b.ExtractToString(-1, IdTextEncoding_UTF8()), u"world");
}

}  // namespace
