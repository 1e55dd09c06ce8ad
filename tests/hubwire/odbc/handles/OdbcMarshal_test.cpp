// Text and buffer marshalling: the vectors of the ODBC text rules, and cuts
// that fill the room whatever they split, so that pieces join to the value.
#include "hubwire/odbc/handles/OdbcMarshal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace hubwire::odbc;

std::u16string u16(const char16_t* s) { return std::u16string(s); }
SQLWCHAR* w(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }
SQLCHAR* n(std::string& s) { return reinterpret_cast<SQLCHAR*>(s.data()); }

const std::string JA = "\xE6\x97\xA5\xE6\x9C\xAC";  // two characters, six UTF-8 bytes

TEST(OdbcMarshal, ToStringNarrowAndWide) {
  std::string abc = "abc";
  EXPECT_EQ(toString(SQL_C_CHAR, n(abc), nullptr, 2), "ab");
  EXPECT_EQ(toString(SQL_C_CHAR, n(abc), nullptr, SQL_NTS), "abc");
  EXPECT_EQ(toString(SQL_C_CHAR, nullptr, nullptr, SQL_NTS), "");
  EXPECT_EQ(toString(SQL_C_CHAR, n(abc), nullptr, -1), "");
  EXPECT_EQ(toString(SQL_C_CHAR, n(abc), nullptr, 0), "");
  std::string withZero("a\0b", 3);
  EXPECT_EQ(toString(SQL_C_CHAR, n(withZero), nullptr, 3), withZero);
  // Wide counts are code units: a character above U+FFFF takes two.
  std::u16string emoji = u"x\U0001F600y";
  EXPECT_EQ(toString(SQL_C_WCHAR, nullptr, w(emoji), 3), "x\xF0\x9F\x98\x80");
  EXPECT_EQ(toString(SQL_C_WCHAR, nullptr, w(emoji), SQL_NTS), "x\xF0\x9F\x98\x80y");
  std::u16string lone = u"a";
  lone += char16_t(0xD800);
  lone += u"b";
  EXPECT_EQ(toString(SQL_C_WCHAR, nullptr, w(lone), SQL_NTS), "a\xEF\xBF\xBD" "b");
  // The pointer of the other kind is ignored; other targets give nothing.
  EXPECT_EQ(toString(SQL_C_WCHAR, n(abc), nullptr, SQL_NTS), "");
  EXPECT_EQ(toString(SQL_C_BINARY, n(abc), nullptr, 3), "");
  EXPECT_EQ(toString(SQL_C_CHAR, ApiText{n(abc), nullptr}, 1), "a");
}

TEST(OdbcMarshal, SplitDoubleNull) {
  std::string s("a=1\0b=2\0\0", 9);
  EXPECT_EQ(splitDoubleNull(SQL_C_CHAR, n(s), nullptr), (std::vector<std::string>{"a=1", "b=2"}));
  std::string empty("\0\0", 2);
  EXPECT_EQ(splitDoubleNull(SQL_C_CHAR, n(empty), nullptr), (std::vector<std::string>{""}));
  EXPECT_TRUE(splitDoubleNull(SQL_C_CHAR, nullptr, nullptr).empty());
  std::u16string ws(u"k=\u65E5\0z=2\0\0", 9);
  EXPECT_EQ(splitDoubleNull(SQL_C_WCHAR, nullptr, w(ws)), (std::vector<std::string>{"k=\xE6\x97\xA5", "z=2"}));
}

TEST(OdbcMarshal, Utf16le) {
  EXPECT_EQ(utf16le("A"), std::string("A\0", 2));
  EXPECT_EQ(utf16le("\xF0\x9F\x98\x80"), std::string("\x3D\xD8\x00\xDE", 4));
  EXPECT_EQ(utf16le("\xFF"), std::string("\xFD\xFF", 2));  // not UTF-8: U+FFFD
}

