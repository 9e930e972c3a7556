// The window snapshot on X11: the client window is found by its title among
// the window manager's clients (or by a walk of the tree when there is no
// window manager), then the window manager's frame around it (the ancestor
// that is a child of the root) is read from the root window, so the title bar
// is in the picture. Its own display connection: the UI thread's belongs to Qt.
#include "platform/window_capture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/x11/x11_services.h"
#include "platform/x11/x_error_trap.h"

namespace platform {

namespace {

// A unique_ptr calls its deleter only for a non-null pointer, so a failed XOpenDisplay never
// reaches XCloseDisplay.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// XDestroyImage frees the pixel data along with the XImage, so the pixels must be copied out while
// the image is still held.
struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

// A window property as bytes; empty when absent.
std::string property(Display* dpy, Window w, Atom name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  // The length is counted in 32-bit units: 1 << 16 of them is 256 KiB, and a longer value is cut
  // there. A property of another type than the one asked for still reports Success, but with no
  // items, and ends up as an empty string.
  if (XGetWindowProperty(dpy, w, name, 0, 1 << 16, False, type, &actual, &format, &count, &after, &raw) !=
      Success) {
    return {};
  }
  XPtr<unsigned char> data(raw);
  // The count is in items, which are bytes only when the format is 8.
  if (!data || actual == None || format != 8) return {};
  return std::string(reinterpret_cast<char*>(data.get()), count);
}

bool has_property(Display* dpy, Window w, Atom name) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  // A length of zero fetches no data: the reply still names the property's type, and that type is
  // None only when the property doesn't exist.
  if (XGetWindowProperty(dpy, w, name, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after,
                         &raw) != Success) {
    return false;
  }
  XPtr<unsigned char> data(raw);
  return actual != None;
}

// The direct children, bottom of the stack first. A failed query looks the same as a window
// without children: an empty list.
std::vector<Window> children(Display* dpy, Window w) {
  Window root = 0, parent = 0;
  Window* raw = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &raw, &n)) return {};
  XPtr<Window> kids(raw);
  return std::vector<Window>(raw, raw + n);
}

class X11WindowCapture : public WindowCapture {
 public:
  // Gives nullopt only when no window matches the title; every failure after that, or in opening
  // the display, is a CaptureError.
  std::optional<CapturedPixels> capture(const std::string& title) override {
    DisplayPtr dpy(XOpenDisplay(nullptr));
    if (!dpy) throw CaptureError("cannot open the X display");
    Display* d = dpy.get();
    // Declared after the connection so that it is destroyed first: its destructor still syncs on
    // the display. It also holds the process-wide trap lock until the capture returns.
    x11::XErrorTrap trap(d);

    const Window root = DefaultRootWindow(d);
    const Window client = find_client(d, root, title);
    if (!client) return std::nullopt;
    const Window frame = frame_of(d, root, client);

    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, frame, &attributes)) throw CaptureError("the window went away");
    // The frame's outer rectangle, border included, clipped to the screen:
    // reading outside the root window is an error.
    const int border = attributes.border_width;
    int left = attributes.x, top = attributes.y;
    // The frame is a child of the root, so x and y are already screen coordinates. With x = -10,
    // width 800 and border 1, right is 792; left is then clipped to 0 and the picture is 792 wide.
    int right = left + attributes.width + 2 * border, bottom = top + attributes.height + 2 * border;
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, DisplayWidth(d, DefaultScreen(d)));
    bottom = std::min(bottom, DisplayHeight(d, DefaultScreen(d)));
    if (right <= left || bottom <= top) throw CaptureError("the window is off the screen");
    const int width = right - left, height = bottom - top;

    std::unique_ptr<XImage, ImageDeleter> image(XGetImage(d, root, left, top, static_cast<unsigned>(width),
                                                          static_cast<unsigned>(height), AllPlanes, ZPixmap));
    // The trap holds errors from the whole capture, the search for the window included, so an
    // error there also ends in the exception below.
    trap.sync();
    if (!image || trap.any_error()) throw CaptureError("the X server did not give the window's pixels");
    if (image->bits_per_pixel % 8 != 0 || image->bits_per_pixel == 0) {
      throw CaptureError("the display's pixel format is not supported");
    }
    // 32-bit pixels can also carry other layouts, such as 10 bits a channel at depth 30; only
    // depth 24 is let through.
    if (image->bits_per_pixel == 32 && image->depth != 24) {
      throw CaptureError("the display's colour depth is " + std::to_string(image->depth) + " bits, not 24");
    }

    CapturedPixels pixels;
    pixels.width = width;
    pixels.height = height;
    // Rows are stored without padding, while the image's may have some: 5 pixels of 24 bits take
    // 15 bytes, but 16 in an image padded to 32 bits. Hence the copy row by row.
    const size_t row = static_cast<size_t>(width) * static_cast<size_t>(image->bits_per_pixel / 8);
    pixels.bits.resize(row * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
      std::memcpy(pixels.bits.data() + row * static_cast<size_t>(y),
                  image->data + static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(y), row);
    }
    return pixels;
  }

 private:
  static bool matches(Display* d, Window w, const std::string& title) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable) return false;
    // The client leader Qt keeps is never mapped, and the tray's embedded
    // icon has no WM_STATE: both carry the application's name.
    if (!has_property(d, w, XInternAtom(d, "WM_STATE", False))) return false;
    // The UTF-8 name is preferred; WM_NAME, of whatever 8-bit type, is the fallback. The bytes are
    // compared as they are, without conversion, and must match the title in full.
    std::string name =
        property(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False));
    if (name.empty()) name = property(d, w, XA_WM_NAME, AnyPropertyType);
    return name == title;
  }

  static Window find_client(Display* d, Window root, const std::string& title) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 1 << 16, False, XA_WINDOW,
                           &actual, &format, &count, &after, &raw) == Success &&
        raw) {
      XPtr<unsigned char> data(raw);
      // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux. Window is an
      // unsigned long too, so the cast fits where a uint32_t array would not.
      if (actual == XA_WINDOW && format == 32) {
        const auto* list = reinterpret_cast<const Window*>(raw);
        for (unsigned long i = 0; i < count; ++i)
          if (matches(d, list[i], title)) return list[i];
        // A client list that is present has the last word: without a match in it, the tree is not
        // walked.
        return 0;
      }
    }
    return walk(d, root, title, 0);
  }

  // Depth first, a window before its descendants. The root's children are tested at depth 0, so
  // the search ends nine levels below the root.
  static Window walk(Display* d, Window w, const std::string& title, int depth) {
    if (depth > 8) return 0;
    for (Window child : children(d, w)) {
      if (matches(d, child, title)) return child;
      if (Window found = walk(d, child, title, depth + 1)) return found;
    }
    return 0;
  }

  // Climbs until the parent is the root: for client, decoration, frame, root it returns the frame
  // after two steps. A client directly under the root is its own frame. If a query fails, the
  // window reached so far is returned.
  static Window frame_of(Display* d, Window root, Window w) {
    for (int i = 0; i < 16; ++i) {
      Window r = 0, parent = 0;
      Window* raw = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, w, &r, &parent, &raw, &n)) return w;
      XPtr<Window> kids(raw);
      if (parent == root || parent == 0) return w;
      w = parent;
    }
    return w;
  }
};

}  // namespace

std::unique_ptr<WindowCapture> x11::make_window_capture() { return std::make_unique<X11WindowCapture>(); }

}  // namespace platform
