// Finds the program's mapped top-level window on an X display by its title.
// The page puts the open document's page into the title ("Folvane – Seite
// 1/2"), so a title matches the name it is given and that name followed by
// a blank and more. The title is read as UTF-8 (_NET_WM_NAME) where the
// window sets it, else from WM_NAME.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace folvane::xtest {

// A window may go between being listed and being asked about (a dialog
// closing while the tools look for another): such an error only says that
// the window is gone, and the request that met it reports failure. Any
// other error still ends the tool.
inline int pass_over_vanished_windows(Display* d, XErrorEvent* e) {
  if (e->error_code == BadWindow || e->error_code == BadDrawable ||
      e->error_code == BadMatch)
    return 0;
  char text[256] = {};
  XGetErrorText(d, e->error_code, text, sizeof text);
  std::fprintf(stderr, "X-Fehler: %s\n", text);
  std::exit(1);
}

// The display of the tests, with windows that vanish passed over.
inline Display* open_display() {
  Display* d = XOpenDisplay(nullptr);
  if (d != nullptr) XSetErrorHandler(pass_over_vanished_windows);
  return d;
}

inline std::string window_title(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 4096,
                         False, XInternAtom(d, "UTF8_STRING", False), &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8) {
    out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!out.empty()) return out;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

inline bool title_matches(std::string_view title, std::string_view wanted) {
  return title == wanted || (title.size() > wanted.size() &&
                             title.substr(0, wanted.size()) == wanted &&
                             title[wanted.size()] == ' ');
}

// The first viewable window below `w` whose title matches; 0 when none.
// Windows that bypass the window manager (override-redirect: menus,
// tooltips, the 1 x 1 helper window GTK maps for a drag and drop) are no
// window a user or a window manager addresses, whatever their title.
inline Window find_window(Display* d, Window w, std::string_view wanted) {
  if (title_matches(window_title(d, w), wanted)) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable &&
        !attrs.override_redirect) {
      return w;
    }
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) {
      found = find_window(d, children[i], wanted);
    }
    if (children) XFree(children);
  }
  return found;
}

}  // namespace folvane::xtest
