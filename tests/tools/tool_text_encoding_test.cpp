// The tool turns whatever bytes a file holds into valid UTF-8 without
// dropping anything: valid UTF-8 as is, else the .cpg's code page, else Latin-1.
#include <gtest/gtest.h>

#include <fstream>

#include "text_encoding.h"
#include "tool_test_support.h"

using vyrshape::codePageToCharset;
using vyrshape::isValidUtf8;
using vyrshape::readCodePageFile;
using vyrshape::TextDecoder;

TEST(TextEncoding, Utf8ValidationRejectsEveryMalformedForm) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"S\xC3\xA3o Paulo", true},   // two-byte form
      {"\xE2\x82\xAC", true},       // euro sign, three bytes
      {"\xF0\x9F\x98\x80", true},   // four bytes
      {"\xC3", false},              // truncated
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // lone continuation byte
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"Ouro Pr\xEAto", false},  // Latin-1 text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(TextEncoding, CodePageNamesMapToCharsets) {
  const struct {
    const char* cpg;
    const char* charset;
  } cases[] = {
      {"UTF-8", "UTF-8"},
      {"utf8\n", "UTF-8"},
      {"65001", "UTF-8"},
      {"1252", "CP1252"},
      {"ANSI 1251", "CP1251"},
      {"CP1250", "CP1250"},
      {"88591", "ISO-8859-1"},
      {"8859-5", "ISO-8859-5"},
      {"ISO-8859-7", "ISO-8859-7"},
      {"ISO88595", "ISO-8859-5"},
      {"", ""},
      {"no such code page", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codePageToCharset(c.cpg), c.charset) << c.cpg;
  }
}

TEST(TextEncoding, DecodingKeepsUtf8AndDecodesEveryOtherByte) {
  const struct {
    const char* charset;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"", "S\xC3\xA3o Paulo", "S\xC3\xA3o Paulo"},  // valid UTF-8 stays
      {"", "Ouro Pr\xEAto", "Ouro Pr\xC3\xAAto"},    // Latin-1 by default
      {"UTF-8", "caf\xE9", "caf\xC3\xA9"},           // declared UTF-8 but not: Latin-1
      {"CP1251", "\xCC\xEE\xF1\xEA\xE2\xE0",         // Cyrillic "Moskva"
       "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
      {"CP1252", "\x80 5", "\xE2\x82\xAC 5"},  // euro sign in 1252
      {"CP1252", "a\x81z", "a\xC2\x81z"},      // undefined in 1252: Latin-1
      {"CP932", "x\x82", "x\xC2\x82"},         // truncated double byte: Latin-1
  };
  for (const auto& c : cases) {
    const std::string got = TextDecoder(c.charset).toUtf8(c.bytes);
    EXPECT_EQ(got, c.utf8) << c.charset << " " << testing::PrintToString(c.bytes);
    EXPECT_TRUE(isValidUtf8(got));
  }
}

TEST(TextEncoding, EveryByteValueSurvivesDecoding) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (const char* cs : {"", "CP1252", "CP1251", "ISO-8859-5", "CP437"}) {
    const std::string out = TextDecoder(cs).toUtf8(all);
    EXPECT_TRUE(isValidUtf8(out)) << cs;
    size_t chars = 0;  // one character per input byte: nothing dropped
    for (unsigned char c : out) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, all.size()) << cs;
  }
}

TEST(TextEncoding, CodePageFileIsFoundBesideAnyOfTheThreeFiles) {
  tooltest::TempDir dir;
  std::ofstream(dir.file("roads.cpg")) << "ANSI 1251\r\n";
  for (const char* name : {"roads.shp", "roads.dbf", "roads.SHX", "roads"}) {
    EXPECT_EQ(codePageToCharset(readCodePageFile(dir.file(name))), "CP1251") << name;
  }
  EXPECT_EQ(readCodePageFile(dir.file("rivers.shp")), "");
}
