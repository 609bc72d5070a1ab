// Throughput of the recode program on large images, as ratios against the
// plain block loop (recode_floor) measured in the same run on the same file,
// and of the same loop with each block's recoding spread over the processors
// (recode_floor_parallel, 1 MiB blocks), which shows whether spreading pays.
//
// For every image shape the program writes the image (random bytes), a table
// that inverts every code and the size file into a directory of its own,
// checks once that every program gives the floor's bytes, and then times
// rounds. A round runs every program --runs times, each run in a fresh
// process, interleaved (the order turns by one place from run to run);
// before every run the outputs are removed and the file system synced (and,
// with --cold, the input dropped from the page cache). A program's ratio in
// a round is the floor's best time in that round over its own best, so 1.0
// is the floor's throughput and higher is faster; the table gives the median
// and the range over the rounds, with the one-minute load average (and the
// runnable and all tasks) at the start and end of the shape.
//
//   recode_images --bin DIR [--rounds N] [--runs N] [--load N] [--cold]
//                 [--dir DIR] [--timeout-ratio R]
//
//   --bin      directory holding recode, recode_floor and
//              recode_floor_parallel
//   --rounds   rounds per image (default 5)
//   --runs     runs of every program in a round (default 5)
//   --load     busy-looping processes kept running beside the runs
//              (default 0)
//   --cold     drop the input from the page cache before every run
//   --dir      directory for the images (default: a new one in /tmp); each
//              image is removed when its shape is done
//   --timeout-ratio  a run of the parallel loop that takes longer than
//              this many times the floor's latest run is stopped and counted at that time, and
//              the program is not run again in that round, so its ratio is
//              only bounded (default 5): a variant that collapses under
//              load does not hold the benchmark for minutes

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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path bin;
  int rounds = 5;
  int runs = 5;
  int load = 0;
  bool cold = false;
  fs::path dir;
  double timeoutRatio = 5;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--bin")
      o.bin = fs::absolute(value());
    else if (a == "--rounds")
      o.rounds = std::max(1, std::stoi(value()));
    else if (a == "--runs")
      o.runs = std::max(1, std::stoi(value()));
    else if (a == "--load")
      o.load = std::max(0, std::stoi(value()));
    else if (a == "--cold")
      o.cold = true;
    else if (a == "--dir")
      o.dir = value();
    else if (a == "--timeout-ratio")
      o.timeoutRatio = std::stod(value());
    else
      throw std::runtime_error("unknown argument " + a);
  }
  if (o.bin.empty()) throw std::runtime_error("--bin DIR is required");
  return o;
}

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

// Busy processes that keep the processors loaded while the object lives.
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
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::vector<pid_t> pids_;
};

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen, tasks;
  f >> one >> five >> fifteen >> tasks;
  return one + " (runnable/all tasks " + tasks + ")";
}

