// Many vyr-gmem processes at once: writers, readers, listers and destroyers
// run side by side next to files under the segment prefix that are not
// segments at all. No write that exited 0 may be missing for the writer's
// own read right after it, and the foreign files must come through every
// command but `destroy --force` byte for byte unchanged.
//
// Each driver thread runs one role in a loop; every command is its own
// process. The names carry this process's id, so other test runs on the
// machine neither disturb nor get disturbed by this one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ShmName.h"
#include "gmem_test_support.h"

extern char** environ;

using namespace gmemtest;

namespace {

// The tool under test; VYR_GMEM_RACE_TOOL names another build of it (used to
// measure an older tool against the same load).
std::string RaceTool() {
  const char* other = std::getenv("VYR_GMEM_RACE_TOOL");
  return other && *other ? other : ToolPath();
}

// One child process: arguments prepared before posix_spawn (nothing runs in
// the child but the tool), standard output into a file of the driver's own.
struct Outcome {
  int status = -1;
  std::string out;
};

Outcome Spawn(const std::string& tool, const std::vector<std::string>& args,
              const std::string& outFile) {
  std::vector<std::string> store{tool};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Outcome o;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return o;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  std::ifstream in(outFile, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  o.out = s.str();
  return o;
}

// What a foreign file looks like from outside: size, blocks, change times and
// the first 64 KiB.
struct FileState {
  bool exists = false;
  off_t size = 0;
  blkcnt_t blocks = 0;
  std::int64_t mtimeNs = 0, ctimeNs = 0;
  std::string head;
  bool operator==(const FileState&) const = default;
};

FileState Look(const std::string& path) {
  FileState f;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.size = st.st_size;
  f.blocks = st.st_blocks;
  f.mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  f.ctimeNs = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  std::ifstream in(path, std::ios::binary);
  std::string buf(65536, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<std::size_t>(in.gcount()));
  f.head = buf;
  return f;
}

struct Foreign {
  std::string name;  // as given to the tool
  std::string path;  // in /dev/shm
};

TEST(ToolRace, ParallelCommandsLoseNoWriteAndLeaveForeignFilesAlone) {
  const std::string tool = RaceTool();
  const std::string tag = "RACE" + std::to_string(::getpid());
  const std::string shm = "/dev/shm/";
  const std::string prefix(vyr::ipc::kReadablePrefix);

  // Foreign files: garbage, empty, a huge sparse file (no disk), and garbage
  // under the hashed prefix.
  std::vector<Foreign> foreign = {{tag + "GARBAGE", ""}, {tag + "ZERO", ""}, {tag + "HUGE", ""}};
  for (auto& f : foreign) f.path = shm + prefix + f.name;
  const std::string hashedPath = shm + std::string(vyr::ipc::kHashedPrefix) + tag;
  {
    std::mt19937 rng(42);
    std::string garbage(5000, '\0');
    for (auto& c : garbage) c = static_cast<char>(rng());
    garbage[8] = 0x01;  // never the slot magic by chance
    std::ofstream(foreign[0].path, std::ios::binary) << garbage;
    std::ofstream(hashedPath, std::ios::binary) << garbage;
    std::ofstream(foreign[1].path, std::ios::binary);
    int fd = ::open(foreign[2].path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 40), 0);
    ::close(fd);
  }
  std::vector<std::string> foreignPaths{hashedPath};
  for (const auto& f : foreign) foreignPaths.push_back(f.path);
  std::vector<FileState> before;
  for (const auto& p : foreignPaths) before.push_back(Look(p));

  constexpr int kWriters = 4, kReaders = 2, kListers = 2, kDestroyers = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  constexpr int kWriterRounds = 350;  // a writer's round: write, read, destroy
  std::atomic<int> writersLeft{kWriters};
  std::atomic<long> rounds{0}, writes{0}, losses{0}, crashes{0}, wrongExits{0};
  std::mutex noteMutex;
  std::vector<std::string> notes;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(noteMutex);
    if (notes.size() < 10) notes.push_back(what);
  };
  auto run = [&](const std::vector<std::string>& args, const std::string& outFile) {
    Outcome o = Spawn(tool, args, outFile);
    ++rounds;
    if (o.status < 0 || o.status > 1) {
      ++crashes;
      note("exit " + std::to_string(o.status) + ": " + args[0] + " " +
           (args.size() > 1 ? args[1] : ""));
    }
    return o;
  };
  auto writerName = [&](int k) { return tag + "W" + std::to_string(k); };

