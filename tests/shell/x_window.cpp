// Test tool for the program's window on an X display:
//   folvane_x_window close TITLE   asks it to close, as a window manager's
//                                  close button does (WM_DELETE_WINDOW)
//   folvane_x_window hints TITLE   prints "min W H", the smallest size it
//                                  lets a window manager give it
//   folvane_x_window title TITLE   prints its full title
//   folvane_x_window menus -       prints how many pop-up menus are shown
//                                  (override-redirect windows typed as a
//                                  menu; tooltips do not count)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>

#include "x_find.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: folvane_x_window close|hints|title|menus TITLE\n");
    return 2;
  }
  Display* d = folvane::xtest::open_display();
  if (d == nullptr) return 1;
  if (std::strcmp(argv[1], "menus") == 0) {
    const Atom type_atom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom menu_types[] = {
        XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False),
        XInternAtom(d, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False),
        XInternAtom(d, "_NET_WM_WINDOW_TYPE_MENU", False)};
    auto is_menu = [&](Window w) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      bool menu = false;
      if (XGetWindowProperty(d, w, type_atom, 0, 16, False, XA_ATOM, &type,
                             &format, &count, &after, &data) == Success &&
          data != nullptr && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long k = 0; k < count && !menu; ++k)
          for (Atom m : menu_types) menu = menu || atoms[k] == m;
      }
      if (data != nullptr) XFree(data);
      return menu;
    };
    Window root_ret = 0, parent_ret = 0, *children = nullptr;
    unsigned int n = 0, shown = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent_ret, &children,
                   &n)) {
      for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(d, children[i], &attrs) &&
            attrs.map_state == IsViewable && attrs.override_redirect &&
            is_menu(children[i]))
          ++shown;
      }
      if (children) XFree(children);
    }
    std::printf("%u\n", shown);
    XCloseDisplay(d);
    return 0;
  }
  const Window w =
      folvane::xtest::find_window(d, DefaultRootWindow(d), argv[2]);
  if (w == 0) {
    std::fprintf(stderr, "no window titled %s\n", argv[2]);
    return 1;
  }
  if (std::strcmp(argv[1], "title") == 0) {
    std::printf("%s\n", folvane::xtest::window_title(d, w).c_str());
    XCloseDisplay(d);
    return 0;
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
