// Segments that someone else controls: another user's object under a name
// is never attached or written into (so it can neither capture our values
// nor hand us its own as ours), and the tool names it as another user's
// and offers no removal it cannot do. The same holds for an object of our
// own that every user may write.
//
// The cases with a second user need root: the test then creates two
// throwaway system users (and removes them at the end); run as anyone else
// those cases are skipped, saying so.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ShmName.h"
#include "gmem_test_support.h"

using namespace gmemtest;
using nlohmann::json;

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The row of `list --json` for name, or null.
json RowOf(const RunResult& list, const std::string& name) {
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& row : json::parse(list.out, nullptr, false))
    if (row["name"] == key) return row;
  return nullptr;
}

class OwnWorldWritable : public GmemTest {
 protected:
  void TearDown() override {
    ::unsetenv("VYR_IPCCLIENT_MODE");
    GmemTest::TearDown();
  }
};

TEST_F(OwnWorldWritable, IsNotAttachedUnlessThisUserMakesSuchSegments) {
  const std::string name = Track(UniqueName("open"));
  ASSERT_EQ(RunTool({"write", name, "--type", "long", "7"}).status, 0);
  ASSERT_EQ(::chmod(ShmPath(name).c_str(), 0666), 0);
  const std::string before = Slurp(ShmPath(name));

  EXPECT_EQ(VYR_GMEM_MapSegment(name.c_str(), 8, 0, 0), -1);
  EXPECT_TRUE(Contains(VYR_GMEM_GetLastError(),
                       "Unable to map global memory. (every user may write "
                       "the segment (its owner is "))
      << VYR_GMEM_GetLastError();
  RunResult w = RunTool({"write", name, "--type", "long", "8"});
  EXPECT_EQ(w.status, 1);
  EXPECT_TRUE(Contains(w.err, "every user may write the segment")) << w.err;
  EXPECT_EQ(Slurp(ShmPath(name)), before) << "nothing was written";

  // A user whose own segments are made so uses them.
  ::setenv("VYR_IPCCLIENT_MODE", "0666", 1);
  EXPECT_EQ(VYR_GMEM_MapSegment(name.c_str(), 8, 0, 0), 0) << VYR_GMEM_GetLastError();
  EXPECT_EQ(VYR_GMEM_UnmapSegment(name.c_str(), 0), 0);
}

