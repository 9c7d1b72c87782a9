/*
 * Drives and inspects windows as a second X client, with a connection of its own beside the
 * application's. It reads stacking, geometry, focus and state from the server, sends pointer and
 * key input, and plays the other side of selections and drag and drop. The window ids its methods
 * take hold across the whole server, so one from WindowId() serves on this connection too. The
 * server keeps requests in order only within a connection, so SyncApplication() comes before a
 * query that must see the application's latest requests. The application shares this process, so
 * exchanges it must answer take a `pump` callback that lets it handle its events meanwhile.
 */
#include "tests/desktop/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/stopwatch.h>
#include <wx/utils.h>

#include <cstring>

extern char** environ;

// A `manager` above 0 is a child process still to be ended and reaped; a `cover` of 0 means there
// is none.
struct X11Probe::State {
    Display* display = nullptr;
    pid_t manager = 0;
    Window cover = 0;
    // False creates a name the server does not know yet, so a query for it finds no property
    // instead of failing on a null atom.
    Atom atom(const char* name) { return XInternAtom(display, name, False); }
};

// Null when no display can be opened, so every probe handed out has a connection and the other
// methods need not check for one.
std::unique_ptr<X11Probe> X11Probe::Open() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    std::unique_ptr<X11Probe> probe(new X11Probe());
    probe->mState = std::make_unique<State>();
    probe->mState->display = display;
    return probe;
}

// The wait reaps the manager after its signal and blocks until it has exited. The connection
// closes last because destroying the cover needs it.
X11Probe::~X11Probe() {
    if (mState->cover) XDestroyWindow(mState->display, mState->cover);
    if (mState->manager > 0) {
        kill(mState->manager, SIGTERM);
        waitpid(mState->manager, nullptr, 0);
    }
    XCloseDisplay(mState->display);
}

unsigned long X11Probe::WindowId(const wxTopLevelWindow& window) {
    // wx gives the toolkit's widget only; the toolkit's own calls give its X window.
    using GetWindow = void* (*)(void*);
    using GetXid = unsigned long (*)(void*);
    // Looked up by name among the libraries already loaded, so this code needs no GTK headers. The
    // result is 0 if either function is absent or the widget has no window yet.
    static const auto getWindow = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static const auto getXid = reinterpret_cast<GetXid>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    if (!getWindow || !getXid) return 0;
    void* gdkWindow = getWindow(window.GetHandle());
    return gdkWindow ? getXid(gdkWindow) : 0;
}

// Waits until the server has handled all that the application has sent so far; False keeps the
// events already queued for it.
void X11Probe::SyncApplication() { XSync(wxGetX11Display(), False); }

// A manager following EWMH names a window of its own in this root property. With the property
// absent the call still succeeds, but with no data, hence the test for exactly one item.
bool X11Probe::managerRunning() {
    Display* d = mState->display;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), mState->atom("_NET_SUPPORTING_WM_CHECK"), 0, 1,
                                          False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                       data && count == 1;
    if (data) XFree(data);
    return found;
}

// Waits up to 200 times 25 ms, about 5 seconds, for the manager to announce itself. After a
// timeout the process stays recorded, so the destructor still ends it.
bool X11Probe::startManager(const std::string& program) {
    std::vector<char*> args{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, args.data(), environ) != 0) return false;
    mState->manager = pid;
    for (int i = 0; i < 200; ++i) {
        if (managerRunning()) return true;
        // The manager has exited and this call has reaped it. Its id is forgotten, since the
        // system may give it to another process that the destructor would then signal.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            mState->manager = 0;
            return false;
        }
        usleep(25000);
    }
    return false;
}

namespace {
// A client message of `type` about `window`, its data in 32-bit items.
XEvent ClientMessageAbout(Window window, Atom type) {
    XEvent e;
    // Data items the caller leaves unset go out as zeros.
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    return e;
}

// The child of the root window that holds `window` (a manager's frame, or
// the window itself).
Window TopAncestor(Display* d, Window window) {
    // Climbs one parent at a time: for a client inside a frame inside the root, the second query
    // finds the root as parent and the frame is returned.
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, window, &root, &parent, &children, &count)) return window;
        if (children) XFree(children);
        if (parent == root || parent == 0) return window;
        window = parent;
    }
}
}  // namespace

