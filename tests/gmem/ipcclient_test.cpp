// Our shared-memory client on its own: object names, exclusive creation,
// attaching, exact mapping lengths, permissions, and freeing.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ShmName.h"
#include "gmem_test_support.h"
#include "vyr_ipcclient.h"

using namespace gmemtest;

namespace {

// Two digits and the terminator fill b exactly; 32 bytes become 64 lower-case digits.
std::string HexOf(const std::array<std::uint8_t, 32>& d) {
  std::string s;
  char b[3];
  for (auto x : d) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

TEST(ShmName, Sha256KnownDigests) {
  // The lengths sit on the padding edges of the 64-byte block. 55 bytes plus one marker byte and
  // the 8-byte length make exactly 64, the longest message that pads within one block; 64 bytes
  // need a second block of padding alone; 1000 bytes are 15 full blocks and 40 bytes more.
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& [input, digest] : cases)
    EXPECT_EQ(HexOf(vyr::ipc::Sha256(input)), digest) << input.size();
}

TEST(ShmName, NamesMapToOneSafeComponent) {
  using vyr::ipc::ShmObjectName;
  // The expected hash is taken over the upper-cased name, so long names also match in any case.
  // The digits are then upper-cased as well.
  const std::string hashedA = "/vyr_gmem#" + [] {
    std::string h = HexOf(vyr::ipc::Sha256(std::string(1000, 'A')));
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  // Dots, slashes, blanks and the percent sign itself are escaped, and text outside ASCII byte by
  // byte, so a two-byte character gives two escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "/vyr_gmem.ABC"},          {"ABC", "/vyr_gmem.ABC"},
      {"a_b-9", "/vyr_gmem.A_B-9"},      {"../etc/passwd", "/vyr_gmem.%2E%2E%2FETC%2FPASSWD"},
      {"a b%", "/vyr_gmem.A%20B%25"},    {"\xC3\xA9", "/vyr_gmem.%C3%A9"},
      {std::string(1000, 'a'), hashedA},
  };
  for (const auto& [name, object] : cases) {
    SCOPED_TRACE(name.substr(0, 20));
    EXPECT_EQ(ShmObjectName(name), object);
    // The search starts after the leading slash: a second one would make the name more than one
    // component.
    EXPECT_EQ(ShmObjectName(name).find('/', 1), std::string::npos);
    EXPECT_LE(ShmObjectName(name).size(), 256u);
  }
  // Around the 255-character limit of one component.
  const std::string fits(255 - 9, 'x'), over(255 - 8, 'x');
  // The readable prefix without its slash has 9 characters, so 246 more fill the 255 and the slash
  // makes 256. With 247 the name turns to the hashed form.
  EXPECT_EQ(ShmObjectName(fits).size(), 256u);
  EXPECT_EQ(ShmObjectName(over).rfind("/vyr_gmem#", 0), 0u);

  // Decoding gives back the upper-cased name, and only for names the mapping
  // makes.
  EXPECT_EQ(vyr::ipc::DecodeObjectName("vyr_gmem.%2E%2E%2FETC"), "../ETC");
  EXPECT_EQ(vyr::ipc::DecodeObjectName("/vyr_gmem.ABC"), "ABC");
  // In order: lower-case letters, a cut-off escape, an escape of a letter that needs none, an
  // empty name, a foreign prefix, a hashed name, which cannot be reversed, and a bare dot.
  for (const char* bad : {"vyr_gmem.abc", "vyr_gmem.%2", "vyr_gmem.%41", "vyr_gmem.", "other.ABC",
                          "vyr_gmem#00", "vyr_gmem.A.B"})
    EXPECT_FALSE(vyr::ipc::DecodeObjectName(bad).has_value()) << bad;
}

// Calls the client's functions directly, with no registry in between, so each test owns its
// records and has to free them itself.
class Client : public ::testing::Test {
 protected:
  // Unsetting the mode keeps a setting made by one test from widening the objects of the next.
  void TearDown() override {
    for (const auto& n : names_) ::shm_unlink(vyr::ipc::ShmObjectName(n).c_str());
    ::unsetenv("VYR_IPCCLIENT_MODE");
    EXPECT_TRUE(LeftoverObjects().empty());
  }
  // Recorded before the segment exists, so it is removed even if the test stops early.
  std::string Name(const std::string& tag) {
    names_.push_back(UniqueName(tag));
    return names_.back();
  }
  // A failed stat leaves the structure zeroed, which then fails the size and mode checks of the
  // caller.
  static struct stat Stat(const std::string& name) {
    struct stat st {};
    ::stat(("/dev/shm" + vyr::ipc::ShmObjectName(name)).c_str(), &st);
    return st;
  }
  // Length of the mapping that starts at addr, from /proc/self/maps.
  static std::uint64_t MappingLength(void* addr) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::uint64_t lo = 0, hi = 0;
      char dash;
      // A line begins with two hexadecimal addresses, as in 7f0000000000-7f0000003000, which gives
      // 0x3000 or 12288 bytes.
      std::istringstream in(line);
      in >> std::hex >> lo >> dash >> hi;
      if (lo == reinterpret_cast<std::uint64_t>(addr)) return hi - lo;
    }
    // Zero means that no mapping starts at this address.
    return 0;
  }
  std::vector<std::string> names_;
};

