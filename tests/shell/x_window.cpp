// Test tool for the program's window on an X display:
//   folvane_x_window close TITLE   asks it to close, as a window manager's
//                                  close button does (WM_DELETE_WINDOW)
//   folvane_x_window hints TITLE   prints "min W H", the smallest size it
//                                  lets a window manager give it
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>

namespace {

// The mapped window with this title (GTK also names unmapped helper
// windows).
Window find(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    const bool match = std::strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes attrs{};
    if (match && XGetWindowAttributes(d, w, &attrs) &&
        attrs.map_state == IsViewable) {
      return w;
    }
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) {
      found = find(d, children[i], title);
    }
    if (children) XFree(children);
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: folvane_x_window close|hints TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  const Window w = find(d, DefaultRootWindow(d), argv[2]);
  if (w == 0) {
    std::fprintf(stderr, "no window titled %s\n", argv[2]);
    return 1;
  }
  if (std::strcmp(argv[1], "hints") == 0) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(d, w, &hints, &supplied) ||
        !(hints.flags & PMinSize)) {
      std::printf("min none\n");
    } else {
      std::printf("min %d %d\n", hints.min_width, hints.min_height);
    }
    XCloseDisplay(d);
    return 0;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = XInternAtom(d, "WM_DELETE_WINDOW", False);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}
