// Test tool: types on the X display through XTEST, as a user would.
// Arguments, done in order:
//   key:ctrl+shift+s   a key (X keysym name) with modifiers ctrl, shift, alt
//   type:TEXT          the characters of TEXT (ASCII)
//   sleep:MS           a pause
//   move:X,Y           the pointer to X, Y of the screen
//   click:right        a right click where the pointer is
// The pointer is first moved into the screen's upper left third, where the
// program's window and its dialogs are, and the topmost window gets the
// keyboard focus.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "x_find.h"

namespace {

Display* d = nullptr;

void tap(KeyCode code, bool down) {
  XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

bool press(KeySym sym, const std::vector<KeySym>& mods) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return false;
  std::vector<KeySym> all = mods;
  // A character that sits on the shifted level needs shift.
  if (XkbKeycodeToKeysym(d, code, 0, 0) != sym &&
      XkbKeycodeToKeysym(d, code, 0, 1) == sym) {
    all.push_back(XK_Shift_L);
  }
  for (KeySym m : all) tap(XKeysymToKeycode(d, m), true);
  tap(code, true);
  tap(code, false);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    tap(XKeysymToKeycode(d, *it), false);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  d = folvane::xtest::open_display();
  if (d == nullptr) return 1;
  // A key is held between its press and its release; on a busy machine
  // that can outlast the server's repeat delay, and the key is typed
  // twice. The display is the test's own: repeating is switched off there.
  XAutoRepeatOff(d);
  const int screen = DefaultScreen(d);
  XTestFakeMotionEvent(d, screen, DisplayWidth(d, screen) / 3,
                       DisplayHeight(d, screen) / 3, CurrentTime);
  // Without a window manager nobody moves the focus to a new dialog: give it
  // to the topmost window, as a window manager would.
  Window root_ret, parent_ret, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent_ret, &children,
                 &n)) {
    for (unsigned int i = n; i-- > 0;) {  // top of the stack first
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(d, children[i], &attrs) &&
          attrs.map_state == IsViewable && attrs.c_class == InputOutput &&
          !attrs.override_redirect) {  // tooltips and menus take no focus
        XSetInputFocus(d, children[i], RevertToParent, CurrentTime);
        break;
      }
    }
    if (children) XFree(children);
  }
  XFlush(d);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("sleep:", 0) == 0) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::atoi(arg.c_str() + 6)));
    } else if (arg.rfind("move:", 0) == 0) {
      int x = 0, y = 0;
      if (std::sscanf(arg.c_str() + 5, "%d,%d", &x, &y) != 2) {
        std::fprintf(stderr, "bad position %s\n", arg.c_str());
        return 1;
      }
      XTestFakeMotionEvent(d, screen, x, y, CurrentTime);
      XFlush(d);
    } else if (arg == "click:right") {
      XTestFakeButtonEvent(d, 3, True, CurrentTime);
      XFlush(d);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      XTestFakeButtonEvent(d, 3, False, CurrentTime);
      XFlush(d);
    } else if (arg.rfind("type:", 0) == 0) {
      for (char c : arg.substr(5)) {
        if (!press(static_cast<KeySym>(static_cast<unsigned char>(c)), {})) {
          std::fprintf(stderr, "cannot type %c\n", c);
          return 1;
        }
      }
    } else if (arg.rfind("key:", 0) == 0) {
      std::vector<KeySym> mods;
      std::string rest = arg.substr(4);
      for (;;) {
        const auto plus = rest.find('+');
        if (plus == std::string::npos || plus == 0) break;
        const std::string m = rest.substr(0, plus);
        if (m == "ctrl")
          mods.push_back(XK_Control_L);
        else if (m == "shift")
          mods.push_back(XK_Shift_L);
        else if (m == "alt")
          mods.push_back(XK_Alt_L);
        else
          break;
        rest = rest.substr(plus + 1);
      }
      const KeySym sym = XStringToKeysym(rest.c_str());
      if (sym == NoSymbol || !press(sym, mods)) {
        std::fprintf(stderr, "unknown key %s\n", rest.c_str());
        return 1;
      }
    } else {
      std::fprintf(stderr, "unknown step %s\n", arg.c_str());
      return 2;
    }
  }
  XCloseDisplay(d);
  return 0;
}