// A zeroed record stands for one not in use; the client refuses to map into one that holds a
// mapping.
struct Record {
  alignas(8) unsigned char bytes[VYR_IPCCLIENT_RECORD_SIZE] = {};
  // The mapped address is in the first bytes of the record, so an untouched record gives null.
  unsigned char* address() {
    unsigned char* p;
    std::memcpy(&p, bytes, sizeof p);
    return p;
  }
};

TEST_F(Client, CreateIsExclusiveAndAttachRefusesSmallerSegments) {
  const std::string name = Name("excl");
  _vyr_ipcclient_errstate err{};
  Record created;
  // Mode 0 creates and mode 1 attaches; the create must fail if the object exists.
  ASSERT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), 10000, 0, created.bytes, &err), 1);
  struct stat st = Stat(name);
  // The object keeps the exact length asked for; only the mapping is rounded up to pages.
  EXPECT_EQ(st.st_size, 10000);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(MappingLength(created.address()), 12288u) << "10000 bytes round to three pages";
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(created.address()[i], 0) << "new segments are zeros";

  Record again;
  EXPECT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), 10000, 0, again.bytes, &err), 0);
  EXPECT_EQ(err.kind, unsigned(VYR_IPCCLIENT_ERR_CREATE));
  EXPECT_EQ(err.sysErrno, EEXIST);
  EXPECT_STREQ(VYR_IPCClientGetErrorString(&err), "Unable to create global memory.");
  EXPECT_STREQ(VYR_IPCClientGetSyserrorString(&err), std::strerror(EEXIST));

  // One byte more than the object holds is refused, although the three mapped pages would have
  // room for it. The limit is the object's length, not the rounded one.
  EXPECT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), 10001, 1, again.bytes, &err), 0);
  EXPECT_EQ(err.kind, unsigned(VYR_IPCCLIENT_ERR_MAP));

  // Attaching with a smaller size maps exactly that much, in any case.
  std::string other = name;
  for (char& c : other) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The lower-cased name leads to the same object. The record can be used again because the
  // refused calls left it empty.
  ASSERT_EQ(VYR_IPCClientShmGetSegment(other.c_str(), 100, 1, again.bytes, &err), 1);
  EXPECT_EQ(MappingLength(again.address()), 4096u);
  created.address()[50] = 0x5A;
  EXPECT_EQ(again.address()[50], 0x5A) << "the same memory";

  // With 0 the free only unmaps this view; with 1, as below, it removes the object too.
  EXPECT_EQ(VYR_IPCClientShmFreeSegment(again.bytes, 0, &err), 1);
  EXPECT_EQ(MappingLength(created.address()), 12288u);
  EXPECT_EQ(VYR_IPCClientShmFreeSegment(created.bytes, 1, &err), 1);
  EXPECT_NE(::access(("/dev/shm" + vyr::ipc::ShmObjectName(name)).c_str(), F_OK), 0);
}

// The setting is read as octal and joined to the owner's 0600, so 0040 gives 0640. A setting with
// execute bits is dropped whole: 0777 gives 0600, not 0666. The expected 0666 also means that a
// usual umask of 022, which would leave 0644, must not show.
TEST_F(Client, ModeSettingWidensPermissionsOnly) {
  const std::pair<const char*, unsigned> cases[] = {{"0640", 0640}, {"666", 0666}, {"0040", 0640},
                                                    {"0777", 0600}, {"abc", 0600}, {"", 0600}};
  for (const auto& [setting, mode] : cases) {
    SCOPED_TRACE(setting);
    ::setenv("VYR_IPCCLIENT_MODE", setting, 1);
    // The mode takes effect on creation, so each setting gets a segment of its own.
    const std::string name = Name("mode");
    _vyr_ipcclient_errstate err{};
    Record r;
    ASSERT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), 64, 0, r.bytes, &err), 1);
    EXPECT_EQ(Stat(name).st_mode & 0777, mode);
    EXPECT_EQ(VYR_IPCClientShmFreeSegment(r.bytes, 1, &err), 1);
  }
}

