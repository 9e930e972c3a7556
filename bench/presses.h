/* What both probes (X11: probe.c, Wayland: wl_probe.c) share: the clock every
 * stamp is taken on, and the tagged texts. The clipboard text of press SEQ is
 * "QMB-<seq>-<size>:" plus small letters; the answer expected is
 * "QMA-<seq>-<size>:" plus capitals, which the fake server derives from the
 * tag, logging each request under its SEQ. */
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

static inline int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static inline void sleep_until(int64_t t) {
  int64_t left = t - now_ns();
  if (left > 0) {
    struct timespec ts = {left / 1000000000LL, left % 1000000000LL};
    nanosleep(&ts, NULL);
  }
}

/* SIZE bytes and a terminating zero into `buf`. */
static inline void make_text(char* buf, const char* prefix, long seq, long size, char base) {
  int n = snprintf(buf, (size_t)size + 1, "%s-%ld-%ld:", prefix, seq, size);
  for (long i = n; i < size; ++i) buf[i] = (char)(base + i % 26);
  buf[size] = 0;
}
