#pragma once
// Ownership of what XCB hands out: replies, events and errors are malloc'd
// and freed by the caller; a connection ends with xcb_disconnect.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace platform::x11 {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

}  // namespace platform::x11
