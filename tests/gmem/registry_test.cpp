// The registry through the plain entry points: every status and message a
// caller can reach, as tables, plus temporaries, listings and the lifecycle.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "ShmName.h"
#include "gmem_test_support.h"

using namespace gmemtest;

namespace {

// Calls the library's entry points inside this process and compares return values, last-error
// texts, header bytes and listing rows with fixed expectations. The global gmem holds the registry
// and the last error for all these tests, so a text has to be checked before the next call
// replaces it. Tests on the Registry fixture start with an initialised library and map segments
// before they write or read them. The RegistryLifecycle tests do without the fixture because they
// call initialise and release themselves, and the first of them needs a library that is not
// initialised. The status tables are checked without any segment.
class Registry : public GmemTest {};

// A std::string, so that EXPECT_EQ with the char pointer from VYR_GMEM_GetLastError compares the
// text and not two addresses.
const std::string kUnknown = "Unknown global memory segment.";

TEST_F(Registry, MapSegmentNamesAndSizes) {
  const std::string base = UniqueName("n");
  const std::string n1000 = base + std::string(1000 - base.size(), 'q');
  const std::string n1001 = n1000 + "q";
  Track(n1000);
  // The rows run in order on one registry, so the duplicate-name row depends on the first mapping
  // before it. In the overflow row the limit is the largest 64-bit value less 640 bytes of
  // overhead; the request, that value less 100, is 540 bytes over it. The last row shows that the
  // size is checked before the name is found to be in use.
  struct Case {
    const char* what;
    const char* name;
    std::uint64_t size;
    int result;
    std::string message;
  } cases[] = {
      {"null name", nullptr, 8, -1, "Global memory segment name is NULL or empty."},
      {"empty name", "", 8, -1, "Global memory segment name is NULL or empty."},
      {"1001 characters", n1001.c_str(), 8, -1,
       "Length of global memory segment name exceeds maximum length for VYR variable names."},
      {"size 0", base.c_str(), 0, -1, "Global memory size must be greater than zero."},
      {"size overflows with the header", base.c_str(),
       std::numeric_limits<std::uint64_t>::max() - 100, -1,
       "Global memory size is too large: 18446744073709551515 bytes requested, at most "
       "18446744073709550975 possible."},
      {"1000 characters", n1000.c_str(), 8, 0, ""},
      {"first mapping", base.c_str(), 8, 0, ""},
      {"same name in other case", nullptr, 8, -1,
       "Cannot remapped a global memory segment that already exists."},
      {"size 0 on a registered name", base.c_str(), 0, -1,
       "Global memory size must be greater than zero."},
  };
  std::string lower = base;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The lower-case name does not exist yet when the table is built, so its row holds a null until
  // here. Index 7 counts from zero and must follow if rows are added or moved before it.
  cases[7].name = lower.c_str();
  Track(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VYR_GMEM_MapSegment(c.name, c.size, 0, 0), c.result);
    EXPECT_EQ(VYR_GMEM_GetLastError(), c.message);
  }
  // Just the 1000-character name and base were registered; no refused row left an entry behind.
  EXPECT_EQ(gmem.GetSegmentCount(), 2u);
  // The 1000-character name is usable end to end.
  VYR_VARIABLE v = LongScalar(42);
  EXPECT_EQ(VYR_GMEM_WriteVar(n1000.c_str(), &v, 0, 0, nullptr), 0);
  VYR_GMEM_ERROR_STATE st{};
  VYR_VARIABLE* r = VYR_GMEM_ReadVar(n1000.c_str(), 0, &st);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value.l, 42);
  EXPECT_EQ(VYR_GMEM_UnmapSegment(n1000.c_str(), 1), 0);
  EXPECT_EQ(VYR_GMEM_UnmapSegment(lower.c_str(), 1), 0) << "found in any letter case";
}

