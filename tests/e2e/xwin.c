/* Window-manager stand-in for end-to-end tests under Xvfb (which has none):
     xwin list              prints "id<TAB>title" of every top-level window
     xwin close TITLE       asks every window titled TITLE to close (WM_DELETE_WINDOW)
     xwin key TITLE KEYS    focuses the window titled TITLE and types KEYS through XTEST,
                            a combination of keysym names such as ctrl+shift+bracketright
     xwin drop TITLE X Y PATH...
                            drags the files from another program onto the window titled
                            TITLE and drops them at X, Y (inside the window) over XDND
     xwin popups            prints how many pop-up windows (menus, tooltips) are shown
     xwin rclick TITLE X Y  right-clicks at X,Y inside the window titled TITLE (XTEST)
     xwin dragout TITLE X Y presses at X,Y inside the window titled TITLE, drags out of its
                            right edge onto a window of its own that accepts files over XDND,
                            releases there and prints the dropped text/uri-list */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int title_of(Display* d, Window w, char* out, size_t n) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int fmt;
  unsigned long count, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &fmt, &count, &after, &data) == Success && data) {
    snprintf(out, n, "%s", (char*)data);
    XFree(data);
    return 1;
  }
  char* name = NULL;
  if (XFetchName(d, w, &name) && name) {
    snprintf(out, n, "%s", name);
    XFree(name);
    return 1;
  }
  return 0;
}

/* Windows come and go while the tree is walked: a request on one gone since
   it was listed fails and the walk goes on (Xlib's default handler exits,
   which made a close that had landed look failed). */
static int on_x_error(Display* d, XErrorEvent* e) {
  if (e->error_code != BadWindow) {
    char text[256];
    XGetErrorText(d, e->error_code, text, sizeof text);
    fprintf(stderr, "xwin: %s (request %d)\n", text, e->request_code);
  }
  return 0;
}

static int finding; /* "key": remember the first match instead of closing it */
static Window found;

static int walk(Display* d, Window w, const char* close_title, int depth) {
  Window root, parent, *kids = NULL;
  unsigned int n = 0;
  int hits = 0;
  char title[1024];
  XWindowAttributes attrs;
  if (depth > 0 && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable &&
      title_of(d, w, title, sizeof title)) {
    if (!close_title) {
      printf("%lu\t%s\n", (unsigned long)w, title);
    } else if (!strcmp(title, close_title) && finding) {
      if (!found) found = w;
      hits++;
    } else if (!strcmp(title, close_title)) {
      XEvent ev;
      memset(&ev, 0, sizeof ev);
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, w, False, NoEventMask, &ev);
      hits++;
    }
    return hits;
  }
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned int i = 0; i < n; i++) hits += walk(d, kids[i], close_title, depth + 1);
    if (kids) XFree(kids);
  }
  return hits;
}

/* Presses the modifiers in order, the key, then releases all in reverse. */
static int type_keys(Display* d, const char* spec) {
  char buf[256];
  KeyCode codes[8];
  int n = 0;
  snprintf(buf, sizeof buf, "%s", spec);
  for (char* part = strtok(buf, "+"); part && n < 8; part = strtok(NULL, "+")) {
    const char* name = !strcmp(part, "ctrl")    ? "Control_L"
                       : !strcmp(part, "shift") ? "Shift_L"
                       : !strcmp(part, "alt")   ? "Alt_L"
                                                : part;
    KeySym sym = XStringToKeysym(name);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (!code) return 1;
    codes[n++] = code;
  }
  for (int i = 0; i < n; i++) XTestFakeKeyEvent(d, codes[i], True, CurrentTime);
  for (int i = n - 1; i >= 0; i--) XTestFakeKeyEvent(d, codes[i], False, CurrentTime);
  return 0;
}

/* ---- a minimal XDND source: enter, position, drop, and the uri-list on request */

static Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

static void xdnd_send(Display* d, Window to, Window src, const char* type, long l1, long l2, long l3, long l4) {
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = to;
  ev.xclient.message_type = atom(d, type);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)src;
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(d, to, False, NoEventMask, &ev);
  XFlush(d);
}

/* Waits up to ~5 s for a client message of that type to the source, answering
   selection requests meanwhile. */
