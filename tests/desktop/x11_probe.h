// What the X server and a window manager see of the application's windows,
// read over a connection of the test's own, and a drag from another client
// (the drag-and-drop protocol spoken by hand, as a file manager speaks it).
#pragma once

#include <wx/toplevel.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class X11Probe {
public:
    // Null when no X display can be opened.
    static std::unique_ptr<X11Probe> Open();
    ~X11Probe();
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;

    // The X window of a top-level window (its own, not a manager's frame).
    static unsigned long WindowId(const wxTopLevelWindow& window);

    // Returns once the X server has handled every request the application
    // made over its own connection, and its answers are queued there.
    static void SyncApplication();

    // A window manager runs (it announces itself on the root window).
    bool managerRunning();
    // Starts `program` on this display and waits until it runs; false when
    // it cannot be started. It is ended when the probe goes.
    bool startManager(const std::string& program);

    // Whether `upper` lies above `lower` in the stacking order (each taken
    // with the manager's frame around it, if any).
    bool stackedAbove(unsigned long upper, unsigned long lower);
    // Where the window lies on the screen, as the X server has it.
    wxRect screenRect(unsigned long window);
    // Where the window lies with the manager's frame around it (if any), in
    // the screen's own pixels.
    wxRect frameRect(unsigned long window);
    // Whether the keyboard focus lies in the window or one of its children.
    bool focusWithin(unsigned long window);
    // The smallest size the window asks the manager for (0 when it asks none).
    bool minimumSize(unsigned long window, int* width, int* height);
    // Resizes the window as a manager would, from outside the application.
    void resize(unsigned long window, int width, int height);

    // Whether the window is mapped and every window holding it is too.
    bool viewable(unsigned long window);
    // Whether a window manager keeps the window minimised (its WM_STATE).
    bool iconic(unsigned long window);
    // A window of another client over the whole screen, mapped and raised;
    // 0 closes it.
    void cover(bool shown);
    unsigned long coverId() const;
    // Returns once the window manager has handled every request the server
    // passed it before this call: it answers a request for a window's frame
    // extents in order. Without a manager, once the server has.
    void managerRoundTrip();
    // The mouse wheel turned `clicks` notches at the screen point (x, y),
    // as the X server's test extension sends it: real input, not a message.
    void wheel(int x, int y, bool up, int clicks);
    // The first mouse button pressed and released at the screen point (x, y),
    // through the test extension.
    void click(int x, int y);
    // A key (an X keysym name such as "Home"), with Control held when
    // `control`, through the test extension to the window with the keyboard.
    void key(const char* keysym, bool control);
    // The text another client gets from the selection `name` ("PRIMARY",
    // the middle click's, or "CLIPBOARD") as UTF-8, as a paste asks for it;
    // `pump` runs the application's events while the owner answers. Empty
    // when none is had.
    std::string selection(const char* name, const std::function<void()>& pump);
    // What a title bar's close button sends: the window is asked to delete
    // itself (WM_DELETE_WINDOW).
    void askToClose(unsigned long window);

    // A drag of `uris` offering `action` ("copy", "move" or "link") dropped
    // at the screen point (x, y) on `target`; `pump` runs the application's
    // events while the two sides talk.
    struct DropResult {
        bool statusSeen = false;
        bool accepted = false;  // the target's answer while the drag hovers
        std::string acceptedAction;
        bool dataRequested = false;  // the target asked for the file names
        bool finished = false;
        bool succeeded = false;  // the target's answer after the drop
    };
    DropResult drag(unsigned long target, int x, int y, const std::vector<std::string>& uris, const std::string& action,
                    const std::function<void()>& pump);

private:
    X11Probe() = default;
    struct State;
    std::unique_ptr<State> mState;
};

// Runs the application's pending events for about `ms` milliseconds.
void PumpEvents(int ms);