TEST_F(Registry, OperationsOnUnknownNames) {
  const std::string mapped = UniqueName("known");
  ASSERT_EQ(Map(mapped, 8), 0);
  const std::string unregistered = UniqueName("unknown");
  // These calls report an overlong name as unknown, whereas VYR_GMEM_MapSegment complains about
  // its length.
  const std::string tooLong(1001, 'a');
  const char* names[] = {nullptr, "", tooLong.c_str(), unregistered.c_str()};
  VYR_VARIABLE v = LongScalar(1);
  for (const char* name : names) {
    SCOPED_TRACE(name ? std::string(name).substr(0, 20) : "null");
    // 77 is not a status the library uses, so any write to the state would show.
    VYR_GMEM_ERROR_STATE st{77, 77, 77};
    EXPECT_EQ(VYR_GMEM_WriteVar(name, &v, 0, 0, &st), -1);
    EXPECT_EQ(VYR_GMEM_GetLastError(), kUnknown);
    EXPECT_EQ(st.status, 77) << "a call failing before the slot leaves state untouched";
    EXPECT_EQ(VYR_GMEM_ReadVar(name, 0, &st), nullptr);
    EXPECT_EQ(VYR_GMEM_GetLastError(), kUnknown);
    EXPECT_EQ(VYR_GMEM_GetTempVar(name, &st), nullptr);
    EXPECT_EQ(VYR_GMEM_GetLastError(), kUnknown);
    EXPECT_EQ(VYR_GMEM_UnmapSegment(name, 0), -1);
    EXPECT_EQ(VYR_GMEM_GetLastError(), kUnknown);
    VYR_GMEM_CleanupTempVars(name);
    if (name && *name)
      EXPECT_EQ(VYR_GMEM_GetLastError(), kUnknown);
    else
      EXPECT_EQ(VYR_GMEM_GetLastError(), kUnknown) << "null or empty: previous text stays";
  }
  // A null variable, and a success that empties the last error.
  EXPECT_EQ(VYR_GMEM_WriteVar(mapped.c_str(), nullptr, 0, 0, nullptr), -1);
  EXPECT_STREQ(VYR_GMEM_GetLastError(), "VYR variable reference is NULL.");
  EXPECT_EQ(VYR_GMEM_WriteVar(mapped.c_str(), &v, 0, 0, nullptr), 0);
  EXPECT_STREQ(VYR_GMEM_GetLastError(), "");
  // CleanupTempVars with an empty name leaves even an empty text alone.
  VYR_GMEM_ReadVar(nullptr, 0, nullptr);
  // The null read just before leaves kUnknown as the last error, so a cleanup that cleared the
  // text would be noticed.
  VYR_GMEM_CleanupTempVars("");
  EXPECT_EQ(VYR_GMEM_GetLastError(), kUnknown);
}

// Structures, pointers and two codes beyond the type table are refused, yet each refused write
// leaves its type and status in the slot, where the next read finds them. For 16 and 200 the type
// name is empty, so the message ends in ": .".
TEST_F(Registry, ReadsWithoutStateAndWritesOfUnsupportedTypes) {
  const std::string name = UniqueName("types");
  ASSERT_EQ(Map(name, 64), 0);
  for (int type : {VYR_TYP_STRUCT, VYR_TYP_PTR, 16, 200}) {
    SCOPED_TRACE(type);
    VYR_VARIABLE v{};
    v.type = static_cast<std::uint8_t>(type);
    EXPECT_EQ(VYR_GMEM_WriteVar(name.c_str(), &v, 0, 0, nullptr), -1);
    EXPECT_EQ(std::string(VYR_GMEM_GetLastError()),
              std::string("Unsupported VYR data type: ") + CMemVar::VYRTypeToString(type) + ".");
    // A null state is tolerated on reads too; the status shows in the text.
    VYR_VARIABLE* r = VYR_GMEM_ReadVar(name.c_str(), 0, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, type);
    EXPECT_EQ(gmem.GetStatus(), GMEM_ERR_UNSUPPORTED_TYPE);
  }
}

