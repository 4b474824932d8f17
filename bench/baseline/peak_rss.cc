// Runs a program and tells its peak resident: `vorna-peak-rss PROGRAM
// ARGS...` runs PROGRAM with ARGS as a child of its own, waits for it and
// writes "<peak resident KiB> <exit status>\n" to descriptor 3. A process
// counts the memory it had before it ran a new program in its peak, so a
// benchmark that runs a command from its own (large) process starts it
// through this small one, whose copy is what the command starts from.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vorna-peak-rss PROGRAM [ARGS...]\n");
    return 2;
  }
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(3);
    ::execv(argv[1], argv + 1);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 1;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (FILE* out = ::fdopen(3, "w")) {
    std::fprintf(out, "%ld %d\n", usage.ru_maxrss, code);
    std::fclose(out);
  }
  return 0;
}
