// Registry lookups compare names without regard to letter case, folding 16
// plain ASCII bytes at a time and every other byte through the locale's
// tables; and a read's local buffer, however it was allocated, holds the data
// followed by zeros.
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gmem_test_support.h"

using namespace gmemtest;

namespace {

class Lookup : public GmemTest {
 protected:
  // Registers name without mapping it (the client is not involved).
  void Register(const std::string& name) {
    ASSERT_NE(gmem.GetSegment(name.c_str(), 8, 0, 0, 1), nullptr) << gmem.GetLastError();
  }
  bool Found(const std::string& name) {
    return gmem.GetSegment(name.c_str(), 0, 0, 0, 0) != nullptr;
  }
};

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Lengths around the 16-byte blocks and at the limit; each name mixes lower
// case letters with the neighbours of the letter range that must not fold:
// '`' (0x60) and '{' (0x7B) sit 0x20 above '@' and '[', as 'a' sits above 'A'.
TEST_F(Lookup, EveryLengthMatchesInAnyCaseAndNothingElse) {
  const std::string alphabet = "ab`c{d0_e~fz9@g[h";
  for (std::size_t length : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 999u, 1000u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += alphabet[(i * 7 + length) % alphabet.size()];
    Register(name);
    EXPECT_TRUE(Found(name));
    EXPECT_TRUE(Found(Upper(name)));
    // One byte changed at the start, in the middle of a block, at a block
    // edge and at the end.
    for (std::size_t at :
         {std::size_t{0}, length / 2, std::size_t{15}, std::size_t{16}, length - 1}) {
      if (at >= length) continue;
      std::string other = Upper(name);
      const char c = other[at];
      other[at] = (c >= 'A' && c <= 'Z') ? (c == 'Z' ? 'Y' : char(c + 1))  // another letter
                  : c == '`'             ? '@'
                  : c == '{'             ? '['
                  : c == '@'             ? '`'
                  : c == '['             ? '{'
                                         : 'q';
      EXPECT_FALSE(Found(other)) << "changed at " << at << ": " << other.substr(0, 40);
    }
    if (length > 1) {
      EXPECT_FALSE(Found(name.substr(0, length - 1))) << "a prefix";
    }
    if (length < 1000) {
      EXPECT_FALSE(Found(name + "a")) << "one byte longer";
    }
    gmem.DelSegment(name.c_str());  // registered, never mapped: nothing for the client
    EXPECT_FALSE(Found(name));
  }
  // Names above 1000 characters are refused before any lookup.
  EXPECT_FALSE(Found(std::string(1001, 'a')));
  EXPECT_STREQ(
      gmem.GetLastError(),
      "Length of global memory segment name exceeds maximum length for VYR variable names.");
}

// In the C locale bytes above 0x7F are not letters: they stay as they are,
// also inside a block of otherwise plain ASCII.
TEST_F(Lookup, BytesAboveAsciiStayInTheCLocale) {
  const std::string name = "segment_with_\xE9_accent_" + UniqueName("c");
  Register(name);
  EXPECT_TRUE(Found(Upper(name)));
  std::string capital = Upper(name);
  capital[13] = '\xC9';
  EXPECT_FALSE(Found(capital));
}

// A single-byte locale whose case rules differ from ASCII: in Turkish
// ISO-8859-9, toupper('i') is the dotted capital I (0xDD), not 'I'. The key
// made there keeps 0xDD; back in the C locale the same name folds to 'I' and
// no longer finds it, so the lookup follows the locale of the moment.
TEST_F(Lookup, FoldingFollowsTheCurrentLocale) {
  if (std::system("command -v localedef >/dev/null 2>&1") != 0 ||
      !std::filesystem::exists("/usr/share/i18n/locales/tr_TR"))
    GTEST_SKIP() << "localedef or the Turkish locale source is not installed";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("gmem_locale_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string command = "localedef -i tr_TR -f ISO-8859-9 '" +
                              (dir / "tr_TR.ISO-8859-9").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0 ||
      !std::filesystem::exists(dir / "tr_TR.ISO-8859-9" / "LC_CTYPE")) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "localedef could not build tr_TR.ISO-8859-9";
  }
  ::setenv("LOCPATH", dir.c_str(), 1);
  const bool switched = std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9") != nullptr;
  ::unsetenv("LOCPATH");
  if (!switched) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "setlocale refused the generated locale";
  }
  const std::string name = "turkish_lookup_with_i_" + UniqueName("x");
  std::string dotted = Upper(name);
  for (std::size_t i = 0; i < name.size(); ++i)
    if (name[i] == 'i') dotted[i] = '\xDD';
  Register(name);
  EXPECT_STREQ(gmem.GetSegment(name.c_str(), 0, 0, 0, 0)->GetKey(), dotted.c_str());
  EXPECT_TRUE(Found(name));
  EXPECT_TRUE(Found(dotted));
  EXPECT_FALSE(Found(Upper(name))) << "'I' is not the capital of 'i' here";

  std::setlocale(LC_CTYPE, "C");
  EXPECT_FALSE(Found(name)) << "in the C locale 'i' folds to 'I'";
  EXPECT_TRUE(Found(dotted));
  gmem.DelSegment(dotted.c_str());
  EXPECT_FALSE(Found(dotted));
  std::filesystem::remove_all(dir);
}

// A fresh local buffer reads as zeros beyond what a read put there, even when
// the allocator hands back memory that was used before.
TEST(LocalBuffer, NewBuffersHoldTheDataThenZeros) {
  std::vector<unsigned char> slot(4096 + GMEM_SEGMENT_OVERHEAD, 0);
  CMemVar writer;
  ASSERT_EQ(writer.Initialize(slot.data(), slot.size()), 1);

  auto dirtyHeap = [] {
    // Blocks of the sizes the reads below ask for, filled and freed, so that
    // the next allocation of those sizes likely reuses them.
    for (std::size_t size : {1024u, 4096u}) {
      void* p = std::malloc(size);
      ASSERT_NE(p, nullptr);
      std::memset(p, 0xA5, size);
      std::free(p);
    }
  };
  auto zerosFrom = [](const char* data, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (data[i] != 0) return false;
    return true;
  };

  const double values[3] = {1.5, 2.5, 3.5};
  TestArray a;
  MakeNumericArray(a, VYR_TYP_DOUBLE, {3}, values, sizeof values);
  ASSERT_EQ(writer.WriteVar(&a.var, 0, 0, nullptr), 0);
  {
    dirtyHeap();
    CMemVar reader;
    ASSERT_EQ(reader.Initialize(slot.data(), slot.size()), 1);
    VYR_VARIABLE* r = reader.ReadVar(0, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(reader.GetBufferCapacity(), 1024u);
    EXPECT_EQ(std::memcmp(r->value.arr->data, values, sizeof values), 0);
    EXPECT_TRUE(zerosFrom(r->value.arr->data, sizeof values, 1024));
  }
  VYR_VARIABLE s = StringScalar("hello");
  ASSERT_EQ(writer.WriteVar(&s, 0, 0, nullptr), 0);
  {
    dirtyHeap();
    CMemVar reader;
    ASSERT_EQ(reader.Initialize(slot.data(), slot.size()), 1);
    VYR_VARIABLE* r = reader.ReadVar(0, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->value.str.text, "hello");
    EXPECT_TRUE(zerosFrom(r->value.str.text, 5, 1024));
  }
  {
    // Asked for directly, a buffer is zeros throughout.
    dirtyHeap();
    CMemVar reader;
    char* buffer = reader.ReAllocLocalBufferArea(4096);
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(zerosFrom(buffer, 0, 4096));
  }
}

}  // namespace
