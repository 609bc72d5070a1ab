// The slot in shared memory, byte for byte, and the statuses a write leaves
// there for every reader.
#include <cstring>
#include <vector>

#include "gmem_test_support.h"

using namespace gmemtest;

namespace {

// The expected first bytes of a mapping, built field by field.
struct Expected {
  // Starts out all zero, so a byte that no Put or Text sets is expected to be zero in the mapping
  // too. A stray value in an unused header field or in the tail then fails the test as surely as a
  // wrong one.
  std::vector<unsigned char> bytes;
  explicit Expected(std::size_t n) : bytes(n, 0) {}
  // Callers name T outright because its size decides how many bytes are laid down:
  // Put<std::int64_t>(56, 3) covers bytes 56 to 63, while a plain 3 would cover four. The offset
  // plus that size must stay within n, since nothing here checks it.
  template <typename T>
  Expected& Put(std::size_t off, T v) {
    std::memcpy(bytes.data() + off, &v, sizeof v);
    return *this;
  }
  // n counts the terminator when the caller wants it covered, as in "hello" with 6.
  Expected& Text(std::size_t off, const char* s, std::size_t n) {
    std::memcpy(bytes.data() + off, s, n);
    return *this;
  }
  // A header after one write: status 0, magic with write mark 1, and the
  // write count, which every write moves on by two (odd while it runs).
  static Expected Written(std::size_t n) {
    // n is the 624 bytes before the data, plus the capacity, plus 16 bytes at the end: 648 for a
    // capacity of 8.
    Expected e(n);
    // The count of 2 fits only the first write into a new mapping, so a test using this must write
    // once before it compares.
    e.Put<std::int64_t>(0, 0).Put<std::uint16_t>(8, 0x1CAB).Put<std::uint64_t>(48, 2);
    return e;
  }
};

std::string Hex(const unsigned char* p, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
    if (i % 16 == 15)
      s += '\n';
    else
      s += ' ';
  }
  return s;
}

// Compares as text rather than with memcmp, so a failure shows the differing lines. The length
// comes from the expectation, so raw must have at least that many bytes mapped.
void ExpectBytes(const unsigned char* raw, const Expected& e) {
  EXPECT_EQ(Hex(raw, e.bytes.size()), Hex(e.bytes.data(), e.bytes.size()));
}

class SlotLayout : public GmemTest {};

TEST_F(SlotLayout, LongScalarHeaderIsExact) {
  auto name = UniqueName("scalar");
  ASSERT_EQ(Map(name, 8), 0);
  VYR_VARIABLE v = LongScalar(7);
  ASSERT_EQ(VYR_GMEM_WriteVar(name.c_str(), &v, 0, 0, nullptr), 0) << VYR_GMEM_GetLastError();
  // A number is kept in the header itself: type 3 at 56 and the four value bytes at 64. The data
  // area from 624 on stays zero.
  ExpectBytes(Raw(name), Expected::Written(648).Put<std::int64_t>(56, 3).Put<std::int32_t>(64, 7));
}

TEST_F(SlotLayout, FloatArrayThreeByFourFitsFortyEightBytesExactly) {
  auto name = UniqueName("float34");
  ASSERT_EQ(Map(name, 48), 0);
  std::vector<float> values(12);
  // Runs from -1.0 to 4.5 in steps of one half, which a float holds exactly.
  for (int i = 0; i < 12; ++i) values[i] = 0.5f * float(i) - 1.0f;
  TestArray a;
  MakeNumericArray(a, VYR_TYP_FLOAT, {3, 4}, values.data(), 48);
  ASSERT_EQ(VYR_GMEM_WriteVar(name.c_str(), &a.var, 0, 0, nullptr), 0) << VYR_GMEM_GetLastError();
  Expected e = Expected::Written(624 + 48 + 16);
  // Type 4, then from byte 80 the array's description: 2 dimensions and 12 elements.
  e.Put<std::int64_t>(56, 4).Put<std::int64_t>(80, 2).Put<std::int64_t>(88, 12);
  // Element size 4 and data size 48, followed by one 64-bit extent for each dimension from byte
  // 112 on.
  e.Put<std::int64_t>(96, 4).Put<std::int64_t>(104, 48);
  e.Put<std::int64_t>(112, 3).Put<std::int64_t>(120, 4);
  std::memcpy(e.bytes.data() + 624, values.data(), 48);
  ExpectBytes(Raw(name), e);

  // One byte less does not fit.
  auto small = UniqueName("float34small");
  ASSERT_EQ(Map(small, 47), 0);
  VYR_GMEM_ERROR_STATE st{};
  EXPECT_EQ(VYR_GMEM_WriteVar(small.c_str(), &a.var, 0, 0, &st), -1);
  EXPECT_EQ(st.status, GMEM_ERR_TOO_BIG);
  // The size handed back is what the value needs, not what the mapping has, so a caller can make a
  // mapping that fits.
  EXPECT_EQ(st.size, 48u);
  EXPECT_STREQ(VYR_GMEM_GetLastError(),
               "Global memory size too small: Current size :47 Needed size: 48");
}