TEST(OdbcMarshal, CopyStringToOutputVectors) {
  char narrow[8];
  std::memset(narrow, 'x', sizeof narrow);
  SQLSMALLINT nAvail = -1;
  CopyResult r = copyStringToOutput(0, SQL_C_CHAR, "hello", ApiText{reinterpret_cast<SQLCHAR*>(narrow), nullptr}, 3,
                                    &nAvail);
  EXPECT_EQ(std::string(narrow, 3), std::string("he\0", 3));
  EXPECT_EQ(r.nCopied, 2);
  EXPECT_TRUE(r.bTruncated);
  EXPECT_EQ(nAvail, 5);

  SQLWCHAR wide[8];
  r = copyStringToOutput(0, SQL_C_WCHAR, "hello", ApiText{nullptr, wide}, 3, &nAvail);
  EXPECT_EQ(wide[0], 'h');
  EXPECT_EQ(wide[1], 'e');
  EXPECT_EQ(wide[2], 0);
  EXPECT_EQ(r.nCopied, 2);
  EXPECT_TRUE(r.bTruncated);
  EXPECT_EQ(nAvail, 5);

  // Available lengths count characters of the target form.
  r = copyStringToOutput(0, SQL_C_WCHAR, JA, ApiText{nullptr, wide}, 8, &nAvail);
  EXPECT_EQ(nAvail, 2);
  EXPECT_FALSE(r.bTruncated);
  r = copyStringToOutput(0, SQL_C_CHAR, JA, ApiText{reinterpret_cast<SQLCHAR*>(narrow), nullptr}, 8, &nAvail);
  EXPECT_EQ(nAvail, 6);
  EXPECT_FALSE(r.bTruncated);

  // A value that fills the capacity with its terminator is whole; one less truncates.
  r = copyStringToOutput<SQLSMALLINT>(0, SQL_C_CHAR, "abc", ApiText{reinterpret_cast<SQLCHAR*>(narrow), nullptr}, 4,
                                      nullptr);
  EXPECT_FALSE(r.bTruncated);
  r = copyStringToOutput<SQLSMALLINT>(0, SQL_C_CHAR, "abc", ApiText{reinterpret_cast<SQLCHAR*>(narrow), nullptr}, 3,
                                      nullptr);
  EXPECT_TRUE(r.bTruncated);
  EXPECT_EQ(std::string(narrow, 3), std::string("ab\0", 3));
}

TEST(OdbcMarshal, LargeWideCapacityIsReckonedWithoutOverflow) {
  std::string s(19000, 'q');
  std::vector<SQLWCHAR> buf(20000);
  SQLINTEGER nAvail = 0;
  const CopyResult r = copyStringToOutput(0, SQL_C_WCHAR, s, ApiText{nullptr, buf.data()}, 20000, &nAvail);
  EXPECT_EQ(r.nCopied, 19000);
  EXPECT_FALSE(r.bTruncated);
  EXPECT_EQ(buf[18999], 'q');
  EXPECT_EQ(buf[19000], 0);
  EXPECT_EQ(nAvail, 19000);
  // An available length beyond a SQLSMALLINT is stored as its largest value, never wrapped.
  SQLSMALLINT nShort = 0;
  copyStringToOutput(0, SQL_C_CHAR, std::string(40000, 'z'), ApiText{}, 0, &nShort);
  EXPECT_EQ(nShort, 32767);
}

TEST(OdbcMarshal, CopyBytesToOutputRules) {
  unsigned char buf[8];
  SQLLEN nAvail = 0;
  // Binary: no terminator, so a capacity equal to the length is whole.
  CopyResult r = copyBytesToOutput(0, SQL_C_BINARY, std::string_view("\x01\x02\x03", 3), buf, 3, &nAvail);
  EXPECT_EQ(r.nCopied, 3);
  EXPECT_FALSE(r.bTruncated);
  EXPECT_EQ(nAvail, 3);
  // A null buffer writes nothing but reports the length; an empty value is never truncated.
  r = copyStringToBytesOutput(0, SQL_C_CHAR, "abc", nullptr, 10, &nAvail);
  EXPECT_EQ(r.nCopied, 0);
  EXPECT_TRUE(r.bTruncated);
  EXPECT_EQ(nAvail, 3);
  r = copyStringToBytesOutput<SQLLEN>(0, SQL_C_CHAR, "", nullptr, 10, nullptr);
  EXPECT_FALSE(r.bTruncated);
  // A wide byte capacity of 1 writes nothing.
  std::memset(buf, 0xAA, sizeof buf);
  r = copyStringToBytesOutput<SQLLEN>(0, SQL_C_WCHAR, "a", buf, 1, nullptr);
  EXPECT_EQ(r.nCopied, 0);
  EXPECT_EQ(buf[0], 0xAA);
  // The wide available length is in bytes.
  r = copyStringToBytesOutput(0, SQL_C_WCHAR, "ab", buf, 8, &nAvail);
  EXPECT_EQ(nAvail, 4);
  EXPECT_FALSE(r.bTruncated);
}

