/* The floors' request thread: one curl handle for the program's life, so the
 * connection to the server stays open and the handle's own machinery is made
 * once. See floor_request.h. */
#define _GNU_SOURCE
#include "floor_request.h"

#include <curl/curl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Appends n bytes and keeps a zero byte after them that len doesn't count, so data can go to
   strstr while len stays exact. Capacity starts at 4096 and doubles until it fits: 5000 bytes into
   an empty buffer allocate 8192. Adding zero bytes to an empty buffer still allocates, and a
   failed allocation ends the program. */
void buffer_add(Buffer* b, const char* data, size_t n) {
  if (b->len + n + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 4096;
    while (b->len + n + 1 > cap) cap *= 2;
    char* grown = realloc(b->data, cap);
    if (!grown) abort();
    b->data = grown;
    b->cap = cap;
  }
  memcpy(b->data + b->len, data, n);
  b->len += n;
  b->data[b->len] = 0;
}

void add_text(Buffer* b, const char* s) { buffer_add(b, s, strlen(s)); }

/* ---- the request thread: one curl handle for the program's life --------- */

static const char* g_model;
static CURL* g_curl;
/* A pipe rather than a locked list, so the main thread can poll for answers together with its X
   connection. */
static int g_answers[2]; /* request thread -> main thread: Buffer* per answer */
static pthread_t g_thread;

/* Guards g_jobs and g_njobs, which the main thread fills and the request thread drains. */
static pthread_mutex_t g_jobs_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_jobs_ready = PTHREAD_COND_INITIALIZER;
enum { kMaxJobs = 64 };
static Buffer* g_jobs[kMaxJobs]; /* clipboard texts waiting for their request */
static int g_njobs;

static void json_string(Buffer* b, const char* s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  buffer_add(b, "\"", 1);
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    buffer_add(b, s + run, i - run);
    run = i + 1;
    char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
    if (c == '"' || c == '\\') {
      esc[1] = (char)c;
      buffer_add(b, esc, 2);
    } else if (c == '\n') {
      buffer_add(b, "\\n", 2);
    } else {
      buffer_add(b, esc, 6);
    }
  }
  buffer_add(b, s + run, n - run);
  buffer_add(b, "\"", 1);
}

/* Writes a code point as one to four bytes: 0xe9 gives c3 a9. */
static void put_utf8(Buffer* b, unsigned long cp) {
  char u[4];
  size_t n;
  if (cp < 0x80)
    u[0] = (char)cp, n = 1;
  else if (cp < 0x800)
    u[0] = (char)(0xc0 | cp >> 6), u[1] = (char)(0x80 | (cp & 63)), n = 2;
  else if (cp < 0x10000)
    u[0] = (char)(0xe0 | cp >> 12), u[1] = (char)(0x80 | ((cp >> 6) & 63)), u[2] = (char)(0x80 | (cp & 63)),
    n = 3;
  else
    u[0] = (char)(0xf0 | cp >> 18), u[1] = (char)(0x80 | ((cp >> 12) & 63)),
    u[2] = (char)(0x80 | ((cp >> 6) & 63)), u[3] = (char)(0x80 | (cp & 63)), n = 4;
  buffer_add(b, u, n);
}

/* The text of the first "content" string of the answer, unescaped. */
static int answer_text(const Buffer* body, Buffer* out) {
  /* A response without a body never allocated the buffer. */
  if (!body->data) return 0;
  const char* p = strstr(body->data, "\"content\"");
  if (!p) return 0;
  p += 9;
  while (*p == ' ' || *p == ':') ++p;
  /* A value that isn't a string, such as null, counts as no answer. */
  if (*p++ != '"') return 0;
  const char* run = p;
  for (;; ++p) {
    if (!*p) return 0;
    if (*p == '"') break;
    if (*p != '\\') continue;
    buffer_add(out, run, (size_t)(p - run));
    char c = *++p;
    if (c == 'u') {
      if (!p[1] || !p[2] || !p[3] || !p[4]) return 0;
      unsigned long cp = strtoul((char[]){p[1], p[2], p[3], p[4], 0}, NULL, 16);
      p += 4;
      if (cp >= 0xd800 && cp < 0xdc00 && p[1] == '\\' && p[2] == 'u' && p[3] && p[4] && p[5] && p[6]) {
        unsigned long lo = strtoul((char[]){p[3], p[4], p[5], p[6], 0}, NULL, 16);
        /* Joins a surrogate pair: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. */
        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
        p += 6;
      }
      put_utf8(out, cp);
    } else {
      const char* from = "nrtbf";
      const char* to = "\n\r\t\b\f";
      /* The two strings pair up by position; a quote, backslash or slash isn't listed and stands
         for itself. */
      const char* k = strchr(from, c);
      char one = k && c ? to[k - from] : c;
      buffer_add(out, &one, 1);
    }
    run = p + 1;
  }
  buffer_add(out, run, (size_t)(p - run));
  if (!out->data) buffer_add(out, "", 0);
  return 1;
}