static int xdnd_wait(Display* d, const char* type, const char* uris, XEvent* got) {
  Atom want = atom(d, type);
  for (int i = 0; i < 500; i++) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionRequest) {
        XSelectionRequestEvent* r = &ev.xselectionrequest;
        XEvent reply;
        memset(&reply, 0, sizeof reply);
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r->requestor;
        reply.xselection.selection = r->selection;
        reply.xselection.target = r->target;
        reply.xselection.time = r->time;
        reply.xselection.property = None;
        if (r->target == atom(d, "text/uri-list")) {
          XChangeProperty(d, r->requestor, r->property, r->target, 8, PropModeReplace, (const unsigned char*)uris,
                          (int)strlen(uris));
          reply.xselection.property = r->property;
        }
        XSendEvent(d, r->requestor, False, NoEventMask, &reply);
        XFlush(d);
      } else if (ev.type == ClientMessage && ev.xclient.message_type == want) {
        if (got) *got = ev;
        return 1;
      }
    }
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  return 0;
}

static int drop_files(Display* d, Window target, int x, int y, int npaths, char** paths) {
  char uris[8192] = "";
  for (int i = 0; i < npaths; i++) {
    size_t at = strlen(uris);
    snprintf(uris + at, sizeof uris - at, "file://%s\r\n", paths[i]); /* plain names only */
  }
  Window root = DefaultRootWindow(d), child;
  int rx, ry;
  XTranslateCoordinates(d, target, root, x, y, &rx, &ry, &child);
  Window src = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  /* a server time for the selection, from a property change */
  XSelectInput(d, src, PropertyChangeMask);
  XChangeProperty(d, src, atom(d, "WM_NAME"), XA_STRING, 8, PropModeAppend, (const unsigned char*)"", 0);
  XEvent ev;
  XWindowEvent(d, src, PropertyChangeMask, &ev);
  Time now = ev.xproperty.time;
  XSetSelectionOwner(d, atom(d, "XdndSelection"), src, now);
  xdnd_send(d, target, src, "XdndEnter", 5L << 24, (long)atom(d, "text/uri-list"), None, None);
  xdnd_send(d, target, src, "XdndPosition", 0, (rx << 16) | ry, (long)now, (long)atom(d, "XdndActionCopy"));
  XEvent status;
  if (!xdnd_wait(d, "XdndStatus", uris, &status)) return 3;
  if (!(status.xclient.data.l[1] & 1)) {
    xdnd_send(d, target, src, "XdndLeave", 0, 0, 0, 0);
    return 4;
  }
  xdnd_send(d, target, src, "XdndDrop", 0, (long)now, 0, 0);
  if (!xdnd_wait(d, "XdndFinished", uris, NULL)) return 5;
  return 0;
}

static int popups(Display* d) {
  Window root, parent, *kids = NULL;
  unsigned int n = 0;
  int count = 0;
  XWindowAttributes attrs;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return 0;
  for (unsigned int i = 0; i < n; i++)
    if (XGetWindowAttributes(d, kids[i], &attrs) && attrs.map_state == IsViewable && attrs.override_redirect) count++;
  if (kids) XFree(kids);
  return count;
}

static void pointer_to(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
}

/* The desktop's side of a drag out of the program: a window right of it that
   accepts text/uri-list and prints what is dropped. */