  std::vector<std::thread> drivers;
  for (int k = 0; k < kWriters; ++k) {
    drivers.emplace_back([&, k] {
      const std::string out = "/tmp/" + tag + "-w" + std::to_string(k);
      const std::string name = writerName(k);
      for (int i = 0; i < kWriterRounds && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string value = std::to_string(k * 1000000 + i);
        if (run({"write", name, "--type", "long", value}, out).status != 0) continue;
        ++writes;
        Outcome r = run({"read", name, "--json"}, out);
        bool found = false;
        if (r.status == 0) {
          auto j = nlohmann::json::parse(r.out, nullptr, false);
          found = !j.is_discarded() && j.contains("value") && j["value"] == std::stol(value);
        }
        if (!found) {
          ++losses;
          note("lost write " + name + " = " + value);
        }
        if (run({"destroy", name}, out).status != 0) note("destroy of own " + name + " failed");
      }
      --writersLeft;
      ::unlink(out.c_str());
    });
  }
  auto busy = [&] { return writersLeft > 0 && std::chrono::steady_clock::now() < deadline; };
  for (int k = 0; k < kReaders; ++k) {
    drivers.emplace_back([&, k] {
      const std::string out = "/tmp/" + tag + "-r" + std::to_string(k);
      for (int i = 0; busy(); ++i) {
        run({"read", writerName(i % kWriters)}, out);
        const Foreign& f = foreign[static_cast<std::size_t>(i) % foreign.size()];
        if (run({"read", f.name}, out).status != 1) {
          ++wrongExits;
          note("read of foreign " + f.name + " did not fail");
        }
      }
      ::unlink(out.c_str());
    });
  }
  for (int k = 0; k < kListers; ++k) {
    drivers.emplace_back([&, k] {
      const std::string out = "/tmp/" + tag + "-l" + std::to_string(k);
      const std::vector<std::vector<std::string>> forms = {
          {"list"}, {"list", "--detail"}, {"list", "--json"}};
      for (int i = 0; busy(); ++i) {
        const auto& args = forms[static_cast<std::size_t>(i) % forms.size()];
        if (run(args, out).status != 0) {
          ++wrongExits;
          note("list failed");
        }
      }
      ::unlink(out.c_str());
    });
  }
  for (int k = 0; k < kDestroyers; ++k) {
    drivers.emplace_back([&, k] {
      const std::string out = "/tmp/" + tag + "-d" + std::to_string(k);
      const std::string own = tag + "D" + std::to_string(k);
      for (int i = 0; busy(); ++i) {
        const Foreign& f = foreign[static_cast<std::size_t>(i) % foreign.size()];
        if (run({"destroy", f.name}, out).status != 1) {
          ++wrongExits;
          note("destroy of foreign " + f.name + " without --force did not fail");
        }
        if (run({"write", own, "--type", "string", "x", "yz"}, out).status == 0 &&
            run({"destroy", own}, out).status != 0)
          note("destroy of own " + own + " failed");
      }
      ::unlink(out.c_str());
    });
  }
  for (auto& d : drivers) d.join();

  std::vector<FileState> after;
  for (const auto& p : foreignPaths) after.push_back(Look(p));
  std::printf("race: %ld commands, %ld writes that exited 0, %ld lost, %ld crashed\n",
              rounds.load(), writes.load(), losses.load(), crashes.load());
  for (const auto& n : notes) std::printf("  %s\n", n.c_str());
  EXPECT_EQ(losses, 0);
  EXPECT_EQ(crashes, 0);
  EXPECT_EQ(wrongExits, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kEnough = 200;  // a sanitized tool starts many times slower
#else
  constexpr long kEnough = 1000;
#endif
  EXPECT_GE(rounds, kEnough) << "too few commands ran to say much";
  for (std::size_t i = 0; i < foreignPaths.size(); ++i)
    EXPECT_TRUE(after[i] == before[i]) << foreignPaths[i] << " was changed or removed";

  // Only --force removes them.
  const std::string out = "/tmp/" + tag + "-final";
  for (const auto& f : foreign) {
    EXPECT_EQ(Spawn(tool, {"destroy", "--force", f.name}, out).status, 0) << f.name;
    EXPECT_FALSE(Look(f.path).exists) << f.path;
  }
  // A file under the prefix that no segment name maps to goes by its path.
  EXPECT_EQ(Spawn(tool, {"destroy", "--force", hashedPath}, out).status, 0);
  EXPECT_FALSE(Look(hashedPath).exists);
  ::unlink(out.c_str());
  // Whatever is left of this test's own names and files.
  for (const auto& p : foreignPaths) ::unlink(p.c_str());
  for (int k = 0; k < kWriters; ++k) ::shm_unlink(vyr::ipc::ShmObjectName(writerName(k)).c_str());
  for (int k = 0; k < kDestroyers; ++k)
    ::shm_unlink(vyr::ipc::ShmObjectName(tag + "D" + std::to_string(k)).c_str());
}

}  // namespace
