/* Counts the context switches and the CPU time of whole processes, exited
 * threads and child processes included, while it runs: /proc only shows the
 * threads still alive, and counts CPU time in ticks of 10 ms.
 *
 *   counters OUT NAME=PID...
 *
 * Attaches two software counters (inherited by every thread and process the
 * target starts from then on) to each thread of each PID, prints "attached",
 * and on SIGTERM or SIGINT writes "NAME SWITCHES CPU_NS" lines to OUT and
 * exits. */
#define _GNU_SOURCE
#include <dirent.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kMaxCounters = 8192 };
static int fds[kMaxCounters], owner[kMaxCounters], kind[kMaxCounters], ncounters;
static const uint64_t kConfigs[2] = {PERF_COUNT_SW_CONTEXT_SWITCHES, PERF_COUNT_SW_TASK_CLOCK};

static int attach(int index, const char* pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/task", pid);
  DIR* dir = opendir(path);
  if (!dir) return 0;
  int attached = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) && ncounters + 2 <= kMaxCounters) {
    if (entry->d_name[0] == '.') continue;
    for (int k = 0; k < 2; ++k) {
      struct perf_event_attr attr;
      memset(&attr, 0, sizeof attr);
      attr.size = sizeof attr;
      attr.type = PERF_TYPE_SOFTWARE;
      attr.config = kConfigs[k];
      attr.inherit = 1;
      int fd = (int)syscall(SYS_perf_event_open, &attr, atoi(entry->d_name), -1, -1, 0);
      if (fd < 0) continue; /* a thread that ended meanwhile */
      fds[ncounters] = fd;
      kind[ncounters] = k;
      owner[ncounters++] = index;
      attached += k == 0;
    }
  }
  closedir(dir);
  return attached;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: counters OUT NAME=PID...\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, NULL);
  for (int i = 2; i < argc; ++i) {
    char* eq = strchr(argv[i], '=');
    if (!eq || !attach(i, eq + 1)) {
      fprintf(stderr, "counters: cannot count %s\n", argv[i]);
      return 1;
    }
  }
  printf("attached\n");
  fflush(stdout);
  int sig;
  sigwait(&stop, &sig);
  FILE* out = fopen(argv[1], "w");
  if (!out) return 1;
  for (int i = 2; i < argc; ++i) {
    uint64_t total[2] = {0, 0};
    for (int c = 0; c < ncounters; ++c) {
      uint64_t value = 0;
      if (owner[c] == i && read(fds[c], &value, sizeof value) == sizeof value) total[kind[c]] += value;
    }
    fprintf(out, "%.*s %llu %llu\n", (int)(strchr(argv[i], '=') - argv[i]), argv[i],
            (unsigned long long)total[0], (unsigned long long)total[1]);
  }
  fclose(out);
  return 0;
}
