// tool_test_support.cpp -- process running, pyshp and fixtures for the tool's tests.
#include "tool_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

// Runs child processes for the tests and builds the pyshp, package and sample helpers on top of
// that. Every run ends in spawnAndWait, which sends output to files in a TempDir and reads them
// after the child has ended, so a child cannot block on a full pipe. Helpers that return a value
// report trouble through an empty or null result or a recorded test failure, and the caller has to
// check.
extern char** environ;

namespace fs = std::filesystem;

namespace tooltest {

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so it needs this writable copy, and the final
  // name is known only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "vyr-tool-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

namespace {

// Runs `program`; its standard output goes to `stdoutFd` when that is not
// -1, else into a file read back into the result.
RunResult spawnAndWait(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, int stdoutFd,
                       bool ignoreSigpipe) {
  // Deleted on return, so both files have to be read into the result before that.
  TempDir dir;
  const std::string outPath = dir.file("out"), errPath = dir.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input sees end of file at once instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    // The duplicate loses the close-on-exec flag, so the child keeps its standard output while the
    // original descriptor closes on exec.
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // SIGPIPE as asked: ignored, or at its default (whatever this process has).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  struct sigaction old {};
  if (ignoreSigpipe) {
    // An ignored signal stays ignored across exec, so this process ignores SIGPIPE just for the
    // spawn and restores the old action right after it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
  } else {
    posix_spawnattr_setsigdefault(&attr, &pipeSignal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argStore is complete, since growing the vector could move the
  // strings; envStore below follows the same rule.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // Inherited variables that env overrides are left out, so each such name reaches the child
    // once, with the new value.
    if (env.count(kv.substr(0, kv.find('='))) == 0) envStore.push_back(kv);
  }
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  RunResult r;
  pid_t pid = 0;
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (ignoreSigpipe) sigaction(SIGPIPE, &old, nullptr);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.err = "cannot start " + program;
    return r;
  }
  int wstatus = 0;
  struct rusage usage {};
  // wait4 gives the resource usage of this one child, not a total over all children.
  wait4(pid, &wstatus, 0, &usage);
  // A child killed by SIGKILL gives status -1 and signal 9; a normal exit gives its own status and
  // signal 0.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  r.maxRssKb = usage.ru_maxrss;
  if (stdoutFd < 0) r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
  return spawnAndWait(program, args, env, -1, false);
}

RunResult runProgramWithOutput(const std::string& program, const std::vector<std::string>& args,
                               const Output& output) {
  int fds[2] = {-1, -1};
  if (output.closedPipe) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // With no reader left, a write raises SIGPIPE, or fails with EPIPE when the signal is ignored.
    close(fds[0]);  // the reader goes away before the program writes
  } else {
    // Opened without O_CREAT, so the path must already exist.
    fds[1] = open(output.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fds[1] < 0) throw std::runtime_error("cannot open " + output.path);
  }
  RunResult r = spawnAndWait(program, args, {}, fds[1], output.ignoreSigpipe);
  close(fds[1]);
  return r;
}

RunResult runTool(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  return runProgram(VYR_SHAPE_TOOL, args, env);
}

nlohmann::json pyshpRead(const std::string& path) {
  RunResult r = runProgram("/usr/bin/python3", {VYR_TOOL_TEST_DIR "/pyshp_read.py", path});
  if (r.status != 0) {
    ADD_FAILURE() << "pyshp could not read " << path << ": " << r.err;
    return nullptr;
  }
  return nlohmann::json::parse(r.out);
}

namespace {

std::vector<ThirdPartyFile> fetchThirdPartyFiles() {
  const fs::path root = VYR_DEBIAN_SHAPEFILES_DIR;
  RunResult r = runProgram("/bin/sh", {VYR_FETCH_DEBIAN_PACKAGES, root.string(),
                                       "golang-github-jonas-p-go-shp-dev", "r-cran-sf"});
  if (r.status != 0) {
    std::cerr << r.err;  // why; the tests that need the files fail
    return {};
  }
  std::vector<ThirdPartyFile> found;
  std::error_code ec;
  // A missing tree or an error while walking ends the loop quietly, leaving what was found so far.
  for (auto it = fs::recursive_directory_iterator(root / "tree", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".shp") continue;
    const std::string from =
        it->path().string().find("go-shp") != std::string::npos ? "go-shp/" : "sf/";
    found.push_back({from + it->path().stem().string(), it->path().string()});
  }
  // Directory order is unspecified; sorting keeps runs comparable.
  std::sort(found.begin(), found.end(),
            [](const ThirdPartyFile& a, const ThirdPartyFile& b) { return a.name < b.name; });
  return found;
}

}  // namespace

std::map<std::string, std::string> packageShapefiles(const std::vector<std::string>& packages) {
  std::string key;
  // Each package list gets its own directory: {"a", "b"} goes to debian-packages-a+b.
  for (const std::string& p : packages) key += (key.empty() ? "" : "+") + p;
  const fs::path root =
      fs::path(VYR_DEBIAN_SHAPEFILES_DIR).parent_path() / ("debian-packages-" + key);
  std::vector<std::string> args = {VYR_FETCH_DEBIAN_PACKAGES, root.string()};
  args.insert(args.end(), packages.begin(), packages.end());
  RunResult r = runProgram("/bin/sh", args);
  if (r.status != 0) {
    std::cerr << r.err;  // why; the tests that need the files fail
    return {};
  }
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / "tree", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".shp") {
      // Keyed by file name without extension, so of two files with the same stem the later one
      // stays.
      found[it->path().stem().string()] = it->path().string();
    }
  }
  return found;
}

const std::vector<ThirdPartyFile>& thirdPartyFiles() {
  // Fetched once per process, on first use; an empty result from a failed fetch is kept too.
  static const std::vector<ThirdPartyFile> files = fetchThirdPartyFiles();
  return files;
}

void writeSamples(const fs::path& dir) {
  RunResult r = runProgram(VYR_SHAPE_SAMPLE, {dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The sample program takes the path without extension. The returned path is valid only while dir
// lives, and it is returned even if the run failed.
std::string writePolygons(const TempDir& dir, int n) {
  const std::string base = dir.file("polygons_" + std::to_string(n));
  const RunResult r = runProgram(VYR_SHAPE_SAMPLE, {"--polygons", std::to_string(n), base});
  EXPECT_EQ(r.status, 0) << r.err;
  return base + ".shp";
}

}  // namespace tooltest