TEST_F(Registry, TemporariesKeepTheirSnapshot) {
  const std::string name = UniqueName("temps");
  ASSERT_EQ(Map(name, 8), 0);
  VYR_VARIABLE v = LongScalar(1);
  ASSERT_EQ(VYR_GMEM_WriteVar(name.c_str(), &v, 0, 0, nullptr), 0);
  VYR_GMEM_ERROR_STATE st{};
  VYR_VARIABLE* t1 = VYR_GMEM_GetTempVar(name.c_str(), &st);
  v = LongScalar(2);
  ASSERT_EQ(VYR_GMEM_WriteVar(name.c_str(), &v, 0, 0, nullptr), 0);
  VYR_VARIABLE* t2 = VYR_GMEM_GetTempVar(name.c_str(), &st);
  VYR_VARIABLE* r1 = VYR_GMEM_ReadVar(name.c_str(), 0, &st);
  VYR_VARIABLE* r2 = VYR_GMEM_ReadVar(name.c_str(), 0, &st);
  ASSERT_TRUE(t1 && t2 && r1 && r2);
  EXPECT_NE(t1, t2);
  // Plain reads hand out the same record again and again, so a later read changes what an earlier
  // pointer shows; temporaries are separate records.
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(t1->value.l, 1);
  EXPECT_EQ(t2->value.l, 2);
  EXPECT_EQ(r2->value.l, 2);
  // With size 0 and a last argument of 0, GetSegment only looks the name up and registers nothing.
  CMemSegment* seg = gmem.GetSegment(name.c_str(), 0, 0, 0, 0);
  EXPECT_EQ(seg->GetTempCount(), 2u);
  VYR_GMEM_CleanupTempVars(name.c_str());
  EXPECT_EQ(seg->GetTempCount(), 0u);
  EXPECT_STREQ(VYR_GMEM_GetLastError(), "");
}

TEST_F(Registry, ListingLinesWithAndWithoutDetail) {
  const std::string data = UniqueName("data");
  const std::string hidden = UniqueName("hidden");
  const std::string arr = UniqueName("arr");
  const std::string text = UniqueName("text");
  // Leaves 40 characters for the unique part within the limit of 1000.
  const std::string longKey = UniqueName("long") + std::string(960, 'k');
  ASSERT_EQ(Map(data, 100, 1, 0), 0);
  ASSERT_EQ(Map(hidden, 16, 0, 1), 0);
  ASSERT_EQ(Map(arr, 48), 0);
  ASSERT_EQ(Map(text, 200), 0);
  ASSERT_EQ(Map(longKey, 8), 0);
  VYR_VARIABLE seven = LongScalar(7);
  ASSERT_EQ(VYR_GMEM_WriteVar(data.c_str(), &seven, 0, 0, nullptr), 0);
  std::vector<float> f(12, 1.0f);
  TestArray a;
  MakeNumericArray(a, VYR_TYP_FLOAT, {3, 4}, f.data(), 48);
  ASSERT_EQ(VYR_GMEM_WriteVar(arr.c_str(), &a.var, 0, 0, nullptr), 0);
  const std::string longText(130, 'z');
  VYR_VARIABLE s = StringScalar(longText.c_str());
  ASSERT_EQ(VYR_GMEM_WriteVar(text.c_str(), &s, 0, 0, nullptr), 0);
  std::vector<double> big(3, 0.0);
  TestArray tooBig;
  MakeNumericArray(tooBig, VYR_TYP_DOUBLE, {3}, big.data(), 24);
  // Three doubles need 24 bytes and the segment has 16, so the write fails, and the listing below
  // shows the status it left.
  ASSERT_EQ(VYR_GMEM_WriteVar(hidden.c_str(), &tooBig.var, 0, 0, nullptr), -1);

  auto key = [](std::string n) {
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
  };
  const std::string z120(120, 'z');
  // The first row reads: index 0, the flags with '-' for hidden and 'x' for lock protection, the
  // upper-case key, 100 data bytes, 740 bytes with the 640 of overhead, the slot's status, then
  // type 3 and value 7. An array gives its number of dimensions, each dimension, the type and the
  // element count, so 2 3 4 4 12 is a 3 by 4 float array. Text is cut after 120 characters and
  // gets three dots.
  const std::string expectDetail[] = {
      "0 [ x] " + key(data) + "   100   740  <0: Success> 3  7 ",
      "1 [- ] " + key(hidden) +
          "   16   656  <-4: Data too big to fit in global memory : 24> <Undefined>",
      "2 [  ] " + key(arr) + "   48   688  <0: Success> 2 3 4 4 12 ",
      "3 [  ] " + key(text) + "   200   840  <0: Success> 7  \"" + z120 + "...\"",
      "4 [  ] " + key(longKey) + "   8   648  <0: Success> <Undefined>",  // never written
  };
  std::int64_t count = -1;
  char** lines = gmem.Info(&count, 1);
  ASSERT_NE(lines, nullptr);
  ASSERT_EQ(count, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i], expectDetail[i]);
  EXPECT_EQ(lines[5], nullptr);

  // Without detail the index, the total size, the status and the hidden flag drop out of the row.
  // The rows after the hidden segment move up by one, so arr is now at 1.
  lines = gmem.Info(&count, 0);
  ASSERT_EQ(count, 4) << "the hidden segment is left out";
  EXPECT_EQ(lines[0], "[x] " + key(data) + "   100   3  7 ");
  EXPECT_EQ(lines[1], "[ ] " + key(arr) + "   48   2 3 4 4 12 ");
  EXPECT_EQ(lines[3], "[ ] " + key(longKey) + "   8   <Undefined>") << "a long key is not cut";

  // Releasing empties the registry. After a new start the listing is still a valid array that
  // holds just the closing null pointer.
  VYR_GMEM_Release();
  VYR_GMEM_INIT_DATA init{VYR_GMEM_INIT_PATH, 0, nullptr};
  const std::string dir = ClientDir();
  init.path = dir.c_str();
  ASSERT_EQ(VYR_GMEM_Initialize(&init), 0);
  lines = gmem.Info(&count, 1);
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(lines[0], nullptr);
}

