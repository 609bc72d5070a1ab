// Reads while another process writes: a read returns one write's values or
// fails with a clear status and message, never values of two writes. The
// writer is a child process rewriting an array, every element the number of
// its write: a 1 MiB array with short pauses (so that some reads fit between
// writes), and a small one without any (writes start and end around every
// look at the header); the reader checks that every element of every read
// agrees.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "gmem_test_support.h"

using namespace gmemtest;

namespace {

constexpr std::int64_t kCount = 131072;  // 1 MiB of doubles
constexpr std::uint64_t kBytes = kCount * sizeof(double);

// The writer: every write k stores k in each of `count` elements, then
// pauses `pauseUs`, until killed.
pid_t StartWriter(unsigned char* slot, std::uint64_t mappedSize, std::int64_t count = kCount,
                  int pauseUs = 150) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  CMemVar writer;
  if (!writer.Initialize(slot, mappedSize)) ::_exit(2);
  std::vector<double> values(static_cast<std::size_t>(count));
  TestArray a;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (double k = 1; std::chrono::steady_clock::now() < until; ++k) {
    std::fill(values.begin(), values.end(), k);
    MakeNumericArray(a, VYR_TYP_DOUBLE, {count}, values.data(), values.size() * sizeof(double));
    if (writer.WriteVar(&a.var, 0, 0, nullptr) != 0) ::_exit(3);
    if (pauseUs) ::usleep(static_cast<useconds_t>(pauseUs));
  }
  ::_exit(0);
}

// Waits until the first write has landed (the slot no longer undefined).
void WaitForFirstWrite(const unsigned char* slot) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::int64_t type = 0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::memcpy(&type, slot + 56, sizeof type);
  } while (type != VYR_TYP_DOUBLE && std::chrono::steady_clock::now() < until);
}

void StopWriter(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Whether all elements hold the same number.
bool OneWrite(const double* d, std::int64_t n) {
  for (std::int64_t i = 1; i < n; ++i)
    if (d[i] != d[0]) return false;
  return true;
}

class TornRead : public GmemTest {};

TEST_F(TornRead, LibraryReadsNeverMixTwoWrites) {
  const struct {
    std::int64_t count;
    int pauseUs;
  } writers[] = {{kCount, 150}, {1000, 0}};
  for (const auto& w : writers) {
    SCOPED_TRACE(std::to_string(w.count) + " elements, pause " + std::to_string(w.pauseUs) + " us");
    const std::string name = UniqueName("torn");
    const std::uint64_t bytes = static_cast<std::uint64_t>(w.count) * sizeof(double);
    ASSERT_EQ(Map(name, bytes), 0) << VYR_GMEM_GetLastError();
    const pid_t writer = StartWriter(Raw(name), bytes + GMEM_SEGMENT_OVERHEAD, w.count, w.pauseUs);
    WaitForFirstWrite(Raw(name));
    long good = 0, mixed = 0, refused = 0, unclear = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      VYR_GMEM_ERROR_STATE st{};
      // Both kinds of copying read: the main variable object and temporaries.
      VYR_VARIABLE* r =
          i % 2 ? VYR_GMEM_ReadVar(name.c_str(), 0, &st) : VYR_GMEM_GetTempVar(name.c_str(), &st);
      if (r && r->type == VYR_TYP_DOUBLE) {
        (OneWrite(reinterpret_cast<const double*>(r->value.arr->data), w.count) ? good : mixed)++;
      } else if (!r && st.status == GMEM_FAILURE) {
        const std::string text = VYR_GMEM_GetLastError();
        // The writer was inside a write every time the reader looked, or
        // started one during each copy.
        if (text.find("changed while it was read") != std::string::npos ||
            text == "Last global memory write generated an error: Unknown error")
          ++refused;
        else
          ++unclear;
      } else {
        ++unclear;
      }
      VYR_GMEM_CleanupTempVars(name.c_str());
    }
    StopWriter(writer);
    std::printf("reads: %ld whole, %ld mixed, %ld refused, %ld other\n", good, mixed, refused,
                unclear);
    EXPECT_EQ(mixed, 0) << "reads that returned values of two writes";
    EXPECT_GT(good, 0) << "no read came through at all";
    EXPECT_EQ(unclear, 0) << "reads that failed otherwise, or gave something else";
  }
}

TEST_F(TornRead, ToolPrintsOneWriteOrFails) {
  const std::string name = UniqueName("torntool");
  ASSERT_EQ(Map(name, kBytes), 0) << VYR_GMEM_GetLastError();
  const pid_t writer = StartWriter(Raw(name), kBytes + GMEM_SEGMENT_OVERHEAD);
  WaitForFirstWrite(Raw(name));
  long good = 0, mixed = 0, refused = 0;
  std::string other;
  for (int i = 0; i < 12; ++i) {
    // In place, the text is built from the shared memory itself.
    std::vector<std::string> args{"read", name, "--json"};
    if (i % 3 == 2) args.push_back("--no-copy");
    RunResult r = RunTool(args);
    if (r.status == 0) {
      auto j = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << r.out.substr(0, 200);
      const auto& v = j["value"];
      bool same = v.size() == std::size_t(kCount);
      for (std::size_t k = 1; same && k < v.size(); ++k) same = v[k] == v[0];
      (same ? good : mixed)++;
    } else if (r.status == 1 &&
               r.err.find("kept changing while it was read") != std::string::npos &&
               r.out.empty()) {
      ++refused;
    } else {
      other = std::to_string(r.status) + ": " + r.err;
    }
  }
  StopWriter(writer);
  std::printf("tool reads: %ld whole, %ld mixed, %ld refused\n", good, mixed, refused);
  EXPECT_EQ(mixed, 0) << "printed values of two writes with exit 0";
  EXPECT_GT(good, 0);
  EXPECT_EQ(other, "");
}

}  // namespace
