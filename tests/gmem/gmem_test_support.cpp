// gmem_test_support.cpp -- see gmem_test_support.h.
#include "gmem_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ShmName.h"

namespace gmemtest {

std::string ClientDir() { return VYR_GMEM_TEST_CLIENT_DIR; }
std::string ToolPath() { return VYR_GMEM_TEST_TOOL; }
std::string TestClientDir(const std::string& variant) {
  return std::string(VYR_GMEM_TEST_CLIENTS_DIR) + "/" + variant;
}

namespace {
// A forked child starts with a copy of this count, so the count alone would repeat there; the pid
// in PidTag keeps the two processes' names apart.
std::atomic<int> counter{0};
// The X closes the pid: without it the tag of process 12 would also be a prefix of the names of
// process 123. All characters are upper case or digits, so the tag reads the same after the object
// name is upper-cased.
std::string PidTag() { return "GMT" + std::to_string(::getpid()) + "X"; }
}  // namespace

// In process 4711 the first call with "excl" gives GMT4711X0_excl, the second GMT4711X1_excl.
std::string UniqueName(const std::string& tag) {
  return PidTag() + std::to_string(counter++) + "_" + tag;
}

// Compares prefixes of the directory entries, so it finds readable object names only; a name long
// enough to be hashed carries no tag and is not listed. If /dev/shm cannot be opened the list is
// empty.
std::vector<std::string> LeftoverObjects() {
  std::vector<std::string> left;
  // Readable object names carry the upper-cased tag.
  const std::string marker = std::string(vyr::ipc::kReadablePrefix) + PidTag();
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(dir))
      if (std::string(e->d_name).rfind(marker, 0) == 0) left.push_back(e->d_name);
    ::closedir(dir);
  }
  return left;
}

// init.path borrows the buffer of dir, which therefore has to stay alive through the Initialize
// call. When the assertion fails, gtest skips the test body but still runs TearDown.
void GmemTest::SetUp() {
  VYR_GMEM_INIT_DATA init{};
  init.flags = VYR_GMEM_INIT_PATH;
  const std::string dir = ClientDir();
  init.path = dir.c_str();
  ASSERT_EQ(VYR_GMEM_Initialize(&init), 0) << VYR_GMEM_GetLastError();
}

// Results of shm_unlink are ignored because many tests have destroyed their segments already. The
// check after the loop then catches names from UniqueName that went through neither Map nor Track.
void GmemTest::TearDown() {
  VYR_GMEM_Release();
  // Whatever the test (or a tool it ran) left behind is removed here, so one
  // failing test does not leave objects for the next.
  for (const auto& name : mapped_) ::shm_unlink(vyr::ipc::ShmObjectName(name).c_str());
  EXPECT_TRUE(LeftoverObjects().empty()) << "segments left in /dev/shm";
}

// The reference points into mapped_, so the next Track or Map call may invalidate it; copy the
// name if it is needed longer.
const std::string& GmemTest::Track(const std::string& name) {
  mapped_.push_back(name);
  return mapped_.back();
}

// The name is recorded before the call, so an object left by a mapping that fails halfway is
// removed too.
int GmemTest::Map(const std::string& name, std::uint64_t size, int lockProtect, int hidden) {
  mapped_.push_back(name);
  return VYR_GMEM_MapSegment(name.c_str(), size, lockProtect, hidden);
}

unsigned char* GmemTest::Raw(const std::string& name) {
  CMemSegment* s = gmem.GetSegment(name.c_str(), 0, 0, 0, 0);
  return s ? reinterpret_cast<unsigned char*>(s->GetMappedAddress()) : nullptr;
}

// The caller must keep bytes within the size of the value union. What is not copied stays zero,
// flags included.
VYR_VARIABLE Scalar(int type, const void* value, std::size_t bytes) {
  VYR_VARIABLE v{};
  v.type = static_cast<std::uint8_t>(type);
  std::memcpy(v.value.bytes, value, bytes);
  return v;
}

VYR_VARIABLE LongScalar(std::int32_t value) { return Scalar(VYR_TYP_LONG, &value, sizeof value); }

// The variable borrows text and must not outlive it. Empty text keeps a non-null pointer here,
// whereas MakeStringArray stores null for it.
VYR_VARIABLE StringScalar(const char* text) {
  VYR_VARIABLE v{};
  v.type = VYR_TYP_STRING;
  v.value.str.length = static_cast<std::int32_t>(std::strlen(text));
  v.value.str.text = const_cast<char*>(text);
  return v;
}

