// vyr-gmem as a Unix tool: --version, one table of exit statuses (0, 1 for
// unusable input or a failed operation, 64 for usage errors) listed in
// --help, an unknown subcommand named as such, help on standard output, and
// standard output that cannot be written reported (a closed pipe quietly).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gmem_test_support.h"

using namespace gmemtest;

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs the tool with standard output on `out` (standard error captured);
// SIGPIPE ignored when asked. status -1: ended by a signal (signal says which).
struct Ended {
  int status = -1;
  int signal = 0;
  std::string err;
};
Ended RunInto(const std::vector<std::string>& args, int out, bool ignoreSigpipe,
              int closeInChild = -1) {
  char errName[] = "/tmp/gmemtest-convXXXXXX";
  const int err = ::mkstemp(errName);
  ::unlink(errName);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (closeInChild >= 0) ::close(closeInChild);
    ::signal(SIGPIPE, ignoreSigpipe ? SIG_IGN : SIG_DFL);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ExecTool(args);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Ended e;
  if (WIFEXITED(wstatus)) e.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) e.signal = WTERMSIG(wstatus);
  ::lseek(err, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err, buf, sizeof buf)) > 0) e.err.append(buf, static_cast<std::size_t>(n));
  ::close(err);
  return e;
}

TEST(ToolConventions, VersionIsOneLineOnStandardOutput) {
  RunResult r = RunTool({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vyr-gmem " VYR_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

TEST(ToolConventions, UsageErrorsExitWith64AndAnUnknownSubcommandIsNamed) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frob", "x"},
      {"--client-dir", "/tmp", "frob"},
      {"read"},
      {"write", "x", "--size", "abc", "1"},
      {"--bogus", "list"},
      {"list", "--nope"},
      {"destroy", "a", "b"},
      {"--client-dir"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = RunTool(args);
    EXPECT_EQ(r.status, 64) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vyr-gmem: ", 0), 0u) << r.err;
  }
  RunResult frob = RunTool({"frob", "x"});
  EXPECT_TRUE(Contains(frob.err, "unknown subcommand 'frob'")) << frob.err;
  // Bad values and failed operations are status 1, as before.
  EXPECT_EQ(RunTool({"write", UniqueName("t"), "--type", "nosuch", "1"}).status, 1);
  EXPECT_EQ(RunTool({"read", UniqueName("absent")}).status, 1);
}

TEST(ToolConventions, HelpGoesToStandardOutputAndListsExitStatusesAndEnvironment) {
  for (const char* flag : {"-h", "--help"}) {
    RunResult r = RunTool({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Contains(r.out, "Exit status:\n  0   success\n  1   ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\n  64  usage error")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Environment:\n  VYR_IPCCLIENT_MODE")) << r.out;
    RunResult sub = RunTool({"list", flag});
    EXPECT_EQ(sub.status, 0);
    EXPECT_TRUE(Contains(sub.out, "--detail"));
  }
}

TEST(ToolConventions, OutputThatCannotBeWrittenIsAFailure) {
  const std::string name = UniqueName("full");
  ASSERT_EQ(RunTool({"write", name, "--type", "long", "1", "2", "3"}).status, 0);
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (const auto& args : std::vector<std::vector<std::string>>{{"list"},
                                                                {"list", "--json"},
                                                                {"read", name},
                                                                {"read", name, "--no-copy"},
                                                                {"--help"},
                                                                {"--version"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Ended e = RunInto(args, full, false);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "vyr-gmem: cannot write standard output: No space left on device\n");
  }
  ::close(full);

  // A reader that went away: the signal ends the tool, or, with SIGPIPE
  // ignored, the tool ends with status 1; either way without a word.
  for (bool ignore : {false, true}) {
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    ::close(pipe[0]);
    Ended e = RunInto({"read", name}, pipe[1], ignore);
    ::close(pipe[1]);
    EXPECT_EQ(e.err, "") << "SIGPIPE ignored: " << ignore;
    if (ignore)
      EXPECT_EQ(e.status, 1);
    else
      EXPECT_EQ(e.signal, SIGPIPE);
  }
  EXPECT_EQ(RunTool({"destroy", name}).status, 0);
}

}  // namespace
