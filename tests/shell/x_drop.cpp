// Test tool: drops files onto the window with the given title through the
// XDND protocol, as a file manager does.
// Usage: folvane_x_drop TITLE PATH...
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "x_find.h"

namespace {

// The one display connection, set in main before any helper runs.
Display* d = nullptr;

Window find(Window w, const char* title) {
  return folvane::xtest::find_window(d, w, title);
}

// Interns with only_if_exists False, so a name that is not yet known is created rather than
// returned as None.
Atom atom(const char* name) { return XInternAtom(d, name, False); }

// Builds a 32-bit ClientMessage of five longs, the form every XDND message takes, sends it with no
// event mask and flushes at once so the messages reach the target in the order sent.
void send(Window target, const char* type, long l0, long l1, long l2, long l3,
          long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = target;
  ev.xclient.message_type = atom(type);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = l0;
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(d, target, False, NoEventMask, &ev);
  XFlush(d);
}

// Handles events until `done` says so or five seconds pass.
template <typename Done>
bool pump(Window source, const std::string& uris, Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      // The target converts the selection: it gets the URI list only when it asks for
      // text/uri-list; any other target gets property None, a refusal.
      if (ev.type == SelectionRequest) {
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = req.requestor;
        reply.xselection.selection = req.selection;
        reply.xselection.target = req.target;
        reply.xselection.time = req.time;
        reply.xselection.property = None;
        if (req.target == atom("text/uri-list")) {
          XChangeProperty(d, req.requestor, req.property, req.target, 8,
                          PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uris.data()),
                          static_cast<int>(uris.size()));
          reply.xselection.property = req.property;
        }
        // A reply always goes out, so the requestor never waits for one.
        XSendEvent(d, req.requestor, False, NoEventMask, &reply);
        XFlush(d);
      } else if (ev.type == ClientMessage && ev.xclient.window == source) {
        if (done(ev.xclient)) return true;
      }
    }
    // Polls every 10 ms until the five-second deadline.
    struct timespec ts {
      0, 10 * 1000 * 1000
    };
    nanosleep(&ts, nullptr);
  }
  return false;
}

}  // namespace

// Exit code 2 means bad usage, 1 any failure, 0 a drop the target finished.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: folvane_x_drop TITLE PATH...\n");
    return 2;
  }
  d = folvane::xtest::open_display();
  if (d == nullptr) return 1;
  const Window root = DefaultRootWindow(d);
  const Window target = find(root, argv[1]);
  if (target == 0) {
    std::fprintf(stderr, "no window titled %s\n", argv[1]);
    return 1;
  }
  // File URLs with every byte but the unreserved ones and "/" escaped.
  std::string uris;
  for (int i = 2; i < argc; ++i) {
    uris += "file://";
    for (const char* p = argv[i]; *p; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
        uris += static_cast<char>(c);
      } else {
        // Room for "%", two hex digits and the terminating NUL.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        uris += hex;
      }
    }
    uris += "\r\n";
  }

  // A 1 x 1 window that owns XdndSelection, so the target's conversion requests come to this
  // process.
  const Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, atom("XdndSelection"), source, CurrentTime);

  XWindowAttributes attrs{};
  XGetWindowAttributes(d, target, &attrs);
  int x = 0, y = 0;
  Window child;
  // XdndPosition carries root coordinates, so the target's centre is translated to the root.
  XTranslateCoordinates(d, target, root, attrs.width / 2, attrs.height / 2, &x,
                        &y, &child);

  // l1 carries protocol version 5 in its top byte; bit 0 is clear, so the types are the ones in l2
  // to l4, here only text/uri-list.
  send(target, "XdndEnter", static_cast<long>(source), 5L << 24,
       static_cast<long>(atom("text/uri-list")), 0, 0);
  // x goes in the high 16 bits and y in the low 16, with the copy action.
  send(target, "XdndPosition", static_cast<long>(source), 0,
       (static_cast<long>(x) << 16) | y, CurrentTime,
       static_cast<long>(atom("XdndActionCopy")));
  bool accepted = false;
  // Bit 0 of XdndStatus l1 says whether the target accepts the drop.
  if (!pump(source, uris, [&](const XClientMessageEvent& m) {
        if (m.message_type != atom("XdndStatus")) return false;
        accepted = (m.data.l[1] & 1) != 0;
        return true;
      })) {
    std::fprintf(stderr, "no XdndStatus\n");
    return 1;
  }
  if (!accepted) {
    // A refused drop is ended with XdndLeave.
    send(target, "XdndLeave", static_cast<long>(source), 0, 0, 0, 0);
    std::fprintf(stderr, "drop refused\n");
    return 1;
  }
  // After XdndDrop the target fetches the data through pump's selection replies and answers with
  // XdndFinished.
  send(target, "XdndDrop", static_cast<long>(source), 0, CurrentTime, 0, 0);
  if (!pump(source, uris, [&](const XClientMessageEvent& m) {
        return m.message_type == atom("XdndFinished");
      })) {
    std::fprintf(stderr, "no XdndFinished\n");
    return 1;
  }
  XCloseDisplay(d);
  return 0;
}