// Only children of one parent have a stacking order, so both windows are first traced to their
// ancestors just below the root. Two windows in the same frame share an index and give false, as
// does one not found.
bool X11Probe::stackedAbove(unsigned long upper, unsigned long lower) {
    Display* d = mState->display;
    XSync(d, False);
    const Window a = TopAncestor(d, upper), b = TopAncestor(d, lower);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return false;
    // Bottom to top.
    int ia = -1, ib = -1;
    for (unsigned int i = 0; i < count; ++i) {
        if (children[i] == a) ia = static_cast<int>(i);
        if (children[i] == b) ib = static_cast<int>(i);
    }
    if (children) XFree(children);
    return ia >= 0 && ib >= 0 && ia > ib;
}

// XGetGeometry gives a position relative to the parent, which may be a manager's frame, so the
// window's own origin is translated to the root instead. A client at 4,28 in a borderless frame at
// 100,50 gives 104,78. Id 0 gives an empty rectangle.
wxRect X11Probe::screenRect(unsigned long window) {
    Display* d = mState->display;
    Window root = 0, child = 0;
    int x = 0, y = 0, rootX = 0, rootY = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!window || !XGetGeometry(d, window, &root, &x, &y, &width, &height, &border, &depth)) return wxRect();
    XTranslateCoordinates(d, window, root, 0, 0, &rootX, &rootY, &child);
    return wxRect(rootX, rootY, static_cast<int>(width), static_cast<int>(height));
}

// Includes the manager's decorations; for a window without a frame it equals screenRect().
wxRect X11Probe::frameRect(unsigned long window) {
    return window ? screenRect(TopAncestor(mState->display, window)) : wxRect();
}

bool X11Probe::focusWithin(unsigned long window) {
    Display* d = mState->display;
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(d, &focused, &revert);
    // The toolkit may put the focus on an inner window, so the search climbs from there to the
    // root. No focus (0) and PointerRoot are special values, not windows that can be queried.
    for (Window w = focused; w != 0 && w != PointerRoot;) {
        if (w == window) return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        if (w == root) return false;
        w = parent;
    }
    return false;
}

// Viewable means that the window and all its ancestors are mapped; lying wholly behind another
// window does not change it.
bool X11Probe::viewable(unsigned long window) {
    XWindowAttributes attributes;
    XSync(mState->display, False);
    return window && XGetWindowAttributes(mState->display, window, &attributes) && attributes.map_state == IsViewable;
}

// The manager keeps WM_STATE on the windows it handles, so a window without that property counts
// as not iconic.
bool X11Probe::iconic(unsigned long window) {
    Display* d = mState->display;
    const Atom state = mState->atom("WM_STATE");
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const bool read =
        XGetWindowProperty(d, window, state, 0, 2, False, state, &type, &format, &count, &after, &data) == Success &&
        data && count >= 1;
    // Xlib delivers 32-bit items as longs, even where a long has 64 bits.
    const bool result = read && reinterpret_cast<long*>(data)[0] == IconicState;
    if (data) XFree(data);
    return result;
}

// Any earlier cover is destroyed first, so at most one exists. The window is not
// override-redirect, so a running manager handles it like an ordinary one.
void X11Probe::cover(bool shown) {
    Display* d = mState->display;
    if (mState->cover) XDestroyWindow(d, mState->cover);
    mState->cover = 0;
    if (shown) {
        const int screen = DefaultScreen(d);
        mState->cover = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, DisplayWidth(d, screen),
                                            DisplayHeight(d, screen), 0, 0, 0x336699);
        XStoreName(d, mState->cover, "cover");
        XMapRaised(d, mState->cover);
    }
    XSync(d, False);
}

unsigned long X11Probe::coverId() const { return mState->cover; }

// XSync waits for the server only, while the manager is a client that works through its events
// later. This asks it a question and waits for the answer, which comes after it has read the
// events queued before. Without a manager nobody would answer, so it returns early.
void X11Probe::managerRoundTrip() {
    Display* d = mState->display;
    XSync(d, False);
    if (!managerRunning()) return;
    const Window asking = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // Selected before asking, or the answer could arrive unreported and the loop below would wait
    // forever.
    XSelectInput(d, asking, PropertyChangeMask);
    XEvent e = ClientMessageAbout(asking, mState->atom("_NET_REQUEST_FRAME_EXTENTS"));
    // These masks carry the message to the client managing the root's children, as EWMH asks for
    // messages to the root.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    const Atom extents = mState->atom("_NET_FRAME_EXTENTS");
    for (;;) {
        XWindowEvent(d, asking, PropertyChangeMask, &e);
        if (e.xproperty.atom == extents) break;
    }
    XDestroyWindow(d, asking);
    XSync(d, False);
}

