// The run-time loader, and the registry with clients that are incomplete,
// refuse to free or fail to map (stand-ins built by this suite).
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gmem_test_support.h"

using namespace gmemtest;
namespace fs = std::filesystem;

namespace {

std::string Cwd() { return fs::current_path().string(); }

// A scratch directory, removed afterwards; the working directory is put back.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gmem-loader-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    cwd_ = Cwd();
  }
  // The directory is changed back first, since a test may have left the process inside the scratch
  // directory that is about to be deleted.
  void TearDown() override {
    fs::current_path(cwd_);
    fs::remove_all(scratch_);
  }
  std::string scratch_, cwd_;
};

TEST_F(LoaderTest, BuildsNamesAndJoinsDirectories) {
  DynamicLoadLibrary loader;
  EXPECT_EQ(loader.BuildLibraryName("vyr_ipcclient"), "libvyr_ipcclient.so");
  const std::string dir = ClientDir();
  // With or without the trailing slash the joined path has exactly one, while GetLibPath returns
  // the directory as it was passed.
  struct Case {
    std::string dir, path;
  } cases[] = {{dir, dir + "/libvyr_ipcclient.so"}, {dir + "/", dir + "/libvyr_ipcclient.so"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    DynamicLoadLibrary l;
    ASSERT_TRUE(l.LoadLibrary("libvyr_ipcclient.so", c.dir, false)) << l.GetError();
    EXPECT_EQ(l.GetFullModulePath(), c.path);
    EXPECT_EQ(l.GetLibPath(), c.dir);
    // Loading changes into the library's directory for a while, which is a state of the whole
    // process; each test here checks that it is undone.
    EXPECT_EQ(Cwd(), cwd_) << "working directory restored";
    EXPECT_NE(l.GetRoutineAddress("VYR_IPCClientShmGetSegment"), nullptr);
    l.CloseLibrary();
  }
  // Without a directory the name alone is searched, this library's run path
  // included, and stays the module path.
  {
    DynamicLoadLibrary l;
    ASSERT_TRUE(l.LoadLibrary("libvyr_ipcclient.so", "", false)) << l.GetError();
    EXPECT_EQ(l.GetFullModulePath(), "libvyr_ipcclient.so");
    EXPECT_NE(l.GetRoutineAddress("VYR_IPCClientShmGetSegment"), nullptr);
    l.CloseLibrary();
  }
  // A trailing backslash counts as a separator: nothing is added.
  DynamicLoadLibrary l;
  // On Linux the backslash is an ordinary character, so the joined text names no file inside
  // scratch_ and the load fails. The message shows the path that was tried.
  EXPECT_FALSE(l.LoadLibrary("libx.so", scratch_ + "\\", false));
  EXPECT_EQ(
      l.GetError().rfind("LoadLibrary(" + scratch_ + "\\) failed: " + scratch_ + "\\libx.so", 0),
      0u)
      << l.GetError();
  EXPECT_EQ(Cwd(), cwd_);
}

TEST_F(LoaderTest, RelativeDirectoryIsResolvedInsideItself) {
  // dir "sub" opens "sub/lib..." after changing into sub: sub/sub/lib....
  fs::create_directories(scratch_ + "/sub/sub");
  // The joined path "sub/libvyr_ipcclient.so" is opened from within sub, so from scratch_ the file
  // has to be at sub/sub.
  fs::copy_file(VYR_GMEM_TEST_CLIENT_PATH, scratch_ + "/sub/sub/libvyr_ipcclient.so");
  fs::current_path(scratch_);
  DynamicLoadLibrary l;
  ASSERT_TRUE(l.LoadLibrary("libvyr_ipcclient.so", "sub", false)) << l.GetError();
  EXPECT_EQ(l.GetFullModulePath(), "sub/libvyr_ipcclient.so");
  // The working directory is reported with symbolic links resolved, so the scratch path has to be
  // resolved before the two are compared.
  EXPECT_EQ(Cwd(), fs::canonical(scratch_).string());
  l.CloseLibrary();

  // The same library one level up is not found that way.
  fs::rename(scratch_ + "/sub/sub/libvyr_ipcclient.so", scratch_ + "/sub/libvyr_ipcclient.so");
  DynamicLoadLibrary m;
  // The file now lies where "sub/libvyr_ipcclient.so" would lead from scratch_ itself. That the
  // load fails shows the change of directory comes first; the next check shows it is undone after
  // a failure too.
  EXPECT_FALSE(m.LoadLibrary("libvyr_ipcclient.so", "sub", false));
  EXPECT_EQ(Cwd(), fs::canonical(scratch_).string());
}

TEST_F(LoaderTest, WorkingDirectoryComesBackFromADeepPath) {
  // A working directory longer than 1023 characters is still restored.
  std::string deep = scratch_;
  while (deep.size() < 1500) deep += "/" + std::string(100, 'd');
  // The scratch path has 23 characters and each level adds 101, so 15 levels give 1538. Single
  // components stay short enough for the file system.
  fs::create_directories(deep);
  fs::current_path(deep);
  DynamicLoadLibrary l;
  ASSERT_TRUE(l.LoadLibrary("libvyr_ipcclient.so", ClientDir(), false)) << l.GetError();
  EXPECT_EQ(Cwd(), deep);
  l.CloseLibrary();
}

TEST_F(LoaderTest, FailureTexts) {
  DynamicLoadLibrary l;
  EXPECT_EQ(l.GetRoutineAddress("anything"), nullptr);
  EXPECT_EQ(l.GetError(), "Module handle is null.  Library has not been loaded");

  EXPECT_FALSE(l.LoadLibrary("libvyr_no_such_library.so", "", false));
  // An empty directory shows as empty parentheses. Only the start is compared, because the rest is
  // the dynamic linker's own text.
  EXPECT_EQ(l.GetError().rfind("LoadLibrary() failed: libvyr_no_such_library.so", 0), 0u)
      << l.GetError();
  EXPECT_FALSE(l.IsLoaded());

  EXPECT_FALSE(l.LoadLibrary("libvyr_no_such_library.so", scratch_, true));
  EXPECT_EQ(l.GetError().rfind("LoadLibrary(" + scratch_ + ") failed: ", 0), 0u);

  // This client loads without trouble but lacks one routine, so the lookup fails on a loaded
  // library. The message names the directory that was passed, not the file.
  ASSERT_TRUE(l.LoadLibrary("libvyr_ipcclient.so", TestClientDir("nosyserr"), false));
  EXPECT_EQ(l.GetRoutineAddress("VYR_IPCClientGetSyserrorString"), nullptr);
  EXPECT_EQ(l.GetError(), "GetRoutineAddress(VYR_IPCClientGetSyserrorString) failed for library: " +
                              TestClientDir("nosyserr"));
  l.CloseLibrary();
  EXPECT_FALSE(l.IsLoaded());
  // Closing also clears the text of the failed lookup.
  EXPECT_EQ(l.GetError(), "");

  // SetModule closes what is held and takes the new handle; Release empties.
  void* handle = ::dlopen(VYR_GMEM_TEST_CLIENT_PATH, RTLD_LAZY);
  ASSERT_NE(handle, nullptr);
  // From here the loader holds the handle, so the test makes no dlclose of its own.
  l.SetModule(handle);
  EXPECT_EQ(l.GetModule(), handle);
  l.Release(true);
  EXPECT_FALSE(l.IsLoaded());
  EXPECT_EQ(l.GetLibPath(), "");
  EXPECT_EQ(l.GetFullModulePath(), "");
}

// The result borrows the characters of dir. Callers keep the string in a named variable until
// Initialize has run; a temporary would leave a dangling path.
VYR_GMEM_INIT_DATA InitFor(const std::string& dir) {
  VYR_GMEM_INIT_DATA init{};
  init.flags = VYR_GMEM_INIT_PATH;
  init.path = dir.c_str();
  return init;
}

// Looks the name up through the handle the library itself loaded, so the counters read are those
// of the client in use. T must match the function's real type, as nothing checks it, and the
// pointer is good only while the client stays loaded.
template <typename T>
T ClientProbe(const char* name) {
  return reinterpret_cast<T>(::dlsym(gmem.GetClientLoader().GetModule(), name));
}

TEST(ClientVariants, MissingRoutineFailsInitializeEveryTime) {
  const std::string dir = TestClientDir("nosyserr");
  auto init = InitFor(dir);
  EXPECT_EQ(VYR_GMEM_Initialize(&init), -1);
  EXPECT_STREQ(VYR_GMEM_GetLastError(),
               "Get routine address failed on: VYR_IPCClientGetSyserrorString");
  EXPECT_TRUE(gmem.GetClientLoader().IsLoaded()) << "the client stays loaded";
  // This routine does exist in the client, yet its pointer is null: binding is all or nothing, so
  // one missing routine takes back the others.
  EXPECT_EQ(CGlobalMem::VYR_IPCClientShmGetSegment, nullptr) << "nothing left half bound";
  // Loaded but unbound: binding is tried again and fails again.
  EXPECT_EQ(VYR_GMEM_Initialize(&init), -1);
  EXPECT_STREQ(VYR_GMEM_GetLastError(),
               "Get routine address failed on: VYR_IPCClientGetSyserrorString");
  // A loaded client is not enough; calls are refused until every routine is bound.
  EXPECT_EQ(VYR_GMEM_MapSegment("x", 8, 0, 0), -1);
  EXPECT_EQ(
      std::string(VYR_GMEM_GetLastError()).rfind("Global memory library is not initialized", 0),
      0u);
  EXPECT_EQ(VYR_GMEM_Release(), 0);

  // A directory without any client.
  const std::string missing = "/nonexistent-gmem-dir";
  auto none = InitFor(missing);
  EXPECT_EQ(VYR_GMEM_Initialize(&none), -1);
  const std::string text = VYR_GMEM_GetLastError();
  EXPECT_EQ(text.rfind("LoadLibrary(/nonexistent-gmem-dir) failed: ", 0), 0u) << "[" << text << "]";
  // The load error ends with a newline, unlike the routine message above, which is compared whole.
  EXPECT_EQ(text.back(), '\n');
  VYR_GMEM_Release();
}

TEST(ClientVariants, FailedMappingLeavesAnUnmappedEntry) {
  const std::string dir = TestClientDir("failing");
  auto init = InitFor(dir);
  ASSERT_EQ(VYR_GMEM_Initialize(&init), 0) << VYR_GMEM_GetLastError();
  auto lastSize = ClientProbe<std::uint64_t (*)()>("TestClientLastSize");
  auto lastMode = ClientProbe<int (*)()>("TestClientLastMode");
  auto getCalls = ClientProbe<int (*)()>("TestClientGetCalls");
  ASSERT_TRUE(lastSize && lastMode && getCalls);

  EXPECT_EQ(VYR_GMEM_MapSegment("seg", 100, 1, 1), -1);
  EXPECT_STREQ(
      VYR_GMEM_GetLastError(),
      "Failed to create/attach to global memory segment 'seg'.: Unable to create global memory.");
  // The create is refused, then the attach is tried and refused as well, so one MapSegment makes
  // two client calls.
  EXPECT_EQ(getCalls(), 2);
  EXPECT_EQ(lastMode(), 1) << "mode 0, then mode 1";
  // The client is asked for 640 bytes more than the 100 requested.
  EXPECT_EQ(lastSize(), 740u);
  EXPECT_EQ(gmem.GetSegmentCount(), 1u);

  // A retry keeps the first call's size.
  EXPECT_EQ(VYR_GMEM_MapSegment("SEG", 5000, 0, 0), -1);
  // "SEG" finds the entry made as "seg", and its stored size wins: 5000 would have given a larger
  // request.
  EXPECT_EQ(lastSize(), 740u);

  // The unmapped entry: clear messages, no crash.
  const std::string notMapped = "Global memory segment 'SEG' is not mapped.";
  VYR_VARIABLE v = LongScalar(3);
  VYR_GMEM_ERROR_STATE st{};
  EXPECT_EQ(VYR_GMEM_WriteVar("seg", &v, 0, 0, &st), -1);
  EXPECT_EQ(VYR_GMEM_GetLastError(), notMapped);
  EXPECT_EQ(VYR_GMEM_ReadVar("seg", 0, &st), nullptr);
  EXPECT_EQ(VYR_GMEM_GetLastError(), notMapped);
  EXPECT_EQ(gmem.GetStatus(), 0) << "a null read takes the slot's status, which was not reached";
  EXPECT_EQ(VYR_GMEM_GetTempVar("seg", &st), nullptr);
  EXPECT_EQ(VYR_GMEM_GetLastError(), notMapped);
  // Starts at -1 so that the 0 below must have been written by the call.
  std::int64_t count = -1;
  ASSERT_NE(gmem.Info(&count, 1), nullptr);
  EXPECT_EQ(count, 0) << "an unmapped segment has no listing line";
  // Unmapping hands the entry to the client's free (which this client
  // grants) and then forgets it.
  auto freeCalls = ClientProbe<int (*)()>("TestClientFreeCalls");
  ASSERT_TRUE(freeCalls);
  // Counted relative to this point, so earlier free calls do not matter.
  const int before = freeCalls();
  EXPECT_EQ(VYR_GMEM_UnmapSegment("seg", 1), 0);
  EXPECT_EQ(freeCalls(), before + 1);
  EXPECT_EQ(gmem.GetSegmentCount(), 0u);
  // So does a session reset.
  EXPECT_EQ(VYR_GMEM_MapSegment("other", 10, 0, 0), -1);
  VYR_ResetSession();
  // The probe can still be called after the reset, as the client stays loaded until Release.
  EXPECT_EQ(freeCalls(), before + 2);
  EXPECT_EQ(gmem.GetSegmentCount(), 0u);
  VYR_GMEM_Release();
}

TEST(ClientVariants, RefusedFreeKeepsTheSegmentAndResetStillEnds) {
  const std::string dir = TestClientDir("refusing");
  auto init = InitFor(dir);
  ASSERT_EQ(VYR_GMEM_Initialize(&init), 0) << VYR_GMEM_GetLastError();
  auto freeCalls = ClientProbe<int (*)()>("TestClientFreeCalls");
  ASSERT_EQ(VYR_GMEM_MapSegment("a", 8, 0, 0), 0);
  ASSERT_EQ(VYR_GMEM_MapSegment("b", 8, 0, 0), 0);
  // The client refuses, so the registry must keep the entry: dropping it would lose track of
  // memory that is still mapped.
  EXPECT_EQ(VYR_GMEM_UnmapSegment("a", 0), -1);
  EXPECT_STREQ(
      VYR_GMEM_GetLastError(),
      "Failed to unmap/destroy global memory segment 'a'.: Unable to unmap global memory.");
  EXPECT_EQ(gmem.GetSegmentCount(), 2u);
  VYR_VARIABLE v = LongScalar(9);
  EXPECT_EQ(VYR_GMEM_WriteVar("a", &v, 0, 0, nullptr), 0) << "still mapped and usable";

  // Taken after the refused unmap, so the difference of 2 below belongs to the reset alone, one
  // call for each segment. A reset that waited for the client to agree would never end with this
  // one.
  const int before = freeCalls();
  VYR_ResetSession();
  EXPECT_EQ(freeCalls(), before + 2) << "each segment asked once";
  EXPECT_EQ(gmem.GetSegmentCount(), 0u) << "refused segments are dropped";
  // The reset works from the registry and so reports 'A', where the direct unmap above reported
  // the 'a' it was given.
  EXPECT_STREQ(
      VYR_GMEM_GetLastError(),
      "Failed to unmap/destroy global memory segment 'A'.: Unable to unmap global memory.");
  // The reset drops the segments but keeps the library initialised; Release is still needed to end
  // it.
  EXPECT_TRUE(gmem.IsInitialized());
  EXPECT_EQ(VYR_GMEM_Release(), 0);
}

}  // namespace