// Truncation counts bytes: the room before the terminator is filled, also
// when the cut falls inside a UTF-8 sequence, between the units of a
// surrogate pair or inside a unit (an odd wide capacity).
TEST(OdbcMarshal, TruncationFillsTheRoom) {
  struct Case {
    SQLSMALLINT target;
    std::string value;  // UTF-8
    std::int64_t capacity;
    std::string expectBytes;  // what lands before the terminator
  };
  const std::string pair = utf16le("\xF0\x9F\x98\x80");
  const Case cases[] = {
      {SQL_C_CHAR, "a" + JA, 4, "a\xE6\x97"},             // inside the 3-byte character
      {SQL_C_CHAR, "a" + JA, 5, "a\xE6\x97\xA5"},         // a whole character, by chance
      {SQL_C_CHAR, std::string("a\xFF\xFE", 3), 3, std::string("a\xFF", 2)},
      {SQL_C_WCHAR, "abc", 7, utf16le("abc").substr(0, 5)},  // odd capacity: inside a unit
      {SQL_C_WCHAR, "a\xF0\x9F\x98\x80", 6, utf16le("a") + pair.substr(0, 2)},  // between the pair's units
      {SQL_C_WCHAR, "a\xF0\x9F\x98\x80", 8, utf16le("a") + pair},
      {SQL_C_BINARY, "a" + JA, 2, "a\xE6"},
  };
  for (const Case& c : cases) {
    unsigned char buf[16];
    std::memset(buf, 0xAA, sizeof buf);
    const CopyResult r = copyStringToBytesOutput<SQLLEN>(0, c.target, c.value, buf, c.capacity, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(r.nCopied)), c.expectBytes)
        << c.target << " " << c.capacity;
    const std::size_t nTerm = c.target == SQL_C_WCHAR ? 2 : c.target == SQL_C_CHAR ? 1 : 0;
    for (std::size_t i = 0; i < nTerm; ++i) EXPECT_EQ(buf[r.nCopied + i], 0);
    EXPECT_EQ(buf[r.nCopied + nTerm], 0xAA) << "nothing written past the terminator";
    EXPECT_TRUE(r.bTruncated || r.nCopied == static_cast<std::int64_t>(c.expectBytes.size()));
  }
  // The pieces of a truncated value, each taken as its capacity less the
  // terminator, join to the value at any capacity.
  const std::string mixed = "a\xC3\xA9" + JA + "\xF0\x9F\x98\x80z";
  for (const SQLSMALLINT target : {SQL_C_CHAR, SQL_C_WCHAR}) {
    const std::string whole = target == SQL_C_WCHAR ? utf16le(mixed) : mixed;
    const std::int64_t nTerm = target == SQL_C_WCHAR ? 2 : 1;
    for (std::int64_t capacity = nTerm + 1; capacity <= 8; ++capacity) {
      std::string joined;
      std::string_view rest = whole;
      for (;;) {
        unsigned char buf[16];
        const CopyResult r = copyBytesToOutput<SQLLEN>(0, target, rest, buf, capacity, nullptr);
        joined.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(r.nCopied));
        if (!r.bTruncated) break;
        EXPECT_EQ(r.nCopied, capacity - nTerm);
        rest.remove_prefix(static_cast<std::size_t>(r.nCopied));
      }
      EXPECT_EQ(joined, whole) << target << " " << capacity;
    }
  }
}

TEST(OdbcMarshal, ValidCharBufferLength) {
  EXPECT_FALSE(validCharBufferLength(0, "f", SQL_C_WCHAR, 7));
  EXPECT_TRUE(validCharBufferLength(0, "f", SQL_C_CHAR, 7));
  EXPECT_TRUE(validCharBufferLength(0, "f", SQL_C_WCHAR, 0));
  EXPECT_TRUE(validCharBufferLength(0, "f", SQL_C_CHAR, 0));
  EXPECT_FALSE(validCharBufferLength(0, "f", SQL_C_WCHAR, -1));
  EXPECT_FALSE(validCharBufferLength(0, "f", SQL_C_CHAR, -1));
}

}  // namespace
