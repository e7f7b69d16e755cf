/* Window-manager stand-in for end-to-end tests under Xvfb (which has none):
     xwin list              prints "id<TAB>title" of every top-level window
     xwin close TITLE       asks every window titled TITLE to close (WM_DELETE_WINDOW)
     xwin key TITLE KEYS    focuses the window titled TITLE and types KEYS through XTEST,
                            a combination of keysym names such as ctrl+shift+bracketright
     xwin popups            prints how many pop-up windows (menus, tooltips) are shown
     xwin rclick TITLE X Y  right-clicks at X,Y inside the window titled TITLE (XTEST) */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int title_of(Display *d, Window w, char *out, size_t n) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int fmt;
  unsigned long count, after;
  unsigned char *data = NULL;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &fmt, &count, &after, &data) == Success &&
      data) {
    snprintf(out, n, "%s", (char *)data);
    XFree(data);
    return 1;
  }
  char *name = NULL;
  if (XFetchName(d, w, &name) && name) {
    snprintf(out, n, "%s", name);
    XFree(name);
    return 1;
  }
  return 0;
}

static int finding; /* "key": remember the first match instead of closing it */
static Window found;

static int walk(Display *d, Window w, const char *close_title, int depth) {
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
static int type_keys(Display *d, const char *spec) {
  char buf[256];
  KeyCode codes[8];
  int n = 0;
  snprintf(buf, sizeof buf, "%s", spec);
  for (char *part = strtok(buf, "+"); part && n < 8; part = strtok(NULL, "+")) {
    const char *name = !strcmp(part, "ctrl") ? "Control_L" : !strcmp(part, "shift") ? "Shift_L"
                       : !strcmp(part, "alt") ? "Alt_L" : part;
    KeySym sym = XStringToKeysym(name);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (!code) return 1;
    codes[n++] = code;
  }
  for (int i = 0; i < n; i++) XTestFakeKeyEvent(d, codes[i], True, CurrentTime);
  for (int i = n - 1; i >= 0; i--) XTestFakeKeyEvent(d, codes[i], False, CurrentTime);
  return 0;
}

static int popups(Display *d) {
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

int main(int argc, char **argv) {
  Display *d = XOpenDisplay(NULL);
  if (!d) return 2;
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
  } else {
    rc = 2;
  }
  XSync(d, False);
  XCloseDisplay(d);
  return rc;
}