static int drag_out(Display* d, Window app, int x, int y) {
  Window root = DefaultRootWindow(d), child;
  XWindowAttributes wa;
  XGetWindowAttributes(d, app, &wa);
  int rx, ry, ax, ay;
  XTranslateCoordinates(d, app, root, x, y, &rx, &ry, &child);
  XTranslateCoordinates(d, app, root, 0, 0, &ax, &ay, &child);
  int right = ax + wa.width;
  XSetWindowAttributes sa;
  memset(&sa, 0, sizeof sa);
  sa.override_redirect = True;
  sa.event_mask = PropertyChangeMask;
  Window catcher = XCreateWindow(d, root, right + 20, ry - 60, 120, 120, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWEventMask, &sa);
  long version = 5;
  XChangeProperty(d, catcher, atom(d, "XdndAware"), XA_ATOM, 32, PropModeReplace, (unsigned char*)&version, 1);
  XMapRaised(d, catcher);
  XSync(d, False);
  int cx = right + 80, cy = ry;

  pointer_to(d, rx, ry);
  usleep(150000);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  usleep(150000);
  for (int px = rx + 2; px < right - 1; px += 30) {
    pointer_to(d, px, ry);
    usleep(15000);
  }
  pointer_to(d, right - 1, ry);
  usleep(100000);

  Window source = None;
  int released = 0, rc = 6;
  Time dropped = CurrentTime;
  for (int i = 0; i < 600 && rc == 6; i++) { /* ~30 s: a remote copy comes first */
    if (!released) pointer_to(d, cx + (i & 1), cy);
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == atom(d, "XdndEnter")) {
        source = (Window)ev.xclient.data.l[0];
      } else if (ev.type == ClientMessage && ev.xclient.message_type == atom(d, "XdndPosition")) {
        source = (Window)ev.xclient.data.l[0];
        xdnd_send(d, source, catcher, "XdndStatus", 1, 0, 0, (long)atom(d, "XdndActionCopy"));
        if (!released) {
          usleep(100000);
          XTestFakeButtonEvent(d, 1, False, CurrentTime);
          XSync(d, False);
          released = 1;
        }
      } else if (ev.type == ClientMessage && ev.xclient.message_type == atom(d, "XdndDrop")) {
        dropped = (Time)ev.xclient.data.l[2];
        XConvertSelection(d, atom(d, "XdndSelection"), atom(d, "text/uri-list"), atom(d, "VELMOR_DROP"), catcher,
                          dropped);
        XFlush(d);
      } else if (ev.type == SelectionNotify) {
        rc = 7;
        if (ev.xselection.property != None) {
          Atom type;
          int fmt;
          unsigned long count, after;
          unsigned char* data = NULL;
          if (XGetWindowProperty(d, catcher, ev.xselection.property, 0, 1 << 20, True, AnyPropertyType, &type, &fmt,
                                 &count, &after, &data) == Success &&
              data) {
            fwrite(data, 1, count, stdout);
            XFree(data);
            rc = 0;
          }
        }
        xdnd_send(d, source, catcher, "XdndFinished", rc == 0, (long)atom(d, "XdndActionCopy"), 0, 0);
      }
    }
    usleep(50000);
  }
  if (!released) XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XDestroyWindow(d, catcher);
  XSync(d, False);
  return rc;
}

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  XSetErrorHandler(on_x_error);
  int rc = 0;
  if (argc == 2 && !strcmp(argv[1], "list")) {
    walk(d, DefaultRootWindow(d), NULL, 0);
  } else if (argc == 3 && !strcmp(argv[1], "close")) {
    rc = walk(d, DefaultRootWindow(d), argv[2], 0) > 0 ? 0 : 1;
  } else if (argc == 4 && !strcmp(argv[1], "key")) {
    finding = 1;
    walk(d, DefaultRootWindow(d), argv[2], 0);
    if (!found) {
      rc = 1;
    } else {
      XRaiseWindow(d, found);
      XSetInputFocus(d, found, RevertToParent, CurrentTime);
      XSync(d, False);
      rc = type_keys(d, argv[3]);
    }
  } else if (argc >= 6 && !strcmp(argv[1], "drop")) {
    finding = 1;
    walk(d, DefaultRootWindow(d), argv[2], 0);
    rc = found ? drop_files(d, found, atoi(argv[3]), atoi(argv[4]), argc - 5, argv + 5) : 1;
  } else if (argc == 2 && !strcmp(argv[1], "popups")) {
    printf("%d\n", popups(d));
  } else if (argc == 5 && !strcmp(argv[1], "rclick")) {
    finding = 1;
    walk(d, DefaultRootWindow(d), argv[2], 0);
    if (!found) {
      rc = 1;
    } else {
      Window child;
      int x, y;
      XTranslateCoordinates(d, found, DefaultRootWindow(d), atoi(argv[3]), atoi(argv[4]), &x, &y, &child);
      XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
      XSync(d, False);
      usleep(100000);
      XTestFakeButtonEvent(d, 3, True, CurrentTime);
      XTestFakeButtonEvent(d, 3, False, CurrentTime);
    }
  } else if (argc == 5 && !strcmp(argv[1], "dragout")) {
    finding = 1;
    walk(d, DefaultRootWindow(d), argv[2], 0);
    rc = found ? drag_out(d, found, atoi(argv[3]), atoi(argv[4])) : 1;
  } else {
    rc = 2;
  }
  XSync(d, False);
  XCloseDisplay(d);
  return rc;
}