/* libcurl may deliver the body in several pieces, and takes a return value other than the piece's
   size as a failed transfer. */
static size_t on_body(char* data, size_t size, size_t n, void* user) {
  buffer_add(user, data, size * n);
  return size * n;
}

static void ask(Buffer* clip) {
  Buffer request = {0}, body = {0};
  Buffer* answer = calloc(1, sizeof *answer);
  add_text(&request, "{\"model\":");
  json_string(&request, g_model, strlen(g_model));
  add_text(&request, ",\"messages\":[{\"role\":\"system\",\"content\":\"\"},{\"role\":\"user\",\"content\":");
  json_string(&request, clip->data, clip->len);
  add_text(&request, "}],\"temperature\":0.7}");

  /* libcurl keeps this pointer without copying, so request.data must live until the transfer
     returns. */
  curl_easy_setopt(g_curl, CURLOPT_POSTFIELDS, request.data);
  curl_easy_setopt(g_curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)request.len);
  curl_easy_setopt(g_curl, CURLOPT_WRITEDATA, &body);
  /* Stays 0 when the transfer fails, which the check for 200 then rejects. */
  long status = 0;
  if (curl_easy_perform(g_curl) == CURLE_OK) curl_easy_getinfo(g_curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200 && answer_text(&body, answer)) {
    /* Just the pointer crosses the pipe. Once written, the buffer belongs to the reader, and
       clearing answer keeps the frees below off it. */
    if (write(g_answers[1], &answer, sizeof answer) == sizeof answer) answer = NULL;
  }
  if (answer) free(answer->data);
  free(answer);
  free(request.data);
  free(body.data);
}

static void* request_thread(void* unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&g_jobs_lock);
    while (g_njobs == 0) pthread_cond_wait(&g_jobs_ready, &g_jobs_lock);
    Buffer* clip = g_jobs[0];
    /* Keeps the jobs in order of arrival: with three queued, the last two move down one place. */
    memmove(g_jobs, g_jobs + 1, sizeof *g_jobs * (size_t)--g_njobs);
    /* Unlocked before the request, so floor_ask doesn't wait for the server. */
    pthread_mutex_unlock(&g_jobs_lock);
    ask(clip);
    free(clip->data);
    free(clip);
  }
  return NULL;
}

/* Takes ownership of clip in every case: a full queue drops the text and frees it here. */
void floor_ask(Buffer* clip) {
  pthread_mutex_lock(&g_jobs_lock);
  if (g_njobs < kMaxJobs) {
    g_jobs[g_njobs++] = clip;
    clip = NULL;
    pthread_cond_signal(&g_jobs_ready);
  }
  pthread_mutex_unlock(&g_jobs_lock);
  if (clip) {
    free(clip->data);
    free(clip);
  }
}

int floor_request_start(const char* base_url, const char* api_key, const char* model) {
  static char endpoint[2048];
  snprintf(endpoint, sizeof endpoint, "%s/chat/completions", base_url);
  g_model = model;
  static char auth[1024];
  snprintf(auth, sizeof auth, "Authorization: Bearer %s", api_key);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  struct curl_slist* headers = curl_slist_append(NULL, auth);
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  /* An empty value removes the header libcurl may add to larger posts, which would wait for a 100
     Continue. */
  headers = curl_slist_append(headers, "Expect:");
  g_curl = curl_easy_init();
  if (!g_curl) return -1;
  curl_easy_setopt(g_curl, CURLOPT_URL, endpoint);
  curl_easy_setopt(g_curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(g_curl, CURLOPT_TIMEOUT_MS, 30000L);
  /* The list isn't copied, so it must stay allocated as long as the handle uses it. */
  curl_easy_setopt(g_curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(g_curl, CURLOPT_WRITEFUNCTION, on_body);
  if (pipe(g_answers) != 0) return -1;
  /* Started last, because the thread uses the handle and the pipe without further checks. */
  if (pthread_create(&g_thread, NULL, request_thread, NULL) != 0) return -1;
  return g_answers[0];
}

/* Blocks until an answer is there, so poll first; the caller owns the returned buffer. */
Buffer* floor_answer(int fd) {
  Buffer* answer;
  return read(fd, &answer, sizeof answer) == sizeof answer ? answer : NULL;
}
