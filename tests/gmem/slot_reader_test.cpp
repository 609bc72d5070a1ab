// The slot reader as vyr-gmem and the Python module use it: on a read-only
// mapping (Attach), describing the header (Describe), copying into a
// caller's memory (ReadVarInto), telling whether a read is still current,
// and how the first bytes of an object are classified.
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "gmem_test_support.h"

using namespace gmemtest;

namespace {

// A slot in an anonymous mapping that can be made read-only.
struct Mapped {
  // An anonymous mapping starts out zeroed, which the tests rely on for a slot with no magic yet.
  // Tests declare the Mapped before any CMemVar that uses it, so it is unmapped last.
  explicit Mapped(std::uint64_t size) : size(size) {
    address = static_cast<unsigned char*>(
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  }
  ~Mapped() { ::munmap(address, size); }
  // There is no way back: after this a write to the mapping ends the process, so all writing must
  // be done first.
  void ReadOnly() { ::mprotect(address, size, PROT_READ); }
  unsigned char* address;
  std::uint64_t size;
};

TEST(SlotReader, AttachReadsWithoutWritingAndRefusesAHeaderWithoutMagic) {
  Mapped m(640 + 4096);
  CMemVar reader;
  // Attach refuses a blank mapping and leaves it blank, where Initialize below accepts the same
  // mapping and makes it usable.
  EXPECT_EQ(reader.Attach(m.address, m.size), 0) << "no magic yet";
  EXPECT_STREQ(reader.GetErrorText(), "The shared memory holds no global memory segment header.");
  EXPECT_EQ(m.address[8], 0) << "nothing was stamped";

  CMemVar writer;
  ASSERT_EQ(writer.Initialize(m.address, m.size), 1);
  const double values[] = {1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
  TestArray a;
  MakeNumericArray(a, VYR_TYP_DOUBLE, {3, 2}, values, sizeof values);
  ASSERT_EQ(writer.WriteVar(&a.var, 0, 0, nullptr), 0);

  // Any write through the read-only mapping would fault the test.
  m.ReadOnly();
  // The same reader that was refused above can attach once the header is there.
  ASSERT_EQ(reader.Attach(m.address, m.size), 1) << reader.GetErrorText();
  for (int noCopy : {0, 1}) {
    VYR_GMEM_ERROR_STATE st{};
    VYR_VARIABLE* r = reader.ReadVar(noCopy, &st);
    ASSERT_NE(r, nullptr) << reader.GetErrorText();
    EXPECT_EQ(std::vector<double>(reinterpret_cast<const double*>(r->value.arr->data),
                                  reinterpret_cast<const double*>(r->value.arr->data) + 6),
              std::vector<double>(values, values + 6));
  }
  VYR_VARIABLE v = LongScalar(1);
  // The refusal must come before the header is touched, not even to note the failure there,
  // because the pages are read-only by now.
  EXPECT_EQ(reader.WriteVar(&v, 0, 0, nullptr), -1);
  EXPECT_STREQ(reader.GetErrorText(), "The segment is attached for reading only.");
}

TEST(SlotReader, DescribeTellsWhatAReadWouldFind) {
  Mapped m(640 + 64);
  CMemVar var;
  ASSERT_EQ(var.Initialize(m.address, m.size), 1);
  // These three settings are made before the first write, so finding them in Describe also shows
  // that a write leaves them alone.
  var.SetHidden(1);
  var.SetLockProtect(1);
  var.SetLockName("GMEMLOCK_42");
  GMemSlotInfo info{};

  TestArray a;
  const std::int16_t ints[] = {1, 2, 3, 4, 5, 6};
  MakeNumericArray(a, VYR_TYP_INT, {2, 3}, ints, sizeof ints);
  ASSERT_EQ(var.WriteVar(&a.var, 0, 0, nullptr), 0);
  ASSERT_EQ(var.Describe(&info), 1) << var.GetErrorText();
  EXPECT_EQ(info.writeStatus, 0);
  EXPECT_EQ(info.type, VYR_TYP_INT);
  ASSERT_EQ(info.nDims, 2);
  EXPECT_EQ(info.dims[0], 2);
  EXPECT_EQ(info.dims[1], 3);
  EXPECT_EQ(info.capacity, 64u);
  // Six 16-bit numbers take 12 of the 64 bytes.
  EXPECT_EQ(info.used, 12u);
  EXPECT_EQ(info.hidden, 1);
  EXPECT_EQ(info.lockProtect, 1);
  EXPECT_STREQ(info.lockName, "GMEMLOCK_42");
  EXPECT_EQ(info.writeMark, 1);

  VYR_VARIABLE s = StringScalar("hello");
  ASSERT_EQ(var.WriteVar(&s, 0, 1, nullptr), 0);
  ASSERT_EQ(var.Describe(&info), 1);
  // The same info is filled again, so the 2 dimensions of the array must give way to 0 for a
  // string.
  EXPECT_EQ(info.nDims, 0);
  EXPECT_EQ(info.used, 6u);
  EXPECT_EQ(info.writeMark, 0);

  // A value too big leaves -4 and what it needed.
  const std::string big(100, 'x');
  VYR_VARIABLE b = StringScalar(big.c_str());
  ASSERT_EQ(var.WriteVar(&b, 0, 0, nullptr), -1);
  // Describe still returns 1 after a failed write: its result tells whether the header could be
  // read, and writeStatus tells how the write went.
  ASSERT_EQ(var.Describe(&info), 1);
  EXPECT_EQ(info.writeStatus, GMEM_ERR_TOO_BIG);
  // A hundred characters and the terminator.
  EXPECT_EQ(info.needed, 101u);

  // A damaged header is refused with the message a read gives.
  ASSERT_EQ(var.WriteVar(&a.var, 0, 0, nullptr), 0);
  auto* h = reinterpret_cast<GMemSlotHeader*>(m.address);
  // The dimensions 2 and 3 give 6 elements, not 7.
  h->count = 7;
  EXPECT_EQ(var.Describe(&info), 0);
  // Kept as a string of its own because the read below sets the error text of the same object
  // again.
  const std::string described = var.GetErrorText();
  EXPECT_EQ(var.ReadVar(0, nullptr), nullptr);
  EXPECT_EQ(described, var.GetErrorText());
  EXPECT_EQ(described, "Invalid data: the element count does not match the dimensions.");
}

TEST(SlotReader, AWriterThatDiedMidWriteIsAWriteUnderWayUntilTheNextWrite) {
  Mapped m(640 + 64);
  CMemVar var;
  ASSERT_EQ(var.Initialize(m.address, m.size), 1);
  VYR_VARIABLE v = LongScalar(5);
  ASSERT_EQ(var.WriteVar(&v, 0, 0, nullptr), 0);
  // Lays the header type over the start of the mapping, so the test can set fields that a finished
  // write would never leave this way.
  auto* h = reinterpret_cast<GMemSlotHeader*>(m.address);
  EXPECT_EQ(h->writeCount, 2u) << "even between writes";
  // What a writer leaves when it dies right after starting: an odd count,
  // the status of a write under way.
  h->writeCount = 3;
  h->writeStatus = GMEM_FAILURE;
  VYR_GMEM_ERROR_STATE st{};
  EXPECT_EQ(var.ReadVar(0, &st), nullptr);
  EXPECT_EQ(st.status, GMEM_FAILURE);
  EXPECT_STREQ(var.GetErrorText(), "Last global memory write generated an error: Unknown error");
  // An odd count that stays the same is not a race. The null result comes from the stored status,
  // and trying again would change nothing until someone writes.
  EXPECT_EQ(var.LastReadRaced(), 0) << "nothing changed while reading";
  GMemSlotInfo info{};
  ASSERT_EQ(var.Describe(&info), 1);
  EXPECT_EQ(info.writeStatus, GMEM_FAILURE);

  v = LongScalar(6);
  ASSERT_EQ(var.WriteVar(&v, 0, 0, nullptr), 0);
  // Adding two to the 3 left behind would give 5, still odd, so a write must bring the count back
  // to even whatever it finds. Without that, every later value would look unfinished.
  EXPECT_EQ(h->writeCount % 2, 0u);
  VYR_VARIABLE* r = var.ReadVar(0, &st);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value.l, 6);
}

// Room for one array in a vector; records what it was asked for.
struct VectorTarget : GMemCopyTarget {
  // Called with the type and dimensions already known but before the data is copied, so a target
  // can shape its memory to fit. It looks at the array description, so v must be an array. The
  // memory stays with the target, and another call may move it.
  void* Room(const VYR_VARIABLE& v, std::uint64_t bytes) noexcept override {
    ++calls;
    type = v.type;
    nDims = v.value.arr->nDims;
    if (refuse) return nullptr;
    memory.assign(bytes, 0);
    return memory.data();
  }
  std::vector<unsigned char> memory;
  // The -1 values show that Room was never called.
  int calls = 0, type = -1, nDims = -1;
  bool refuse = false;
};

TEST(SlotReader, ReadIntoCopiesNumbersIntoTheCallersMemoryOnly) {
  Mapped m(640 + 256);
  CMemVar var;
  ASSERT_EQ(var.Initialize(m.address, m.size), 1);
  const std::uint32_t numbers[] = {7, 8, 9, 10};
  TestArray a;
  MakeNumericArray(a, VYR_TYP_ULONG, {2, 2}, numbers, sizeof numbers);
  ASSERT_EQ(var.WriteVar(&a.var, 0, 0, nullptr), 0);

  VectorTarget target;
  VYR_GMEM_ERROR_STATE st{};
  VYR_VARIABLE* r = var.ReadVarInto(target, &st);
  ASSERT_NE(r, nullptr) << var.GetErrorText();
  EXPECT_EQ(target.calls, 1);
  EXPECT_EQ(target.type, VYR_TYP_ULONG);
  EXPECT_EQ(target.nDims, 2);
  // The returned descriptor points into the target's memory, so the result is good only as long as
  // the target keeps that memory.
  EXPECT_EQ(r->value.arr->data, reinterpret_cast<char*>(target.memory.data()));
  EXPECT_EQ(std::memcmp(target.memory.data(), numbers, sizeof numbers), 0);
  // Holds because this is the object's first read; an earlier copying read would have left a
  // buffer behind.
  EXPECT_EQ(var.GetBufferCapacity(), 0u) << "the reader's own buffer was not needed";
  EXPECT_EQ(var.StillCurrent(), 1);
  // Writes the very same array again: what makes a read out of date is the write, not a change in
  // the data.
  ASSERT_EQ(var.WriteVar(&a.var, 0, 0, nullptr), 0);
  EXPECT_EQ(var.StillCurrent(), 0) << "a write came after the read";

  target.refuse = true;
  // A target that gives no memory makes the read fail; it does not fall back to the reader's own
  // buffer.
  EXPECT_EQ(var.ReadVarInto(target, &st), nullptr);
  EXPECT_STREQ(var.GetErrorText(), "No memory was given for the data.");

  // Strings are no numbers: read into the reader's own memory.
  MakeStringArray(a, {"ab", "", "c"});
  ASSERT_EQ(var.WriteVar(&a.var, 0, 0, nullptr), 0);
  VectorTarget unused;
  r = var.ReadVarInto(unused, &st);
  ASSERT_NE(r, nullptr);
  // Room was never asked, so a caller must take the result from r and not from its target.
  EXPECT_EQ(unused.calls, 0);
  EXPECT_STREQ(reinterpret_cast<VYR_STRING_DESC*>(r->value.arr->data)[0].text, "ab");
}

TEST(SlotReader, FirstBytesOfAnObjectAreClassified) {
  std::vector<unsigned char> zeros(624, 0), stamped(624, 0), other(624, 0x5a);
  // Bytes 8 and 9 read as the 16-bit value 0x0CAB, the magic without the write mark, so a slot
  // counts as one even when that mark is off.
  stamped[8] = 0xAB;
  stamped[9] = 0x0C;
  const struct {
    const char* what;
    const std::vector<unsigned char>* bytes;
    // available is how many bytes may be looked at, size how long the whole object is. Here only
    // the first 624 of 4736 bytes are at hand, so the classifier must not read past available.
    std::uint64_t available, size;
    GMemHeaderKind kind;
    const char* why;
  } cases[] = {
      {"empty", &zeros, 0, 0, GMemHeaderKind::kBlank, "empty"},
      {"zero header", &zeros, 624, 4736, GMemHeaderKind::kBlank, "no header"},
      {"too small", &other, 100, 100, GMemHeaderKind::kForeign, "too small"},
      {"no magic", &other, 624, 4736, GMemHeaderKind::kForeign, "no segment header"},
      {"stamped", &stamped, 624, 4736, GMemHeaderKind::kSlot, ""},
  };
  for (const auto& c : cases) {
    // Set for every outcome, to an empty text for a real slot, so the comparison below never meets
    // the null it starts with.
    const char* why = nullptr;
    EXPECT_EQ(GMemClassifyHeader(c.bytes->data(), c.available, c.size, &why), c.kind) << c.what;
    EXPECT_STREQ(why, c.why) << c.what;
  }
}

}  // namespace
