/*
 * Runs real programs such as sh, echo, env and sleep and checks what comes back. The first tests
 * go through run_process for output, status, environment, descriptors, the deadline and start
 * errors. The others drive ChildProcess directly and ask the kernel, with kill and waitpid, what
 * became of the child once its handle is gone. The 30-second sleeps far outlast the tests, so a
 * child found ended did not finish by itself.
 */
#include "vorna/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(RunProcessTest, CollectsOutputAndStatus) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;
  };
  // Each row is argv, status, standard output and standard error. The shell that signals itself
  // covers the negative status, and the bare "sh" covers the PATH lookup.
  const std::vector<Case> kCases = {
      {{"/bin/echo", "a b", "c"}, 0, "a b c\n", ""},
      // Arguments reach the program as they are: no shell expands them.
      {{"/bin/echo", "$HOME", "*", "; rm -rf x"}, 0, "$HOME * ; rm -rf x\n", ""},
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, -SIGTERM, "", ""},
      // Standard input is /dev/null, so a reader of it ends at once.
      {{"/bin/cat"}, 0, "", ""},
      {{"sh", "-c", "echo on-path"}, 0, "on-path\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.argv.back());
    const ProcessResult result = run_process(c.argv);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(RunProcessTest, TheEnvironmentIsTheOneGiven) {
  RunOptions options;
  options.env = std::vector<std::string>{"ONLY=this"};
  const ProcessResult result = run_process({"/usr/bin/env"}, options);
  // An exact match shows that the given list replaces the inherited variables and is not added to
  // them.
  EXPECT_EQ(result.out, "ONLY=this\n");
}

TEST(RunProcessTest, DescriptorsOfThisProcessDoNotLeakIntoTheChild) {
  // Opened without close-on-exec on purpose: the child must not see it. A
  // high number, so that it cannot be the descriptor the child's own
  // listing opens (3 when this test runs alone).
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 3);
  // F_DUPFD takes the lowest free number from 100 up, and the copy is not close-on-exec.
  const int leaked = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leaked, 100);
  const ProcessResult result =
      run_process({"/bin/sh", "-c", "ls /proc/self/fd | tr '\\n' ' '"});
  ::close(leaked);
  // The spaces on both sides make the whole number match, so 100 is not found inside 1000.
  EXPECT_EQ(result.out.find(" " + std::to_string(leaked) + " "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("0 1 2 "), std::string::npos) << result.out;
}

TEST(RunProcessTest, TheDeadlineKillsTheWholeGroupAndReaps) {
  RunOptions options;
  options.timeout = std::chrono::milliseconds(200);
  // The grandchild keeps the output pipe open: only a group kill ends the run.
  const ProcessResult result = run_process({"/bin/sh", "-c", "echo started; sleep 30 & sleep 30"}, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.ok());
  // At the deadline the direct child is still held up by the second sleep, so it dies of the
  // signal and has no exit code.
  EXPECT_EQ(result.status, -SIGKILL);
  // What was read before the deadline is kept.
  EXPECT_EQ(result.out, "started\n");
}

TEST(RunProcessTest, OutputBeyondTheCapIsDropped) {
  RunOptions options;
  options.max_output_bytes = 10;
  const ProcessResult result = run_process({"/bin/sh", "-c", "printf 0123456789abcdef"}, options);
  EXPECT_EQ(result.out, "0123456789");
  EXPECT_TRUE(result.output_truncated);
  // Status 0 shows that the other 6 of the 16 bytes were read and dropped, without the program
  // being stopped for them.
  EXPECT_EQ(result.status, 0);
}

TEST(RunProcessTest, AMissingProgramIsAProcessErrorWithItsErrno) {
  // A path and a bare name are looked up differently; both must end in the same errno and message.
  for (const std::string program : {"/no/such/program", "no-such-program-on-path"}) {
    SCOPED_TRACE(program);
    try {
      run_process({program});
      ADD_FAILURE() << "started";
    } catch (const ProcessError& error) {
      EXPECT_EQ(error.code(), ENOENT);
      EXPECT_EQ(std::string(error.what()), "cannot start " + program);
    }
  }
  EXPECT_THROW(run_process({}), InvalidValueError);
}

TEST(ChildProcessTest, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    SpawnOptions options;
    options.argv = {"/bin/sleep", "30"};
    options.group = ProcessGroup::NEW_SESSION;
    ChildProcess child(options);
    // Copied out, because the handle is gone when the pid is checked.
    pid = child.pid();
    EXPECT_FALSE(child.poll().has_value());
    EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(0)));
  }
  // Reaped: no such child is left, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 only tests for existence and would still succeed on a zombie, so ESRCH proves the
  // child was reaped.
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcessTest, ADetachedChildOutlivesItsHandle) {
  pid_t pid = -1;
  {
    SpawnOptions options;
    options.argv = {"/bin/sleep", "30"};
    options.group = ProcessGroup::NEW_SESSION;
    options.detached = true;
    ChildProcess child(options);
    pid = child.pid();
  }
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  int status = 0;
  // A new session does not change the parent, so the child is still this process's to reap, and
  // the handle left that undone.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(ChildProcessTest, StreamsGoWhereTheyAreGiven) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "echo to-out; echo to-err >&2"};
  // Both streams share one pipe, so the text arrives in the order it was written.
  options.stdout_fd = pipe_fds[1];
  options.stderr_fd = pipe_fds[1];
  ChildProcess child(options);
  ::close(pipe_fds[1]);
  // Waiting before reading works because these few bytes fit in the pipe; output larger than the
  // pipe would block the child and this wait with it.
  EXPECT_EQ(child.wait(), 0);
  std::string out;
  char buffer[64];
  // read() returns 0 only when no write end is open, so this loop depends on the close above.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  EXPECT_EQ(out, "to-out\nto-err\n");
}

}  // namespace
}  // namespace vorna