TEST_F(Registry, SecondProcessSettingsComeFromTheHeader) {
  // Within one process: a second mapping after an unmap attaches to the
  // stamped header and takes its settings, whatever it passes.
  const std::string name = UniqueName("settings");
  ASSERT_EQ(Map(name, 8, 1, 1), 0);
  unsigned char* raw = Raw(name);
  EXPECT_EQ(raw[10], 3);
  const std::string lock = "GMEMLOCK_" + std::to_string(::getpid());
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 16), lock.c_str());
  // Unmapping with 0 keeps the object and its header, which is what the second mapping, with both
  // settings off, then attaches to.
  ASSERT_EQ(VYR_GMEM_UnmapSegment(name.c_str(), 0), 0);
  ASSERT_EQ(Map(name, 8, 0, 0), 0);
  CMemSegment* seg = gmem.GetSegment(name.c_str(), 0, 0, 0, 0);
  EXPECT_EQ(seg->IsHidden(), 1);
  EXPECT_EQ(seg->IsLockProtect(), 1);
  EXPECT_STREQ(seg->GetLockName(), lock.c_str());
  EXPECT_FALSE(seg->GetMainVar()->IsNewHeader());
}

TEST_F(Registry, DestroyRemovesTheObjectAndUnmapKeepsIt) {
  const std::string name = UniqueName("destroy");
  // On Linux a POSIX shared memory object appears as a file under /dev/shm, so access can tell
  // whether it exists. The object name brings its own leading slash.
  const std::string object = "/dev/shm" + vyr::ipc::ShmObjectName(name);
  ASSERT_EQ(Map(name, 8), 0);
  ASSERT_EQ(VYR_GMEM_UnmapSegment(name.c_str(), 0), 0);
  EXPECT_EQ(::access(object.c_str(), F_OK), 0);
  EXPECT_EQ(gmem.GetSegmentCount(), 0u);
  ASSERT_EQ(Map(name, 8), 0);
  ASSERT_EQ(VYR_GMEM_UnmapSegment(name.c_str(), 1), 0);
  EXPECT_NE(::access(object.c_str(), F_OK), 0);
}

