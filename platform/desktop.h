#pragma once
// The desktop that sharing works on, as one service: its main display's
// picture and size, injected input, the clipboard that viewers share, and
// whether the desktop went away. One backend per kind of session: X11
// (platform/x11, the desktop's own connections of shared_display.h), or GNOME
// on Wayland (platform/gnome, the compositor's remote-desktop and
// screen-cast services with a PipeWire stream). The program picks one at
// start (platform/desktop_choice.h); the sharing engine sees only this.
//
// Threads: every call from any thread. The object is shared by whoever
// holds it (the program, the sharing engine, captures and injections made
// from it hold what they need themselves); a backend that runs threads of
// its own stops and joins them when the last holder lets go.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture.h"
#include "platform/clipboard.h"
#include "platform/input_injection.h"

namespace morvask {

enum class DesktopKind { x11, gnome };

// Why the desktop was last found gone (see Desktop::losses).
enum class DesktopLoss {
    none,
    serverGone,     // the display server or compositor ended
    sessionClosed,  // the compositor closed our remote-desktop session
    streamFailed,   // the screen's video stream failed
};

class Desktop {
public:
    virtual ~Desktop() = default;

    virtual DesktopKind kind() const = 0;

    // Sharing is about to start: connect what can be connected ahead of the
    // first viewer. Cheap when already done; never waits long. (What is made
    // for captures and injections goes when the last of them does.)
    virtual void prepare() = 0;

    // A capture of the main display (platform/capture.h); null when it
    // cannot be had now.
    virtual std::unique_ptr<ScreenCapture> openCapture() = 0;
    // Input into the desktop; null when input cannot be injected.
    virtual std::unique_ptr<InputInjection> openInput() = 0;
    // Whether openInput can work at all, without making anything for it.
    virtual bool inputAvailable() = 0;
    // The main display's rectangle in the coordinates that the injection's
    // movePointer takes; absent when unknown or gone.
    virtual std::optional<PixelRect> mainDisplayBounds() = 0;

    // The clipboard that sharing exchanges with viewers, when the backend
    // has one of its own (the compositor's selection on Wayland, where a
    // program that is not focused cannot use the toolkit's clipboard); null
    // where the toolkit's clipboard serves (X11).
    virtual std::shared_ptr<Clipboard> clipboard() = 0;

    // How many times the desktop has been found gone since it was made, and
    // why, the last time. A caller notes the count when it starts to depend
    // on the display (sharing turned on) and compares later.
    //
    // The backends do not let the system's display library end the process
    // when the display server goes away. They mark the broken connection
    // dead, count the loss, and from then on do nothing on it: captures
    // report GrabResult::lost, injected input is dropped, screen questions
    // have no answer. The next use after a loss opens a new connection if a
    // server answers by then.
    virtual std::uint64_t losses() = 0;
    virtual DesktopLoss lastLoss() = 0;
    // Called (on a thread of the backend) each time the desktop is found
    // gone, where the backend watches for that by itself; one handler, a
    // new one replaces the last. X11 finds a loss only when a connection is
    // used, and does not call it.
    virtual void onLoss(std::function<void()> handler) { (void)handler; }
};

// The X display named by DISPLAY, through connections of its own
// (platform/x11/shared_display.h), opened at their first use and shared with
// the captures and injections it opens. Never null: a display that cannot
// be opened shows as captures and input that cannot be had. A program makes
// one and hands it to whatever shares or injects.
std::shared_ptr<Desktop> x11Desktop();

// GNOME's compositor (Mutter) through its remote-desktop and screen-cast
// services on the session bus (platform/gnome). Null, with the reason in
// `why`, when the session bus cannot be reached or the services are not
// there (another compositor).
std::shared_ptr<Desktop> gnomeDesktop(std::string* why = nullptr);

}  // namespace morvask
