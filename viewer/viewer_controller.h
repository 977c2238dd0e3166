#pragma once
// One remote session's window on the viewing side: it turns the host's
// frames into the picture the screen view shows, sends the local mouse and
// keyboard to the host, serves the toolbar (quality, sending a file, full
// screen, disconnect) and keeps the session alive with a 16 ms tick that
// also sends sampled pointer moves, polls the clipboard every 16th tick and
// pings every 700th.
//
// Life cycle: made with create() on the user-interface thread once the host
// has approved; the window is built but not shown. The ViewerRegistry holds
// it while its window is open. Closing the window (by the user, the
// "Bağlantıyı kes" button through the session's end, or closeWindow) stops
// the tick, closes the peer and calls onClosed.
//
// Threads: everything on the user-interface thread, except the peer's
// handler (frames and bye), which runs on the session's receive thread and
// holds the controller only weakly. The canvas is guarded by its own lock;
// at most one display update is queued at a time, and it shows every frame
// drawn before it runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "viewer/remote_canvas.h"

class QComboBox;
class QLabel;
class QTimer;
class QWidget;

namespace morvask {

class LocalKeys;
class Peer;
class ScreenView;
class UiDispatch;
class ViewerWindow;

class ViewerController : public std::enable_shared_from_this<ViewerController> {
public:
    static constexpr int kWidth = 1100, kHeight = 700, kToolbarHeight = 38;
    static constexpr int kTickMs = 16;
    static constexpr int kClipboardEvery = 16, kPingEvery = 700;
    static constexpr int kFlashMs = 3000;
    static constexpr std::uint8_t kQualities[4] = {30, 55, 80, 92};
    // Modifier bits of modifiersChanged()'s word (the values of the
    // platform-neutral word).
    static constexpr unsigned kShiftBit = 0x20000, kControlBit = 0x40000, kAltBit = 0x80000, kCommandBit = 0x100000;
    static constexpr std::int32_t kVkShift = 16, kVkControl = 17, kVkAlt = 18, kVkV = 86;

    // Installs the peer's handler; `dispatch` is the user-interface thread;
    // `keys` is the program's local keyboard (its ViewerRegistry's), null:
    // no key of the local keyboard is sent.
    static std::shared_ptr<ViewerController> create(std::shared_ptr<Peer> peer, const std::string& title,
                                                    std::shared_ptr<UiDispatch> dispatch,
                                                    std::shared_ptr<LocalKeys> keys);
    ~ViewerController();
    ViewerController(const ViewerController&) = delete;
    ViewerController& operator=(const ViewerController&) = delete;

    QWidget* window() const;
    ScreenView* screen() const { return screen_; }
    const std::shared_ptr<Peer>& peer() const { return peer_; }
    std::function<void()> onClosed;

    // Shows the text in the toolbar's flash line for 3 seconds (a newer
    // flash is left alone).
    void flash(const std::string& text);
    std::string flashText() const;
    // The toolbar's fixed line that names the handshake protecting the
    // session (the window's subtitle).
    void setHandshakeLine(const std::string& text);
    std::string handshakeLine() const;

    // Input from the screen view, positions in remote pixels.
    void moved(std::int32_t x, std::int32_t y);
    void button(bool down, std::uint8_t button, std::int32_t x, std::int32_t y);
    void wheel(std::int32_t x, std::int32_t y, std::int32_t delta);
    // A key of the local keyboard by X key code; keys outside the table are
    // not sent.
    void keyEvent(bool down, unsigned keycode);
    // The local modifier word (the k*Bit values); sends what changed.
    void modifiersChanged(unsigned word);
    void sendVirtualKey(bool down, std::int32_t vk);
    void releaseAll();

    // Toolbar.
    void qualityChanged(int index);
    void sendFileClicked();
    void fullScreenClicked();
    void disconnectClicked();

    // The window's events: it became the active window (the local key
    // names are read again, the clipboard is polled), it stopped being the
    // active one (every key held is released), it is closing.
    void windowActivated();
    void windowDeactivated();
    void windowClosing();
    // Closes the window (and so the session); nothing when already closed.
    void closeWindow();

    // Receive thread: one frame payload into the canvas, then a display
    // update queued unless one is queued already.
    void drawFrame(const std::uint8_t* data, std::size_t size);
    // The display update (user-interface thread).
    void showCanvas();

    // For tests and the benchmark.
    const RemoteCanvas& canvas() const { return *canvas_; }
    int displayUpdates() const { return updates_; }
    const RemoteCanvas::Picture& picture() const { return picture_; }
    std::int64_t ticks() const { return tick_; }

private:
    ViewerController(std::shared_ptr<Peer> peer, std::shared_ptr<UiDispatch> dispatch,
                     std::shared_ptr<LocalKeys> keys);
    void build(const std::string& title);
    void onTick();
    void sendMouse(std::uint8_t action, std::uint8_t button, std::int32_t x, std::int32_t y, std::int32_t value);

    const std::shared_ptr<Peer> peer_;
    const std::shared_ptr<UiDispatch> dispatch_;
    const std::shared_ptr<LocalKeys> keys_;
    ViewerWindow* window_ = nullptr;  // owned; deleted with the controller
    ScreenView* screen_ = nullptr;
    QComboBox* quality_ = nullptr;
    QLabel* flash_ = nullptr;
    QLabel* handshake_ = nullptr;
    QTimer* timer_ = nullptr;

    std::shared_ptr<RemoteCanvas> canvas_ = std::make_shared<RemoteCanvas>();
    std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);
    RemoteCanvas::Picture picture_;  // what the screen view shows
    int updates_ = 0;

    std::set<std::int32_t> keysDown_;  // virtual keys sent down, not yet up
    // The pointer's last remote position, and the last one sent; the tick
    // sends a move when they differ.
    std::int32_t pointerX_ = -1, pointerY_ = -1;
    std::int32_t sentX_ = -2, sentY_ = -2;
    bool lastCtrl_ = false, lastAlt_ = false, lastShift_ = false;
    std::int64_t tick_ = 0;
    bool closed_ = false;
};

}  // namespace morvask