// X reports the wheel as buttons, 4 for up and 5 for down, with a press and release for each
// notch. The coordinates are the root's, and the events reach whatever window is under that point.
void X11Probe::wheel(int x, int y, bool up, int clicks) {
    Display* d = mState->display;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    for (int i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(d, up ? 4 : 5, True, CurrentTime);
        XTestFakeButtonEvent(d, up ? 4 : 5, False, CurrentTime);
    }
    XSync(d, False);
}

void X11Probe::click(int x, int y) {
    Display* d = mState->display;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
}

// `keysym` is X's name for a key, such as "Return". The key goes to the window with the focus, and
// Control is released last so that it does not stay down for later input.
void X11Probe::key(const char* keysym, bool control) {
    Display* d = mState->display;
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym));
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    if (control) XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (control) XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    XSync(d, False);
}

// `name` is a selection such as PRIMARY or CLIPBOARD. The application may own it, so `pump` runs
// on each round until the owner answers or 10 seconds pass. A refusal or timeout gives an empty
// string.
std::string X11Probe::selection(const char* name, const std::function<void()>& pump) {
    Display* d = mState->display;
    const Window asking = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    const Atom into = mState->atom("ZANDRITH_TEST_PASTE");
    // The owner writes the text into property `into` of the asking window, then sends
    // SelectionNotify; a property of None there means it refused.
    XConvertSelection(d, mState->atom(name), mState->atom("UTF8_STRING"), into, asking, CurrentTime);
    XFlush(d);
    std::string text;
    wxStopWatch clock;
    for (bool answered = false; !answered && clock.Time() < 10000;) {
        pump();
        XEvent e;
        while (!answered && XCheckTypedWindowEvent(d, asking, SelectionNotify, &e)) {
            answered = true;
            if (e.xselection.property == None) break;
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            // The length limit counts 4-byte units, and True deletes the property once it is read
            // to its end. Text comes in 8-bit items, so any other format is left out.
            if (XGetWindowProperty(d, asking, into, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after,
                                   &data) == Success &&
                data && format == 8)
                text.assign(reinterpret_cast<const char*>(data), count);
            if (data) XFree(data);
        }
    }
    XDestroyWindow(d, asking);
    XFlush(d);
    return text;
}

// Sends what a manager sends for its close button. The application decides what to do, and this
// does not wait for the window to go.
void X11Probe::askToClose(unsigned long window) {
    Display* d = mState->display;
    XEvent e = ClientMessageAbout(window, mState->atom("WM_PROTOCOLS"));
    e.xclient.data.l[0] = static_cast<long>(mState->atom("WM_DELETE_WINDOW"));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XSync(d, False);
}

bool X11Probe::minimumSize(unsigned long window, int* width, int* height) {
    XSizeHints hints;
    long supplied = 0;
    *width = *height = 0;
    // The minimum fields mean something only when the PMinSize flag is set; otherwise both results
    // stay 0.
    if (!XGetWMNormalHints(mState->display, window, &hints, &supplied) || !(hints.flags & PMinSize)) return false;
    *width = hints.min_width;
    *height = hints.min_height;
    return true;
}

