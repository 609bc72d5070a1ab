// Throughput of the recode program on large images, as ratios against two
// baselines measured in the same run, on the same file:
//   floor  a plain single-threaded loop: read 128 KiB, look every byte up in
//          the table, write the block (in a child process);
//   cp     copying the image with cp.
// Each benchmark is one image shape. Every iteration runs cp and recode with
// the default thread count and with OMP_NUM_THREADS 1, 2 and 4, each right
// after a floor run of its own, in an order shuffled for every iteration;
// the reported counters are medians of these paired ratios (floor time /
// other time, so 1.0 means "as fast as the floor" and higher is faster). The output files are removed and the file system synced before
// every timed run.
//
// Environment:
//   RECODE_PROGRAM    path of the recode program (required)
//   RECODE_BENCH_DIR  directory for the images (default: a new one in /tmp);
//                     the images are deleted when each benchmark ends
//   RECODE_BENCH_LOAD number of busy-looping processes kept running during
//                     the run, to measure on a loaded machine (default 0)
//   RECODE_BENCH_ITERATIONS  iterations per image (default 7)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error("open failed");
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

unsigned char invert(int v) { return static_cast<unsigned char>(255 - v); }

// The working directory of the whole run; removed at the end when this
// program made it.
class BenchDir {
 public:
  BenchDir() {
    if (const char* d = std::getenv("RECODE_BENCH_DIR")) {
      path_ = d;
      return;
    }
    std::string pattern = "/tmp/recode-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    owned_ = true;
  }
  ~BenchDir() {
    std::error_code ec;
    if (owned_) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool owned_ = false;
};

BenchDir& benchDir() {
  static BenchDir dir;
  return dir;
}

// Busy processes that keep the processors loaded while they live.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
        if (::getppid() == 1) ::_exit(0);
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// Runs argv in dir with stdout to /dev/null; OMP_NUM_THREADS is set to
// threads, or removed when threads is empty. Returns the exit status.
int runProgram(const fs::path& dir, const std::vector<std::string>& argv,
               const std::string& threads) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    if (threads.empty())
      ::unsetenv("OMP_NUM_THREADS");
    else
      ::setenv("OMP_NUM_THREADS", threads.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The floor: a plain read, table, write loop over 128 KiB blocks.
void floorLoop(const fs::path& in, const fs::path& out) {
  unsigned char lut[256];
  for (int v = 0; v < 256; ++v) lut[v] = invert(v);
  Fd src(::open(in.c_str(), O_RDONLY));
  Fd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  std::vector<unsigned char> block(128 * 1024);
  for (;;) {
    const ssize_t got = ::read(src.get(), block.data(), block.size());
    if (got < 0) throw std::runtime_error("read failed");
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) block[i] = lut[block[i]];
    if (::write(dst.get(), block.data(), static_cast<std::size_t>(got)) != got)
      throw std::runtime_error("write failed");
  }
}

// Runs the floor in a child process of its own, so that it starts under the
// same conditions as the programs it is compared with.
void floorCopy(const fs::path& in, const fs::path& out) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    try {
      floorLoop(in, out);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("floor failed");
}

void writeImage(const fs::path& p, std::uint64_t bytes) {
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : block) {  // xorshift: pixels of every value
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(bytes - done, block.size() * sizeof(std::uint64_t)));
    if (::write(fd.get(), block.data(), n) != static_cast<ssize_t>(n))
      throw std::runtime_error("write failed");
    done += n;
  }
}

bool sameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Variant {
  std::string name;     // counter name
  std::string threads;  // OMP_NUM_THREADS for recode; unused for cp
  bool isCp;
};

void BM_RecodeImage(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const std::int64_t cols = state.range(1);
  const char* program = std::getenv("RECODE_PROGRAM");
  if (program == nullptr) {
    state.SkipWithError("RECODE_PROGRAM is not set");
    return;
  }
  const fs::path dir = benchDir().path() / ("image-" + std::to_string(rows) + "x" +
                                           std::to_string(cols));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};

  const std::uint64_t bytes = static_cast<std::uint64_t>(rows) * cols;
  writeImage(dir / "recinput", bytes);
  {
    std::ofstream t(dir / "recode.txt");
    for (int v = 0; v < 256; ++v) t << v << ' ' << int{invert(v)} << '\n';
    std::ofstream(dir / "recsize.txt") << "rows " << rows << "\ncolumns " << cols << '\n';
  }
  const std::vector<Variant> variants = {
      {"cp", "", true},      {"default", "", false}, {"t1", "1", false},
      {"t2", "2", false},    {"t4", "4", false}};
  std::map<std::string, std::vector<double>> ratios;
  std::vector<double> floorSeconds;

  auto timed = [](auto&& f) {
    ::sync();  // the same writeback state before every measured run
    const auto begin = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  auto clearOutputs = [&] {
    fs::remove(dir / "recoutput");
    fs::remove(dir / "floorout");
    fs::remove(dir / "cpout");
  };

  // recode must give the floor's bytes before it is timed.
  clearOutputs();
  floorCopy(dir / "recinput", dir / "floorout");
  if (runProgram(dir, {program}, "") != 0 || !sameFiles(dir / "recoutput", dir / "floorout")) {
    state.SkipWithError("recode output differs from the floor's");
    return;
  }

  std::mt19937 shuffler(20220509);
  std::vector<std::size_t> order(variants.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  for (auto _ : state) {
    // Each variant runs right after a floor run of its own, so that a ratio
    // compares two runs made under the same conditions; the order of the
    // variants is shuffled anew for every iteration, so that none always
    // follows the same other one.
    std::shuffle(order.begin(), order.end(), shuffler);
    double iterationFloor = 0;
    for (std::size_t k : order) {
      const Variant& v = variants[k];
      clearOutputs();
      const double floorTime = timed([&] { floorCopy(dir / "recinput", dir / "floorout"); });
      clearOutputs();
      double t = 0;
      if (v.isCp) {
        t = timed([&] { runProgram(dir, {"cp", "recinput", "cpout"}, ""); });
      } else {
        int status = 0;
        t = timed([&] { status = runProgram(dir, {program}, v.threads); });
        if (status != 0) {
          state.SkipWithError("recode failed");
          return;
        }
      }
      ratios[v.name].push_back(floorTime / t);
      floorSeconds.push_back(floorTime);
      iterationFloor += floorTime;
    }
    state.SetIterationTime(iterationFloor / static_cast<double>(variants.size()));
  }
  clearOutputs();
  state.counters["floor_MBps"] = static_cast<double>(bytes) / 1e6 / median(floorSeconds);
  for (const auto& [name, r] : ratios) state.counters[name] = median(r);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* iterations = std::getenv("RECODE_BENCH_ITERATIONS");
  benchmark::RegisterBenchmark("BM_RecodeImage", BM_RecodeImage)
      ->ArgNames({"rows", "cols"})
      ->Args({20000, 20000})
      ->Args({20, 12800000})
      ->Args({400000, 100})
      ->Iterations(iterations ? std::max(1, std::atoi(iterations)) : 7)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  const char* load = std::getenv("RECODE_BENCH_LOAD");
  Load busy(load ? std::atoi(load) : 0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
