// SPDX-License-Identifier: MIT
#include "transport/IdBuffer.h"

#include <gtest/gtest.h>

#include "transport/IdException.h"

namespace {

TIdBytes Bytes(const std::string& s) { return TIdBytes(s.begin(), s.end()); }

TEST(IdBufferTest, GrowthAndCompactionFollowTheGrowthFactor) {
  TIdBuffer b(16);
  b.Write(Bytes("0123456789"));
  EXPECT_EQ(b.Capacity(), 10);  // an empty queue takes an exact copy
  b.Write(Bytes("abcde"));
  EXPECT_EQ(b.Capacity(), 5 + 10 + 16);
  b.Write(Bytes("xyz"));  // fits in the slack: no growth
  EXPECT_EQ(b.Capacity(), 31);
  EXPECT_EQ(b.Size(), 18);
  b.Remove(16);  // head 16 is not beyond the growth factor: nothing moves
  EXPECT_EQ(b.Capacity(), 31);
  EXPECT_EQ(b.PeekByte(0), 'y');
  b.Write(Bytes("!"));  // an append compacts the head first (without shrinking)
  EXPECT_EQ(b.Capacity(), 31);
  b.Write(Bytes(std::string(40, 'q')));
  EXPECT_EQ(b.Capacity(), 40 + 3 + 16);
  b.Remove(20);  // head beyond 16: compacted and shrunk to size + growth
  EXPECT_EQ(b.Size(), 23);
  EXPECT_EQ(b.Capacity(), 23 + 16);
  EXPECT_EQ(b.ExtractToString(), std::u16string(23, u'q'));
  EXPECT_EQ(b.Capacity(), 0);  // emptied: the array is released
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