TEST_F(SlotLayout, FiveCharacterStringNeedsSixBytes) {
  auto name = UniqueName("str5");
  ASSERT_EQ(Map(name, 6), 0);
  VYR_VARIABLE v = StringScalar("hello");
  ASSERT_EQ(VYR_GMEM_WriteVar(name.c_str(), &v, 0, 0, nullptr), 0) << VYR_GMEM_GetLastError();
  Expected e = Expected::Written(646);
  // The length at 64 leaves out the terminator, but the capacity must include it: the text takes
  // bytes 624 to 629, all six that were mapped.
  e.Put<std::int64_t>(56, 7).Put<std::int64_t>(64, 5).Text(624, "hello", 6);
  ExpectBytes(Raw(name), e);
}

TEST_F(SlotLayout, StringArrayEntriesAndOffsets) {
  auto name = UniqueName("strarr");
  // Two entries of 16 bytes make 32, "ab" with its terminator takes 3, and the empty string still
  // takes 1 for its terminator, 36 in all.
  ASSERT_EQ(Map(name, 36), 0);
  TestArray a;
  MakeStringArray(a, {"ab", ""});
  ASSERT_EQ(VYR_GMEM_WriteVar(name.c_str(), &a.var, 0, 0, nullptr), 0) << VYR_GMEM_GetLastError();
  Expected e = Expected::Written(624 + 36 + 16);
  e.Put<std::int64_t>(56, 7).Put<std::int64_t>(80, 1).Put<std::int64_t>(88, 2);
  // The stored data size of 36 covers the entries and their texts. A reader's descriptor gives the
  // size of the entries alone, as the string round trip below shows.
  e.Put<std::int64_t>(96, 16).Put<std::int64_t>(104, 36).Put<std::int64_t>(112, 2);
  // An entry holds the length and, 8 bytes on, the distance from that entry's own start to its
  // text: 624 + 32 = 656. Being relative, it holds at whatever address a process maps the slot.
  e.Put<std::int32_t>(624, 2).Put<std::int64_t>(632, 32);  // entry 0
  // Counted from this entry, not from the start of the data: 640 + 19 = 659, the byte just after
  // the terminator of "ab". It is the last data byte and is zero already.
  e.Put<std::int32_t>(640, 0).Put<std::int64_t>(648, 19);  // entry 1
  e.Text(656, "ab", 3);
  ExpectBytes(Raw(name), e);
}

TEST_F(SlotLayout, WriteMarkFollowsNoWriteMark) {
  auto name = UniqueName("mark");
  ASSERT_EQ(Map(name, 8), 0);
  VYR_VARIABLE v = LongScalar(1);
  // The order matters: the last pass shows that a write without the mark takes away the one left
  // by the pass before, rather than merely not setting it.
  for (int noWriteMark : {1, 0, 1}) {
    ASSERT_EQ(VYR_GMEM_WriteVar(name.c_str(), &v, 0, noWriteMark, nullptr), 0);
    std::uint16_t control;
    std::memcpy(&control, Raw(name) + 8, 2);
    EXPECT_EQ(control, noWriteMark ? 0x0CAB : 0x1CAB) << "noWriteMark " << noWriteMark;
  }
}

