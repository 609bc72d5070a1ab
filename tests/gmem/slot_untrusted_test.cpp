// A reader never trusts the slot: damaged headers are reported as invalid
// data (-8), copy or no copy, and nothing outside the mapping is read (the
// slots here are heap blocks of the exact mapped size, so ASan sees any
// stray read). A writer refuses descriptors it cannot store.
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "gmem_test_support.h"

using namespace gmemtest;

namespace {

// A slot of exactly `mapped` bytes on the heap.
struct Slot {
  // The vector keeps its size after construction, so the pointers from h() and area(), and the one
  // handed to Initialize, stay valid as long as the slot lives.
  explicit Slot(std::uint64_t mapped) : bytes(mapped, 0) {}
  GMemSlotHeader* h() { return reinterpret_cast<GMemSlotHeader*>(bytes.data()); }
  // The data starts at byte 624. A string scalar keeps its text here and its length in the
  // header's value; a string array keeps its 16-byte entries here, followed by the texts.
  unsigned char* area() { return bytes.data() + 624; }
  std::vector<unsigned char> bytes;
};

// Copies bytes, so p need not be aligned for T. Callers spell T out because it decides how much is
// overwritten: Poke<std::int32_t> changes four bytes, where an int64 would also hit the four after
// them.
template <typename T>
void Poke(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// A failed ASSERT returns from this helper only: the test is marked failed, but its caller goes
// on.
void WriteOrDie(CMemVar& var, VYR_VARIABLE* v) {
  VYR_GMEM_ERROR_STATE st{};
  ASSERT_EQ(var.WriteVar(v, 0, 0, &st), 0) << var.GetErrorText();
}

// One way to damage a slot. kind picks the healthy value written beforehand, so harm can rely on a
// known layout: 2 x 4 doubles, "hello", or the array "abc", "", "de".
struct Damage {
  const char* what;
  int kind;  // 0 numeric array, 1 string scalar, 2 string array
  std::function<void(Slot&)> harm;
};

TEST(UntrustedSlot, DamagedHeadersAreInvalidData) {
  constexpr std::int64_t big = std::int64_t(1) << 32;
  // The numbers fit the 64 data bytes mapped below. A string length of 64 leaves no room for the
  // terminator, area()[5] is the terminator of "hello", and area()[48 + 3] is that of "abc", which
  // follows three 16-byte entries.
  const Damage cases[] = {
      {"65 dimensions", 0, [](Slot& s) { s.h()->nDims = 65; }},
      {"negative dimensions", 0, [](Slot& s) { s.h()->nDims = -1; }},
      {"count is not the product", 0, [](Slot& s) { s.h()->count = 7; }},
      {"dimension 0", 0,
       [](Slot& s) {
         // The count is changed too, so it still equals the product 0; comparing the two would not
         // reveal this damage.
         s.h()->dims[0] = 0;
         s.h()->count = 0;
       }},
      {"negative dimension", 0,
       [](Slot& s) {
         s.h()->dims[0] = -2;
         s.h()->count = -8;
       }},
      {"product overflows", 0,
       [](Slot& s) {
         // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits. A reader that multiplied without an
         // overflow check would find its product equal to this count.
         s.h()->dims[0] = big;
         s.h()->dims[1] = big;
         s.h()->count = 0;
       }},
      {"count times size overflows", 0,
       [](Slot& s) {
         // The dimension and the count agree and both fit in 64 bits, but 2^61 elements of 8 bytes
         // make 2^64 bytes, which wraps to 0.
         s.h()->nDims = 1;
         s.h()->dims[0] = std::int64_t(1) << 61;
         s.h()->count = std::int64_t(1) << 61;
       }},
      {"data size beyond the mapping", 0,
       [](Slot& s) {
         s.h()->dataSize = 4096;
         s.h()->dims[1] = 128;
         s.h()->count = 512;
       }},
      {"data size not count times size", 0, [](Slot& s) { s.h()->dataSize = 16; }},
      {"negative data size", 0, [](Slot& s) { s.h()->dataSize = -8; }},
      {"element size wrong", 0, [](Slot& s) { s.h()->eltSize = 1; }},
      {"unknown write status", 0, [](Slot& s) { s.h()->writeStatus = 5; }},
      {"unknown type after status -2", 0,
       [](Slot& s) {
         s.h()->writeStatus = -2;
         s.h()->type = 1000;
       }},
      {"type code out of range", 0, [](Slot& s) { s.h()->type = -3; }},
      {"string longer than the mapping", 1,
       [](Slot& s) { Poke<std::int64_t>(s.h()->value, 100000); }},
      {"string length negative", 1, [](Slot& s) { Poke<std::int64_t>(s.h()->value, -1); }},
      {"string length at the end of the area", 1,
       [](Slot& s) { Poke<std::int64_t>(s.h()->value, 64); }},
      {"string without terminator", 1, [](Slot& s) { s.area()[5] = 'x'; }},
      {"entry offset before the texts", 2, [](Slot& s) { Poke<std::int64_t>(s.area() + 8, 0); }},
      {"entry offset negative", 2, [](Slot& s) { Poke<std::int64_t>(s.area() + 8, -1000); }},
      {"entry offset huge", 2,
       [](Slot& s) { Poke<std::int64_t>(s.area() + 8, std::numeric_limits<std::int64_t>::max()); }},
      {"entry length past the data", 2, [](Slot& s) { Poke<std::int32_t>(s.area(), 40); }},
      {"entry length negative", 2, [](Slot& s) { Poke<std::int32_t>(s.area() + 16, -4); }},
      {"text without terminator", 2, [](Slot& s) { s.area()[48 + 3] = 'x'; }},
      {"entries share one long text", 2,
       [](Slot& s) {
         // Three entries on the 3-character text of entry 0 need more room
         // than the texts take in the slot.
         for (int i = 1; i < 3; ++i) {
           // Offsets count from the entry itself, so 48 - 16 * i leads back to byte 48, where
           // "abc" starts: 32 for entry 1, 16 for entry 2. Three copies of "abc" with terminators
           // need 12 bytes, while the texts in the slot take 4 + 1 + 3 = 8.
           Poke<std::int32_t>(s.area() + 16 * i, 3);
           Poke<std::int64_t>(s.area() + 16 * i + 8, 48 - 16 * i);
         }
       }},
  };
  for (const auto& c : cases) {
    for (int noCopy : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (noCopy ? " (no copy)" : " (copy)"));
      // Each mode gets a new slot, so the second read does not depend on what the first one left
      // behind.
      Slot slot(640 + 64);
      CMemVar var;
      ASSERT_EQ(var.Initialize(slot.bytes.data(), slot.bytes.size()), 1);
      TestArray a;
      std::vector<double> d(8, 2.5);
      VYR_VARIABLE s = StringScalar("hello");
      if (c.kind == 0) {
        // Eight doubles are 64 bytes and fill the data room exactly.
        MakeNumericArray(a, VYR_TYP_DOUBLE, {2, 4}, d.data(), 64);
        WriteOrDie(var, &a.var);
      } else if (c.kind == 1) {
        WriteOrDie(var, &s);
      } else {
        MakeStringArray(a, {"abc", "", "de"});
        WriteOrDie(var, &a.var);
      }
      // The damage has to follow the write, which fills in the header and would undo it.
      c.harm(slot);
      VYR_GMEM_ERROR_STATE st{};
      EXPECT_EQ(var.ReadVar(noCopy, &st), nullptr);
      EXPECT_EQ(st.status, GMEM_ERR_INVALID_DATA);
      // rfind from position 0 tests for a prefix; details may follow it.
      EXPECT_EQ(std::string(var.GetErrorText()).rfind("Invalid data", 0), 0u) << var.GetErrorText();
      EXPECT_NE(var.Info(1), nullptr);  // the listing copes as well
    }
  }
}

TEST(UntrustedSlot, ShorterMappingThanTheWriterSees) {
  // The writer's mapping holds 4 KiB of data; a reader that mapped only 64
  // data bytes must not follow the header beyond its mapping.
  Slot wide(640 + 4096);
  CMemVar writer;
  ASSERT_EQ(writer.Initialize(wide.bytes.data(), wide.bytes.size()), 1);
  std::vector<double> d(512, 1.0);
  TestArray a;
  MakeNumericArray(a, VYR_TYP_DOUBLE, {512}, d.data(), 4096);
  WriteOrDie(writer, &a.var);
  // The copy is a heap block of its own, 704 bytes long, so ASan notices a read past its end;
  // inside the wide slot such a read would land in valid memory. The header agrees with itself
  // (512 * 8 = 4096), and only the size given to Initialize contradicts it.
  std::vector<unsigned char> narrow(wide.bytes.begin(), wide.bytes.begin() + 640 + 64);
  CMemVar reader;
  ASSERT_EQ(reader.Initialize(narrow.data(), narrow.size()), 1);
  for (int noCopy : {0, 1}) {
    VYR_GMEM_ERROR_STATE st{};
    EXPECT_EQ(reader.ReadVar(noCopy, &st), nullptr);
    EXPECT_EQ(st.status, GMEM_ERR_INVALID_DATA);
  }
}

TEST(UntrustedSlot, WriterRefusesDescriptorsItCannotStore) {
  Slot slot(640 + 256);
  CMemVar var;
  ASSERT_EQ(var.Initialize(slot.bytes.data(), slot.bytes.size()), 1);
  std::vector<double> d(4, 1.0);
  struct Case {
    const char* what;
    std::function<void(TestArray&)> harm;
  } cases[] = {
      {"no descriptor", [](TestArray& a) { a.var.value.arr = nullptr; }},
      {"zero dimensions", [](TestArray& a) { a.desc.desc.nDims = 0; }},
      {"65 dimensions", [](TestArray& a) { a.desc.desc.nDims = 65; }},
      {"dimension 0", [](TestArray& a) { a.desc.desc.dims[0] = 0; }},
      {"negative dimension", [](TestArray& a) { a.desc.desc.dims[0] = -4; }},
      {"count overflows",
       [](TestArray& a) {
         a.desc.desc.nDims = 3;
         // The product is 2^90, too large for 64 bits although each dimension is harmless alone.
         for (int i = 0; i < 3; ++i) a.desc.desc.dims[i] = std::int64_t(1) << 30;
       }},
      {"bytes overflow", [](TestArray& a) { a.desc.desc.dims[0] = std::int64_t(1) << 61; }},
      {"no data", [](TestArray& a) { a.desc.desc.data = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestArray a;
    // Each case damages a fresh descriptor, while the slot and var are shared, so a refusal must
    // not keep the next write from being judged on its own.
    MakeNumericArray(a, VYR_TYP_DOUBLE, {4}, d.data(), 32);
    c.harm(a);
    VYR_GMEM_ERROR_STATE st{};
    EXPECT_EQ(var.WriteVar(&a.var, 0, 0, &st), -1);
    EXPECT_EQ(st.status, GMEM_ERR_INVALID_DATA);
    EXPECT_EQ(std::string(var.GetErrorText()).rfind("Invalid data: ", 0), 0u) << var.GetErrorText();
    // The refusal is also recorded in the slot, with type 0, so that a reader learns of it and
    // does not take an older value for the new one.
    EXPECT_EQ(slot.h()->writeStatus, GMEM_ERR_INVALID_DATA);
    EXPECT_EQ(slot.h()->type, 0);
    EXPECT_EQ(var.ReadVar(0, &st), nullptr);
    EXPECT_EQ(st.status, GMEM_ERR_INVALID_DATA);
    // The reader's text blames the last write, unlike the writer's own text checked above.
    EXPECT_STREQ(var.GetErrorText(), "Last global memory write generated an error: Invalid data");
  }
}

TEST(UntrustedSlot, WriterTakesOnlyWhatTheLengthsSay) {
  Slot slot(640 + 64);
  CMemVar var;
  ASSERT_EQ(var.Initialize(slot.bytes.data(), slot.bytes.size()), 1);
  // A text longer than its length is cut; a negative length is empty; a
  // null text with a length stores NULs.
  char text[] = "abcdefgh";
  VYR_VARIABLE s{};
  s.type = VYR_TYP_STRING;
  s.value.str.length = 3;
  s.value.str.text = text;
  WriteOrDie(var, &s);
  VYR_VARIABLE* r = var.ReadVar(0, nullptr);
  ASSERT_NE(r, nullptr);
  // The source has 'd' at index 3, so the terminator comes from the library and not from the
  // caller's text.
  EXPECT_STREQ(r->value.str.text, "abc");
  s.value.str.length = -5;
  WriteOrDie(var, &s);
  r = var.ReadVar(0, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value.str.length, 0);

  TestArray a;
  MakeStringArray(a, {"xy", "zz"});
  a.strings[0].length = -7;
  a.strings[1].text = nullptr;
  WriteOrDie(var, &a.var);
  // Two 16-byte entries make 32 bytes, the empty text needs 1 for its terminator, and the null
  // text of length 2 needs 2 NULs and a terminator.
  EXPECT_EQ(slot.h()->dataSize, 32 + 1 + 3);
  r = var.ReadVar(0, nullptr);
  ASSERT_NE(r, nullptr);
  const auto* str = reinterpret_cast<const VYR_STRING_DESC*>(r->value.arr->data);
  EXPECT_EQ(str[0].length, 0);
  EXPECT_EQ(str[1].length, 2);
  // The length is given explicitly because a C string comparison would stop at the first NUL and
  // prove nothing about the second.
  EXPECT_EQ(std::string(str[1].text, 2), std::string(2, '\0'));
}

TEST(UntrustedSlot, ArraysOfSixtyFourDimensions) {
  Slot slot(640 + 64);
  CMemVar var;
  ASSERT_EQ(var.Initialize(slot.bytes.data(), slot.bytes.size()), 1);
  std::vector<std::int64_t> dims(64, 1);
  // Only the last dimension differs from 1, so the product stays 3 (12 bytes of data) and a lost
  // or shifted dimension shows up.
  dims[63] = 3;
  std::vector<std::int32_t> v{1, 2, 3};
  TestArray a;
  MakeNumericArray(a, VYR_TYP_LONG, dims, v.data(), 12);
  WriteOrDie(var, &a.var);
  VYR_VARIABLE* r = var.ReadVar(0, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value.arr->nDims, 64);
  EXPECT_EQ(Dim(r->value.arr, 63), 3);
  EXPECT_EQ(Dim(r->value.arr, 62), 1);
  // The description lists every one of the 64 dimensions.
  std::string info = var.Info(1);
  EXPECT_EQ(
      info, "<0: Success> 64 " + [] {
        std::string s;
        for (int i = 0; i < 63; ++i) s += "1 ";
        return s;
      }() + "3 3 3 ");
}

TEST(UntrustedSlot, MappingsTooSmallOrMissing) {
  CMemVar var;
  // The size would be sufficient here, so only the null pointer can be the reason.
  EXPECT_EQ(var.Initialize(nullptr, 1000), 0);
  EXPECT_STREQ(var.GetErrorText(), "Pointer to global shared memory is NULL.");
  // One byte below the minimum of 640.
  std::vector<unsigned char> small(639);
  EXPECT_EQ(var.Initialize(small.data(), small.size()), 0);
  EXPECT_STREQ(var.GetErrorText(), "Minimum size for global shared memory must be 640 bytes.");
  // After a failed Initialize the object must still answer: ReadVar with null, even without an
  // error state to fill, and Info with a text.
  EXPECT_EQ(var.ReadVar(0, nullptr), nullptr);
  EXPECT_STREQ(var.Info(1), "<Error: Global segment not mapped>");
}

}  // namespace