TEST_F(Registry, ResetUnmapsEverythingAndCallsTheExitHook) {
  // Static, because the hook must convert to a plain function pointer and a lambda can do that
  // only without captures.
  static void (*received)(void) = nullptr;
  static int calls = 0;
  auto hook = [](void (*onExit)(void)) {
    received = onExit;
    ++calls;
  };
  const std::string a = UniqueName("ra"), b = UniqueName("rb");
  ASSERT_EQ(Map(a, 8), 0);
  ASSERT_EQ(Map(b, 8), 0);

  VYR_ResetSession();  // no hook set: the reset alone
  EXPECT_EQ(gmem.GetSegmentCount(), 0u);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(gmem.IsInitialized());

  ASSERT_EQ(Map(a, 8), 0) << "still initialised, client still loaded";
  // The lambda is first converted to the exact hook type, since reinterpret_cast cannot take a
  // lambda, and then stored as the general routine type.
  gmemDLM.hostRoutines[VYR_GMEM_HOST_EXIT_HANDLER] =
      reinterpret_cast<VYR_GMEM_HostRoutine>(static_cast<VYR_GMEM_ExitHandlerHook>(hook));
  VYR_ResetSession();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(received, &OnExitVYR);
  EXPECT_EQ(gmem.GetSegmentCount(), 0u);

  // Unlike a reset, this also ends the initialised state, unloads the client and clears the host
  // routines, so the hook set above does not reach later tests.
  OnExitVYR();
  EXPECT_FALSE(gmem.IsInitialized());
  EXPECT_FALSE(gmem.GetClientLoader().IsLoaded());
  for (auto routine : gmemDLM.hostRoutines) EXPECT_EQ(routine, nullptr);
}

TEST(RegistryLifecycle, CallsBeforeInitializeFailCleanly) {
  ASSERT_FALSE(gmem.IsInitialized());
  EXPECT_EQ(VYR_GMEM_Release(), 0);
  const std::string notInit =
      "Global memory library is not initialized: call VYR_GMEM_Initialize first.";
  // Name and size are valid, so the missing initialisation is the only reason left to fail.
  EXPECT_EQ(VYR_GMEM_MapSegment("x", 8, 0, 0), -1);
  EXPECT_EQ(VYR_GMEM_GetLastError(), notInit);
  EXPECT_EQ(gmem.GetSegmentCount(), 0u) << "nothing registered";
  EXPECT_EQ(VYR_GMEM_UnmapSegment("x", 0), -1);
  EXPECT_EQ(VYR_GMEM_GetLastError(), notInit);
  VYR_ResetSession();  // nothing mapped, nothing to free: a no-op
  EXPECT_STREQ(VYR_GMEM_GetLastError(), "");
  EXPECT_EQ(VYR_Load(), 0);
}

TEST(RegistryLifecycle, InitializeReleaseCycles) {
  VYR_GMEM_INIT_DATA init{VYR_GMEM_INIT_PATH, 0, nullptr};
  const std::string dir = ClientDir();
  init.path = dir.c_str();
  ASSERT_EQ(VYR_GMEM_Initialize(&init), 0);
  void* first = gmem.GetClientLoader().GetModule();
  EXPECT_EQ(VYR_GMEM_Initialize(&init), 0) << "already initialised";
  EXPECT_EQ(gmem.GetClientLoader().GetModule(), first);
  // One release undoes both initialise calls: they are not counted.
  EXPECT_EQ(VYR_GMEM_Release(), 0);
  EXPECT_FALSE(gmem.GetClientLoader().IsLoaded());
  EXPECT_EQ(CGlobalMem::VYR_IPCClientShmGetSegment, nullptr);
  // Without a path (null data, or bit 0 clear) the run path of the library
  // finds the client beside it.
  EXPECT_EQ(VYR_GMEM_Initialize(nullptr), 0) << VYR_GMEM_GetLastError();
  Dl_info info{};
  // dladdr turns the address of the loaded client function back into the file it came from. Both
  // paths are made canonical, so links or relative parts do not matter.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(CGlobalMem::VYR_IPCClientShmGetSegment), &info), 0);
  EXPECT_EQ(std::filesystem::canonical(info.dli_fname),
            std::filesystem::canonical(VYR_GMEM_TEST_CLIENT_PATH));
  VYR_GMEM_Release();
  // The flags are 0, so the path must be ignored; using it would make the call fail.
  VYR_GMEM_INIT_DATA noPath{0, 0, "/nonexistent"};
  EXPECT_EQ(VYR_GMEM_Initialize(&noPath), 0) << VYR_GMEM_GetLastError();
  VYR_GMEM_Release();
}

