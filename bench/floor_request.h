/* What both floors (X11: floor.c, Wayland: wl_floor.c) do alike: a request
 * thread started at start with one curl handle it reuses, which POSTs the same
 * request Quillmint sends ({"model", "messages": system "" and user = the
 * text, "temperature": 0.7}) and finds the answer's text by scanning for the
 * first "content" string rather than parsing the whole document: the least
 * work that reads it. */
#pragma once

#include <stddef.h>

typedef struct {
  char* data;
  size_t len;
  size_t cap;
} Buffer;

void buffer_add(Buffer* b, const char* data, size_t n);
void add_text(Buffer* b, const char* s);

/* Starts the request thread; returns the descriptor that becomes readable
 * with each answer (take it with floor_answer), or -1. */
int floor_request_start(const char* base_url, const char* api_key, const char* model);

/* Hands a clipboard text (malloc'd, with its data) to the request thread,
 * which frees it. */
void floor_ask(Buffer* clip);

/* The next answer's text (malloc'd; the caller frees data and Buffer). */
Buffer* floor_answer(int fd);