// A running manager receives this as a request and may settle on another size. It is only flushed,
// so the new size may not be in place on return.
void X11Probe::resize(unsigned long window, int width, int height) {
    XResizeWindow(mState->display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(mState->display);
}

// Plays the source side of an XDND drag by messages alone, without moving the pointer: enter,
// position, then drop if the target accepts, else leave. The data travels separately, through a
// selection that the target asks for. An action other than "move" or "link" is offered as a copy.
X11Probe::DropResult X11Probe::drag(unsigned long target, int x, int y, const std::vector<std::string>& uris,
                                    const std::string& action, const std::function<void()>& pump) {
    Display* d = mState->display;
    const Atom uriList = mState->atom("text/uri-list"), targets = mState->atom("TARGETS");
    const Atom selection = mState->atom("XdndSelection");
    const Atom offered = mState->atom(action == "move"   ? "XdndActionMove"
                                      : action == "link" ? "XdndActionLink"
                                                         : "XdndActionCopy");
    std::string data;
    // The text/uri-list format ends each entry with CR LF, the last one too.
    for (const std::string& uri : uris) data += uri + "\r\n";

    const Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    // Owned before the first message, since the target may ask for the data as soon as it learns
    // of the drag.
    XSetSelectionOwner(d, selection, source, CurrentTime);
    auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
        XEvent e = ClientMessageAbout(target, mState->atom(type));
        // The source window goes first in each message; the target sends its answers there.
        e.xclient.data.l[0] = static_cast<long>(source);
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        XSendEvent(d, target, False, NoEventMask, &e);
        XFlush(d);
    };

    DropResult result;
    // Talks until `done` or `limit` milliseconds have passed.
    auto talk = [&](const std::function<bool()>& done, long limit) {
        wxStopWatch clock;
        while (!done() && clock.Time() < limit) {
            pump();
            // Empties the whole queue of this connection; events that are neither answers to the
            // source nor data requests are dropped.
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == ClientMessage && e.xclient.window == source) {
                    const char* name = XGetAtomName(d, e.xclient.message_type);
                    const std::string type = name ? name : "";
                    if (name) XFree(const_cast<char*>(name));
                    if (type == "XdndStatus") {
                        result.statusSeen = true;
                        // Bit 0 says whether the target would take a drop here; item 4 names the
                        // action it chose, 0 for none.
                        result.accepted = (e.xclient.data.l[1] & 1) != 0;
                        const Atom answer = static_cast<Atom>(e.xclient.data.l[4]);
                        char* answerName = answer ? XGetAtomName(d, answer) : nullptr;
                        result.acceptedAction = answerName ? answerName : "";
                        if (answerName) XFree(answerName);
                    } else if (type == "XdndFinished") {
                        result.finished = true;
                        result.succeeded = (e.xclient.data.l[1] & 1) != 0;
                    }
                } else if (e.type == SelectionRequest) {
                    const XSelectionRequestEvent& request = e.xselectionrequest;
                    XEvent reply;
                    std::memset(&reply, 0, sizeof reply);
                    reply.xselection.type = SelectionNotify;
                    reply.xselection.requestor = request.requestor;
                    reply.xselection.selection = request.selection;
                    reply.xselection.target = request.target;
                    reply.xselection.time = request.time;
                    // Stays None for a target type not offered, which tells the requestor of the
                    // refusal instead of leaving it waiting.
                    reply.xselection.property = None;
                    // Older clients may name no property; by convention the target's name then
                    // serves as one.
                    const Atom property = request.property != None ? request.property : request.target;
                    if (request.target == uriList) {
                        result.dataRequested = true;
                        XChangeProperty(d, request.requestor, property, uriList, 8, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(data.data()),
                                        static_cast<int>(data.size()));
                        reply.xselection.property = property;
                    } else if (request.target == targets) {
                        // Xlib takes 32-bit items as longs, which is the size of an Atom, so the
                        // array can be passed as it is.
                        const Atom list[] = {targets, uriList};
                        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(list), 2);
                        reply.xselection.property = property;
                    }
                    XSendEvent(d, request.requestor, False, NoEventMask, &reply);
                    XFlush(d);
                }
            }
            usleep(2000);
        }
    };

    // The top byte holds protocol version 5. Bit 0 is clear, meaning at most three types, listed
    // in the message itself; here there is one.
    send("XdndEnter", 5L << 24, static_cast<long>(uriList), 0, 0);
    // Root coordinates share one item, x in the upper half and y in the lower 16 bits: 300,200
    // becomes 300 * 65536 + 200 = 19661000. The mask keeps a negative y from overwriting x.
    send("XdndPosition", 0, (static_cast<long>(x) << 16) | (y & 0xffff), CurrentTime, static_cast<long>(offered));
    talk([&] { return result.statusSeen; }, 3000);
    // A later answer to the same position may follow.
    talk([] { return false; }, 200);
    // A drop is sent only after an accepting status. A refusal or 3 seconds of silence ends in a
    // leave, and `finished` stays as it was.
    if (result.statusSeen && result.accepted) {
        send("XdndDrop", 0, CurrentTime, 0, 0);
        talk([&] { return result.finished; }, 3000);
    } else {
        send("XdndLeave", 0, 0, 0, 0);
    }
    // Destroying the owner window also gives up the selection.
    XDestroyWindow(d, source);
    XFlush(d);
    return result;
}

// Runs at least one round, even for 0 ms. The true lets Yield return quietly when called from
// within another yield, and the short sleep keeps the wait from using a full processor.
void PumpEvents(int ms) {
    wxStopWatch clock;
    do {
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        usleep(2000);
    } while (clock.Time() < ms);
}