// A throwaway system user, removed again at the end.
class ThrowawayUser {
 public:
  explicit ThrowawayUser(const std::string& name) : name_(name) {
    const std::string add =
        "useradd --system --no-create-home --shell /usr/sbin/nologin " + name + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) return;
    if (passwd* p = ::getpwnam(name.c_str())) {
      uid_ = p->pw_uid;
      gid_ = p->pw_gid;
      made_ = true;
    }
  }
  ~ThrowawayUser() {
    if (made_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  // Runs body in a child process as this user; its exit status.
  template <typename Body>
  int As(Body body) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
      ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Runs the tool as this user.
  RunResult Tool(const std::vector<std::string>& args) const {
    char outName[] = "/tmp/gmemtest-userXXXXXX";
    const int fd = ::mkstemp(outName);
    ::close(fd);
    ::chmod(outName, 0666);
    const std::string errName = std::string(outName) + ".err";
    RunResult r;
    r.status = As([&] {
      const int out = ::open(outName, O_WRONLY | O_TRUNC);
      const int err = ::open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0) return 125;
      ::dup2(out, 1);
      ::dup2(err, 2);
      ExecTool(args);
    });
    r.out = Slurp(outName);
    r.err = Slurp(errName);
    ::unlink(outName);
    ::unlink(errName.c_str());
    return r;
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

class OtherUser : public GmemTest {
 protected:
  void SetUp() override {
    GmemTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create throwaway users; skipped";
  }
};

TEST_F(OtherUser, ASegmentAnotherUserMadeIsNeitherWrittenNorRemovedByUs) {
  const std::string tag = "vyrgm" + std::to_string(::getpid());
  ThrowawayUser x(tag + "x"), y(tag + "y");
  if (!x.made() || !y.made()) GTEST_SKIP() << "useradd could not create throwaway users; skipped";
  const std::string who = "user " + x.name() + " (uid " + std::to_string(x.uid()) + ")";

  // X makes two segments under names others will use: one open to every
  // user (mode 0666), one of its own (0600).
  const std::string open = Track(UniqueName("captured")), closed = Track(UniqueName("closed"));
  ASSERT_EQ(x.As([&] {
    for (const std::string& n : {open, closed}) {
      if (VYR_GMEM_MapSegment(n.c_str(), 64, 0, 0) != 0) return 1;
      VYR_VARIABLE v = StringScalar("forged by x");
      if (VYR_GMEM_WriteVar(n.c_str(), &v, 0, 0, nullptr) != 0) return 2;
      if (VYR_GMEM_UnmapSegment(n.c_str(), 0) != 0) return 3;
    }
    return ::chmod(ShmPath(open).c_str(), 0666) == 0 ? 0 : 4;
  }),
            0);
  ASSERT_EQ(RunTool({"read", open}).status, 0) << "X's segment is there";
  const std::string openBefore = Slurp(ShmPath(open)), closedBefore = Slurp(ShmPath(closed));

  // The library does not attach it, and says whose it is.
  EXPECT_EQ(VYR_GMEM_MapSegment(open.c_str(), 64, 0, 0), -1);
  EXPECT_TRUE(
      Contains(VYR_GMEM_GetLastError(), "the segment belongs to " + who + ", not to this user"))
      << VYR_GMEM_GetLastError();

  // Y's writes go nowhere; Y's listing names X; Y cannot remove X's
  // segments and is offered no --force that would fail.
  for (const std::string& n : {open, closed}) {
    SCOPED_TRACE(n);
    RunResult w = y.Tool({"write", n, "secret of y"});
    if (w.status == 127)
      GTEST_SKIP() << "the tool cannot be run by another user from here; skipped";
    EXPECT_EQ(w.status, 1);
    EXPECT_TRUE(Contains(w.err, "belongs to " + who + "; nothing was written")) << w.err;
    for (const bool force : {false, true}) {
      RunResult d = y.Tool(force ? std::vector<std::string>{"destroy", "--force", n}
                                 : std::vector<std::string>{"destroy", n});
      EXPECT_EQ(d.status, 1);
      EXPECT_TRUE(Contains(d.err, "belongs to " + who + "; only that user can remove it."))
          << d.err;
      EXPECT_FALSE(Contains(d.err, "--force")) << d.err;
    }
    RunResult list = y.Tool({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    const json row = RowOf(list, n);
    EXPECT_EQ(row["status"], "(owned by " + who + ")") << row.dump();
    EXPECT_EQ(row["owner"], x.name());
  }
  RunResult unreadable = y.Tool({"read", closed});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(Contains(unreadable.err, "belongs to " + who + " and cannot be read."))
      << unreadable.err;
  RunResult readable = y.Tool({"read", open});
  EXPECT_EQ(readable.status, 0) << readable.err;
  EXPECT_EQ(readable.out, "forged by x\n");
  EXPECT_TRUE(Contains(readable.err, "note: '" + open + "' belongs to " + who)) << readable.err;
  EXPECT_EQ(Slurp(ShmPath(open)), openBefore);
  EXPECT_EQ(Slurp(ShmPath(closed)), closedBefore);

  // Root may remove them, but only when it says so.
  RunResult plain = RunTool({"destroy", closed});
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(Contains(plain.err, "only destroy --force removes it")) << plain.err;
  for (const std::string& n : {open, closed}) {
    RunResult forced = RunTool({"destroy", "--force", n});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(::access(ShmPath(n).c_str(), F_OK), 0);
  }
}

}  // namespace