TEST(StatusTables, TextsNamesSizesAndMessages) {
  const std::pair<int, const char*> statuses[] = {
      {0, "Success"},           {-1, "Unknown error"},
      {-2, "Unsupported type"}, {-4, "Data too big to fit in global memory"},
      {-8, "Invalid data"},     {-16, "Data not scalar"},
      {1, "Unknown error"},     {-3, "Unknown error"}};
  // Codes are matched whole and not as bits: -3 is not read as -1 and -2 together but falls back
  // to "Unknown error", as 1 does.
  for (auto [code, text] : statuses) EXPECT_STREQ(GMemStatusToString(code), text) << code;

  const char* names[] = {
      "VYR_TYP_UNDEF",  "VYR_TYP_BYTE",     "VYR_TYP_INT",     "VYR_TYP_LONG",
      "VYR_TYP_FLOAT",  "VYR_TYP_DOUBLE",   "VYR_TYP_COMPLEX", "VYR_TYP_STRING",
      "VYR_TYP_STRUCT", "VYR_TYP_DCOMPLEX", "VYR_TYP_PTR",     "VYR_TYP_OBJREF",
      "VYR_TYP_UINT",   "VYR_TYP_ULONG",    "VYR_TYP_LONG64",  "VYR_TYP_ULONG64"};
  // Indexed by type code, like the names. A size does not mean support: a structure has 16 here
  // and is still refused, while a pointer has 0.
  const int sizes[] = {0, 1, 2, 4, 4, 8, 8, 16, 16, 16, 0, 4, 2, 4, 8, 8};
  for (int t = 0; t < 16; ++t) {
    EXPECT_STREQ(VYRTypeToString(t), names[t]);
    EXPECT_EQ(VyrTypeSize(t), sizes[t]) << t;
    EXPECT_EQ(SupportedTypes(t), t != 0 && t != 8 && t != 10) << t;
  }
  // Codes just outside the table on both sides and far beyond it must give an empty text and
  // zeros, never a null pointer or a read past the table.
  for (int t : {-1, 16, 255, std::numeric_limits<int>::min()}) {
    EXPECT_STREQ(VYRTypeToString(t), "");
    EXPECT_EQ(VyrTypeSize(t), 0);
    EXPECT_EQ(SupportedTypes(t), 0);
  }

  const std::pair<const char*, const char*> messages[] = {
      {"VYR_M_GMEM_INITFAIL",
       "VYR_GMEM Initialization failed: Failed to register library routines"},
      {"VYR_M_GMEM_ERROR", "VYR_GMEM Error: %s"},
      {"VYR_M_GMEM_WRITEVAR", "VYR_GMEM Write variable error: %s"},
      {"VYR_M_GMEM_READVAR", "VYR_GMEM Read variable error: %s"},
      {"VYR_M_GMEM_BMLCALLOBJMETHOD", "VYR_GMEM BMLCallObjectMethod error: %s"}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(gmem_msg_arr[i].name, messages[i].first);
    EXPECT_STREQ(gmem_msg_arr[i].format, messages[i].second);
  }
  EXPECT_EQ(g_hGMEMInstance, nullptr);

  // The index is the kind in the first field of the error state; 0 and 7 lie outside the known
  // kinds 1 to 6 and give an empty text.
  const char* kinds[] = {"",
                         "Unable to unmap global memory.",
                         "Unable to unlink/destroy global memory.",
                         "Unable to create global memory.",
                         "Unable to map global memory.",
                         "Unable to set global memory length.",
                         "Unable to close file.",
                         ""};
  for (std::uint32_t k = 0; k < 8; ++k) {
    _vyr_ipcclient_errstate e{k, 0, 0};
    EXPECT_STREQ(GetIPCErrorSring(&e), kinds[k]) << k;
  }
}

}  // namespace