// Failed writes leave their status in the header; readers get it back.
TEST_F(SlotLayout, FailedWritesTellEveryReader) {
  auto name = UniqueName("fail");
  // One mapping serves all the steps, so each write must replace the status left by the one
  // before. Sixteen bytes are too few for three doubles but enough for one.
  ASSERT_EQ(Map(name, 16), 0);
  VYR_GMEM_ERROR_STATE st{};

  // A structure is refused; the read returns a type-8 record with value 0.
  VYR_VARIABLE s{};
  s.type = VYR_TYP_STRUCT;
  s.flags = VYR_VFLAG_STRUCT | VYR_VFLAG_ARRAY;
  EXPECT_EQ(VYR_GMEM_WriteVar(name.c_str(), &s, 0, 0, &st), -1);
  EXPECT_EQ(st.status, GMEM_ERR_UNSUPPORTED_TYPE);
  EXPECT_EQ(st.type, VYR_TYP_STRUCT);
  EXPECT_STREQ(VYR_GMEM_GetLastError(), "Unsupported VYR data type: VYR_TYP_STRUCT.");
  // A refused write does not always make the read return null. Here and for a value too big a
  // record comes back, so callers must look at the status and not just at the pointer.
  VYR_VARIABLE* r = VYR_GMEM_ReadVar(name.c_str(), 0, &st);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, VYR_TYP_STRUCT);
  EXPECT_EQ(r->value.ul64, 0u);
  EXPECT_EQ(st.status, GMEM_ERR_UNSUPPORTED_TYPE);
  EXPECT_EQ(st.type, VYR_TYP_STRUCT);
  EXPECT_STREQ(VYR_GMEM_GetLastError(),
               "Last global memory write generated an error: Unsupported type");

  // Too small: the read returns the needed bytes as an unsigned 64-bit value.
  std::vector<double> d(3, 1.0);
  TestArray a;
  MakeNumericArray(a, VYR_TYP_DOUBLE, {3}, d.data(), 24);
  EXPECT_EQ(VYR_GMEM_WriteVar(name.c_str(), &a.var, 0, 0, &st), -1);
  r = VYR_GMEM_ReadVar(name.c_str(), 0, &st);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, VYR_TYP_ULONG64);
  EXPECT_EQ(r->value.ul64, 24u);
  EXPECT_EQ(st.status, GMEM_ERR_TOO_BIG);
  EXPECT_EQ(st.size, 24u);
  EXPECT_STREQ(VYR_GMEM_GetLastError(),
               "Last global memory write generated an error: Data too big to fit in global memory");

  // Scalar only: status -16, type 0, write mark set; the read gives nothing.
  MakeNumericArray(a, VYR_TYP_DOUBLE, {1}, d.data(), 8);
  EXPECT_EQ(VYR_GMEM_WriteVar(name.c_str(), &a.var, 1, 0, &st), -1);
  EXPECT_EQ(st.status, GMEM_ERR_NOT_SCALAR);
  EXPECT_STREQ(VYR_GMEM_GetLastError(),
               "Cannot write array variable when requested to only write scalar values.");
  std::int64_t status, type;
  std::uint16_t control;
  // Looks at the raw header because the read below returns no record from which the stored type
  // could be checked.
  std::memcpy(&status, Raw(name), 8);
  std::memcpy(&control, Raw(name) + 8, 2);
  std::memcpy(&type, Raw(name) + 56, 8);
  EXPECT_EQ(status, -16);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(control, 0x1CAB);
  EXPECT_EQ(VYR_GMEM_ReadVar(name.c_str(), 0, &st), nullptr);
  EXPECT_EQ(st.status, GMEM_ERR_NOT_SCALAR);
  EXPECT_STREQ(VYR_GMEM_GetLastError(),
               "Last global memory write generated an error: Data not scalar");

  // An undefined variable is stored as type 0 and read back as such.
  VYR_VARIABLE u{};
  // A write that succeeds clears the -16 left above; the read after it reports status 0 and an
  // empty error text.
  EXPECT_EQ(VYR_GMEM_WriteVar(name.c_str(), &u, 0, 0, &st), 0);
  r = VYR_GMEM_ReadVar(name.c_str(), 0, &st);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, VYR_TYP_UNDEF);
  EXPECT_EQ(st.status, 0);
  EXPECT_STREQ(VYR_GMEM_GetLastError(), "");
}