// Runs argv in dir with standard output to /dev/null. Returns the seconds it
// took and whether it exited with status 0; a run that takes longer than
// limit seconds is killed and counted at limit.
struct RunTime {
  double seconds;
  bool ok;
};
RunTime runTimed(const fs::path& dir, const std::vector<std::string>& argv, double limit) {
  const auto begin = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return {elapsed(), WIFEXITED(status) && WEXITSTATUS(status) == 0};
    if (elapsed() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {limit, true};
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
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

// Drops the file's pages from the page cache (clean pages only: it is synced
// first), so that the next run reads it from the disk.
void dropFromCache(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::string output;  // file it writes, in the image's directory
  bool mayBeStopped;   // the variant measured to see whether it pays
};

struct Spread {
  double median, min, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  const double median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  return {median, v.front(), v.back()};
}

struct Shape {
  std::int64_t rows, cols;
};

void benchShape(const Options& o, const fs::path& root, Shape shape) {
  const fs::path dir =
      root / ("image-" + std::to_string(shape.rows) + "x" + std::to_string(shape.cols));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};

  const std::uint64_t bytes = static_cast<std::uint64_t>(shape.rows) * shape.cols;
  writeImage(dir / "recinput", bytes);
  {
    std::ofstream t(dir / "recode.txt");
    for (int v = 0; v < 256; ++v) t << v << ' ' << 255 - v << '\n';
    std::ofstream(dir / "recsize.txt")
        << "rows " << shape.rows << "\ncolumns " << shape.cols << '\n';
  }
  const std::vector<Program> programs = {
      {"floor", {(o.bin / "recode_floor").string(), "flooroutput"}, "flooroutput", false},
      {"recode", {(o.bin / "recode").string()}, "recoutput", false},
      // Blocks of 1 MiB: a fork and join per 128 KiB costs more still.
      {"parallel",
       {(o.bin / "recode_floor_parallel").string(), "paralleloutput", "1024"},
       "paralleloutput",
       true},
  };
  auto clearOutputs = [&] {
    for (const Program& p : programs) fs::remove(dir / p.output);
  };

  // Every program must give the floor's bytes before it is timed. The
  // floor's time here sets the first limit of a run.
  double lastFloor = 0;
  for (const Program& p : programs) {
    const RunTime t = runTimed(dir, p.argv, 1e9);
    if (!t.ok) throw std::runtime_error(p.name + " failed");
    if (lastFloor == 0) lastFloor = t.seconds;
    if (!sameFiles(dir / p.output, dir / programs[0].output))
      throw std::runtime_error(p.name + " gives other bytes than the floor");
  }
  clearOutputs();

  const std::string loadBefore = loadAverage();
  std::vector<double> floorSeconds;
  std::vector<std::vector<double>> ratios(programs.size());
  std::vector<int> stopped(programs.size(), 0);
  for (int round = 0; round < o.rounds; ++round) {
    std::vector<double> best(programs.size(), 1e300);
    std::vector<bool> timedOut(programs.size(), false);
    std::fprintf(stderr, "  round %d:", round + 1);
    for (int run = 0; run < o.runs; ++run) {
      for (std::size_t k = 0; k < programs.size(); ++k) {
        const std::size_t i =
            (k + static_cast<std::size_t>(round * o.runs + run)) % programs.size();
        if (timedOut[i]) continue;
        clearOutputs();
        ::sync();
        if (o.cold) dropFromCache(dir / "recinput");
        const double limit = programs[i].mayBeStopped ? o.timeoutRatio * lastFloor : 1e9;
        const RunTime t = runTimed(dir, programs[i].argv, limit);
        if (!t.ok) throw std::runtime_error(programs[i].name + " failed");
        best[i] = std::min(best[i], t.seconds);
        timedOut[i] = t.seconds >= limit;
        if (i == 0) lastFloor = t.seconds;
        std::fprintf(stderr, " %s %.3f%s", programs[i].name.c_str(), t.seconds,
                     timedOut[i] ? " (stopped)" : "");
      }
    }
    std::fprintf(stderr, "\n");
    floorSeconds.push_back(best[0]);
    for (std::size_t i = 0; i < programs.size(); ++i) {
      ratios[i].push_back(best[0] / best[i]);
      stopped[i] += timedOut[i] ? 1 : 0;
    }
  }
  clearOutputs();

  const Spread floor = spread(floorSeconds);
  std::printf("| %lld x %lld | %.0f MB | %.0f (%.0f-%.0f) |", static_cast<long long>(shape.rows),
              static_cast<long long>(shape.cols), static_cast<double>(bytes) / 1e6,
              static_cast<double>(bytes) / 1e6 / floor.median,
              static_cast<double>(bytes) / 1e6 / floor.max,
              static_cast<double>(bytes) / 1e6 / floor.min);
  for (std::size_t i = 1; i < programs.size(); ++i) {
    const Spread r = spread(ratios[i]);
    std::printf(" %.2f (%.2f-%.2f)", r.median, r.min, r.max);
    if (stopped[i] > 0) std::printf(", stopped in %d of %d rounds", stopped[i], o.rounds);
    std::printf(" |");
  }
  std::printf(" %s -> %s |\n", loadBefore.c_str(), loadAverage().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parseOptions(argc, argv);
    fs::path root = o.dir;
    bool ownRoot = false;
    if (root.empty()) {
      std::string pattern = "/tmp/recode-bench-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      root = pattern;
      ownRoot = true;
    }
    struct RootCleanup {
      fs::path d;
      bool own;
      ~RootCleanup() {
        std::error_code ec;
        if (own) fs::remove_all(d, ec);
      }
    } rootCleanup{root, ownRoot};

    Load busy(o.load);
    std::printf("%d rounds, %d busy processes beside the runs, input %s\n\n", o.rounds, o.load,
                o.cold ? "dropped from the page cache before every run" : "in the page cache");
    std::printf(
        "| image (rows x columns) | size | floor MB/s | recode / floor | "
        "parallel blocks / floor | load average before -> after |\n");
    std::printf("|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (const Shape shape : {Shape{8000, 32000}, Shape{20, 12800000}, Shape{400000, 100}})
      benchShape(o, root, shape);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recode_images: %s\n", e.what());
    return 1;
  }
}