TEST_F(Client, AttachRefusesAnObjectEveryUserMayWriteAndSaysWhose) {
  const std::string name = Name("open");
  _vyr_ipcclient_errstate err{};
  Record created;
  ASSERT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), 4096, 0, created.bytes, &err), 1);
  created.address()[100] = 0x42;
  ASSERT_EQ(::chmod(("/dev/shm" + vyr::ipc::ShmObjectName(name)).c_str(), 0666), 0);

  Record attached;
  EXPECT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), 4096, 1, attached.bytes, &err), 0);
  EXPECT_EQ(err.kind, unsigned(VYR_IPCCLIENT_ERR_MAP));
  EXPECT_EQ(err.sysErrno, EPERM);
  // The owner is stored as user id plus one, so root gives 1 and differs from the 0 of a cleared
  // state.
  EXPECT_EQ(err.owner, ::geteuid() + 1);
  EXPECT_EQ(attached.address(), nullptr) << "nothing was mapped";
  const std::string text = VYR_IPCClientGetSyserrorString(&err);
  EXPECT_EQ(text.rfind("every user may write the segment (its owner is ", 0), 0u) << text;
  EXPECT_EQ(created.address()[100], 0x42);

  // Group write access is the owner's choice and does not matter here.
  ASSERT_EQ(::chmod(("/dev/shm" + vyr::ipc::ShmObjectName(name)).c_str(), 0660), 0);
  // Same record and same size as the refused call; only the object's mode has changed.
  EXPECT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), 4096, 1, attached.bytes, &err), 1);
  EXPECT_EQ(VYR_IPCClientShmFreeSegment(attached.bytes, 0, &err), 1);
  EXPECT_EQ(VYR_IPCClientShmFreeSegment(created.bytes, 1, &err), 1);
}

TEST_F(Client, BadRequestsAndFrees) {
  const std::string name = Name("bad");
  _vyr_ipcclient_errstate err{};
  Record r;
  EXPECT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), 0, 0, r.bytes, &err), 0);
  EXPECT_EQ(err.kind, unsigned(VYR_IPCCLIENT_ERR_LENGTH));
  // This length cannot be rounded up to whole pages without overflowing 64 bits.
  EXPECT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), ~0ull, 0, r.bytes, &err), 0);
  EXPECT_EQ(VYR_IPCClientShmGetSegment("", 64, 0, r.bytes, &err), 0);
  // Only modes 0 and 1 exist.
  EXPECT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), 64, 2, r.bytes, &err), 0);
  EXPECT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), 64, 1, r.bytes, &err), 0) << "does not exist";
  EXPECT_EQ(err.kind, unsigned(VYR_IPCCLIENT_ERR_MAP));
  EXPECT_NE(::access(("/dev/shm" + vyr::ipc::ShmObjectName(name)).c_str(), F_OK), 0)
      << "failed requests leave no object";

  Record empty;
  EXPECT_EQ(VYR_IPCClientShmFreeSegment(empty.bytes, 1, &err), 0);
  EXPECT_EQ(err.kind, unsigned(VYR_IPCCLIENT_ERR_UNMAP));

  // Destroying a segment another process removed already still succeeds.
  ASSERT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), 64, 0, r.bytes, &err), 1);
  Record busy;
  // The copy looks like a record that holds a live mapping. Mapping into it would overwrite the
  // only note of that address, so the client has to refuse.
  std::memcpy(busy.bytes, r.bytes, sizeof busy.bytes);
  EXPECT_EQ(VYR_IPCClientShmGetSegment(name.c_str(), 64, 1, busy.bytes, &err), 0)
      << "record in use";
  ::shm_unlink(vyr::ipc::ShmObjectName(name).c_str());
  EXPECT_EQ(VYR_IPCClientShmFreeSegment(r.bytes, 1, &err), 1);
}

}  // namespace