// Every type the slot holds comes back as it went in, copied and in place.
TEST_F(SlotLayout, EveryStorableTypeRoundTrips) {
  auto name = UniqueName("types");
  ASSERT_EQ(Map(name, 256), 0);
  for (int type = 1; type <= 15; ++type) {
    SCOPED_TRACE(CMemVar::VYRTypeToString(type));
    // Strings have a test of their own: their value holds a pointer and a length, so the byte
    // pattern used here would pass for an address.
    if (!CMemVar::SupportedTypes(type) || type == VYR_TYP_STRING) continue;
    unsigned char value[16];
    // Gives each type its own sixteen values, 0x30 to 0x3f for type 3. The highest, 15 * 16 + 15 =
    // 255, still fits a byte.
    for (int i = 0; i < 16; ++i) value[i] = static_cast<unsigned char>(type * 16 + i);
    const int size = CMemVar::VyrTypeSize(type);
    VYR_VARIABLE v = Scalar(type, value, 16);
    ASSERT_EQ(VYR_GMEM_WriteVar(name.c_str(), &v, 0, 0, nullptr), 0);
    VYR_GMEM_ERROR_STATE st{};
    VYR_VARIABLE* r = VYR_GMEM_ReadVar(name.c_str(), 0, &st);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->flags, 0);
    // All sixteen bytes of the value must come back, even for types that use fewer.
    EXPECT_EQ(0, std::memcmp(r->value.bytes, value, 16));

    std::vector<unsigned char> data(static_cast<std::size_t>(size) * 6);
    // Steps of 7 do not repeat within 256 bytes, so swapped or shifted elements show up. Type 3
    // starts 3, 10, 17.
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<unsigned char>(i * 7 + type);
    TestArray a;
    MakeNumericArray(a, type, {2, 3}, data.data(), data.size());
    ASSERT_EQ(VYR_GMEM_WriteVar(name.c_str(), &a.var, 0, 0, nullptr), 0);
    for (int noCopy : {0, 1}) {
      r = VYR_GMEM_ReadVar(name.c_str(), noCopy, &st);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->flags, VYR_VFLAG_ARRAY | VYR_VFLAG_X10);
      EXPECT_EQ(r->type, type);
      const VYR_ARRAY_DESC* d = r->value.arr;
      EXPECT_EQ(d->nDims, 2);
      EXPECT_EQ(Dim(d, 0), 2);
      EXPECT_EQ(Dim(d, 1), 3);
      EXPECT_EQ(d->count, 6);
      EXPECT_EQ(d->eltSize, size);
      EXPECT_EQ(d->byteSize, size * 6);
      EXPECT_EQ(0, std::memcmp(d->data, data.data(), data.size()));
      // An in-place read must point at the data area of the mapping itself, and a copied one must
      // not. This needs Raw to give the same address that the library reads through.
      EXPECT_EQ(d->data == reinterpret_cast<char*>(Raw(name)) + 624, noCopy == 1);
    }
  }
}

TEST_F(SlotLayout, StringsRoundTripCopiedAndInPlace) {
  auto name = UniqueName("strings");
  ASSERT_EQ(Map(name, 200), 0);
  VYR_VARIABLE v = StringScalar("hello");
  ASSERT_EQ(VYR_GMEM_WriteVar(name.c_str(), &v, 0, 0, nullptr), 0);
  VYR_GMEM_ERROR_STATE st{};
  VYR_VARIABLE* r = VYR_GMEM_ReadVar(name.c_str(), 0, &st);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, VYR_TYP_STRING);
  EXPECT_EQ(r->value.str.length, 5);
  EXPECT_EQ(r->value.str.kind, 0);
  EXPECT_STREQ(r->value.str.text, "hello");

  TestArray a;
  MakeStringArray(a, {"one", "", "three", "x"}, {2, 2});
  // Needs 77 of the 200 bytes: four entries make 64, and the texts with their terminators 4 + 1 +
  // 6 + 2 = 13.
  ASSERT_EQ(VYR_GMEM_WriteVar(name.c_str(), &a.var, 0, 0, nullptr), 0);
  for (int noCopy : {0, 1}) {
    r = VYR_GMEM_ReadVar(name.c_str(), noCopy, &st);
    ASSERT_NE(r, nullptr);
    const VYR_ARRAY_DESC* d = r->value.arr;
    EXPECT_EQ(d->count, 4);
    EXPECT_EQ(d->eltSize, 16);
    // Four entries of 16; the texts are not counted.
    EXPECT_EQ(d->byteSize, 64);
    const auto* s = reinterpret_cast<const VYR_STRING_DESC*>(d->data);
    const char* want[] = {"one", "", "three", "x"};
    for (int i = 0; i < 4; ++i) {
      // Array elements come back with kind 1, while the single string above has kind 0.
      EXPECT_EQ(s[i].kind, 1);
      EXPECT_EQ(s[i].length, static_cast<int>(std::strlen(want[i])));
      if (s[i].length) {
        EXPECT_STREQ(s[i].text, want[i]);
        const char* base = reinterpret_cast<char*>(Raw(name));
        // 840 is the whole mapping, 640 bytes besides the data plus the capacity of 200. The texts
        // must follow noCopy as well, not just the entries.
        bool inShared = s[i].text >= base && s[i].text < base + 840;
        EXPECT_EQ(inShared, noCopy == 1);
      } else {
        // An empty element has no text pointer at all, not a pointer to "", so users must check
        // the length before they follow it.
        EXPECT_EQ(s[i].text, nullptr);
      }
    }
  }
}

}  // namespace
