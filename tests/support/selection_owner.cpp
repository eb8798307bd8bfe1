// Owns an X selection, the clipboard or (with PRIMARY) the primary
// selection, with the bytes of a file and hands them to whoever asks, until
// another client takes the selection over.
//
// A program that pastes asks the owner for the text and gets it later, as an
// event; a key pressed right after ctrl+v can reach the program first. This
// owner therefore tells on standard output when it owns the selection
// ("owner") and after each transfer of the text ("served"), each time only
// once the X server has handled what it sent: the requestor then has the
// text's notification queued before any event a test brings about next.
//
// Texts are small (one request, no incremental transfer).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A requestor that goes away before its answer is not this program's fault.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

void say(const char* what) {
  std::puts(what);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FILE [CLIPBOARD|PRIMARY]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
    return 2;
  }
  // One ChangeProperty request: its size in 4-byte units, less its header.
  const long room = (XMaxRequestSize(display) - 8) * 4;
  if (static_cast<long>(text.size()) > room) {
    std::fprintf(stderr, "%s: %zu bytes do not fit one request\n", argv[0], text.size());
    return 2;
  }
  XSetErrorHandler(ignore_errors);

  const Atom selection = XInternAtom(display, argc == 3 ? argv[2] : "CLIPBOARD", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom text_atom = XInternAtom(display, "TEXT", False);
  const Atom plain = XInternAtom(display, "text/plain;charset=utf-8", False);
  const Window window =
      XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, selection, window, CurrentTime);
  // A round trip: the server has made this window the owner (and told the
  // one before that it no longer is).
  if (XGetSelectionOwner(display, selection) != window) {
    std::fprintf(stderr, "%s: the selection was not taken\n", argv[0]);
    return 1;
  }
  say("owner");

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionClear) break;
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XEvent answer{};
    XSelectionEvent& notify = answer.xselection;
    notify.type = SelectionNotify;
    notify.display = request.display;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.time = request.time;
    // An old client names no property: the target stands for it.
    notify.property = request.property == None ? request.target : request.property;
    bool served = false;
    if (request.target == targets) {
      // Format 32 properties are passed as longs, which an Atom is.
      const Atom offered[] = {targets, utf8, XA_STRING, text_atom, plain};
      XChangeProperty(display, request.requestor, notify.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered),
                      static_cast<int>(sizeof offered / sizeof offered[0]));
    } else if (request.target == utf8 || request.target == XA_STRING ||
               request.target == text_atom || request.target == plain) {
      XChangeProperty(display, request.requestor, notify.property,
                      request.target == text_atom ? utf8 : request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
      served = true;
    } else {
      notify.property = None;  // not offered
    }
    XSendEvent(display, request.requestor, False, NoEventMask, &answer);
    // Another round trip: the notification is queued for the requestor.
    XSync(display, False);
    if (served) say("served");
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}
