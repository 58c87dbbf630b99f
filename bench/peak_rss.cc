// Runs a command with its standard streams on /dev/null and prints its peak resident memory in
// KiB, from wait4's ru_maxrss.
//
//   peak_rss <program> [args...]
//
// The kernel counts into ru_maxrss the memory of the process before it called exec too, so the
// child must be forked from a process that is small itself: this one, linked statically and
// without the C++ library, rather than the benchmark that asks.
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: peak_rss <program> [args...]\n", stderr);
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("peak_rss: fork");
    return 1;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    perror("peak_rss: wait4");
    return 1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    fprintf(stderr, "peak_rss: %s did not run to its end\n", argv[1]);
    return 1;
  }
  printf("%ld\n", usage.ru_maxrss);
  return 0;
}