// The offset is counted from the start of the wrapper, so this holds only while the descriptor is
// the wrapper's first member.
static VYR_MEMINT* DimsOf(GMemArrayDesc& d) {
  return reinterpret_cast<VYR_MEMINT*>(reinterpret_cast<char*>(&d) +
                                       offsetof(VYR_ARRAY_DESC, dims));
}

std::int64_t Dim(const VYR_ARRAY_DESC* d, int i) {
  const auto* dims = reinterpret_cast<const VYR_MEMINT*>(reinterpret_cast<const char*>(d) +
                                                         offsetof(VYR_ARRAY_DESC, dims));
  return dims[i];
}

// Dims {2, 3} give nDims 2 and count 6; empty dims give count 1. Nothing compares bytes with count
// times element size, so the caller has to pass matching values. The variable points to a.desc,
// which points to a.data, so a must stay where it is afterwards.
void MakeNumericArray(TestArray& a, int type, std::vector<std::int64_t> dims, const void* data,
                      std::size_t bytes) {
  a.data.assign(static_cast<const unsigned char*>(data),
                static_cast<const unsigned char*>(data) + bytes);
  a.var = {};
  a.var.type = static_cast<std::uint8_t>(type);
  a.var.flags = VYR_VFLAG_ARRAY;
  a.desc = {};
  std::int64_t count = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    DimsOf(a.desc)[i] = dims[i];
    count *= dims[i];
  }
  a.desc.desc.nDims = static_cast<std::uint8_t>(dims.size());
  a.desc.desc.count = count;
  a.desc.desc.eltSize = CMemVar::VyrTypeSize(type);
  a.desc.desc.byteSize = static_cast<VYR_MEMINT>(bytes);
  a.desc.desc.data = reinterpret_cast<char*>(a.data.data());
  a.var.value.arr = &a.desc.desc;
}

// The texts move into a first, because the descriptors built next point into those very strings;
// changing a.texts later would break them. Given dims must multiply to the number of texts.
void MakeStringArray(TestArray& a, std::vector<std::string> texts, std::vector<std::int64_t> dims) {
  a.texts = std::move(texts);
  a.strings.clear();
  for (auto& t : a.texts) {
    VYR_STRING_DESC s{};
    s.length = static_cast<std::int32_t>(t.size());
    s.kind = 1;
    s.text = t.empty() ? nullptr : t.data();
    a.strings.push_back(s);
  }
  if (dims.empty()) dims = {static_cast<std::int64_t>(a.texts.size())};
  // Zero bytes are passed so that no descriptor is copied; the call only fills in type, dims and
  // count, and the data pointer and size are replaced below.
  MakeNumericArray(a, VYR_TYP_STRING, dims, a.strings.data(), 0);
  a.data.clear();
  a.desc.desc.data = reinterpret_cast<char*>(a.strings.data());
  // Each descriptor counts as 16 bytes, so three texts give 48.
  a.desc.desc.byteSize = static_cast<VYR_MEMINT>(16 * a.strings.size());
}

// Reads from the current offset, so the caller rewinds first. End of file and a read error both
// end the loop.
static std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Output goes to files rather than pipes, so a child that writes a lot never blocks on a reader.
// The files are unlinked at once and live on only through their descriptors.
RunResult Run(const std::vector<std::string>& argv) {
  RunResult r;
  char outName[] = "/tmp/gmemtest-outXXXXXX";
  char errName[] = "/tmp/gmemtest-errXXXXXX";
  int outFd = ::mkstemp(outName);
  int errFd = ::mkstemp(errName);
  ::unlink(outName);
  ::unlink(errName);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    // Does not return, so the child never runs the parent's code below.
    ExecInChild(argv);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ::lseek(outFd, 0, SEEK_SET);
  ::lseek(errFd, 0, SEEK_SET);
  // The child shares the file offset through the duplicated descriptors and leaves it at the end
  // of its output, hence the rewinds before reading.
  r.out = ReadAll(outFd);
  r.err = ReadAll(errFd);
  ::close(outFd);
  ::close(errFd);
  // A child killed by a signal gives -1; a program that could not be started gives 127.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.pid = pid;
  return r;
}

namespace {
std::vector<std::string> ToolArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
}  // namespace

RunResult RunTool(const std::vector<std::string>& args) { return Run(ToolArgv(args)); }

// execv searches no PATH, so the first element must be a usable path. _exit leaves out the exit
// handlers and the stdio buffers inherited from the parent, which would otherwise run or be
// written twice.
void ExecInChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

void ExecTool(const std::vector<std::string>& args) { ExecInChild(ToolArgv(args)); }

// The object name brings its own leading slash.
std::string ShmPath(const std::string& name) { return "/dev/shm" + vyr::ipc::ShmObjectName(name); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace gmemtest
