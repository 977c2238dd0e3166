#pragma once
// One person's desktop for the whole-program tests: a private Xvfb under
// openbox with the Turkish layout, a HOME and XDG folders, a D-Bus session
// with an unlocked keyring, and the real morvask program on it, pointed at
// a relay through its own "relay" setting. The program is driven only as a
// person would: xdotool clicks at widget positions computed from the main
// window's geometry, typing, and the clipboard (xclip).
//
// What the status line shows is read from the program's standard error,
// where it writes every status line when MORVASK_STATUS_LOG is set.
//
// Threads: the test's main thread only.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/app_process.h"
#include "tests/support/session_bus.h"
#include "tests/support/window_manager.h"
#include "tests/support/xkb_layout.h"
#include "tests/support/xvfb.h"

namespace morvask::test {

using namespace std::chrono_literals;

// What the test is doing now, for the watchdog's report when it hangs.
class Progress {
public:
    static Progress& of() {
        static Progress p;
        return p;
    }
    void step(std::string what) {
        std::lock_guard lock(m_);
        step_ = std::move(what);
    }
    std::string step() const {
        std::lock_guard lock(m_);
        return step_;
    }
    // The log files of the programs under test, named ("host", "viewer").
    void log(const std::string& name, const std::string& path) {
        std::lock_guard lock(m_);
        logs_.emplace_back(name, path);
    }
    std::vector<std::pair<std::string, std::string>> logs() const {
        std::lock_guard lock(m_);
        return logs_;
    }

private:
    mutable std::mutex m_;
    std::string step_;
    std::vector<std::pair<std::string, std::string>> logs_;
};

// The last `n` status lines of a program's output.
inline std::string lastStatusLines(const std::string& output, std::size_t n = 8) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("status: ", 0) == 0) lines.push_back(line);
    std::string out;
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += "  " + lines[i] + "\n";
    return out.empty() ? "  (none)\n" : out;
}

// Polls `cond` every 20 ms until it holds or `limit` has passed. With `what`,
// the wait is named for the watchdog and a wait that runs out is a failure
// that says what it waited for.
template <class F>
bool waitUntil(F cond, std::chrono::milliseconds limit = 20s, const std::string& what = {}) {
    if (!what.empty()) Progress::of().step("waiting for " + what);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) {
            if (!what.empty())
                ADD_FAILURE() << "waited " << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
                              << " s in vain for " << what;
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Ends a test that has not finished within its limit, well before CTest
// would: it prints what the test was waiting for and the last status lines
// of every program, then aborts (the children die with the test program).
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) : thread_([this, limit] { watch(limit); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch(std::chrono::seconds limit) {
        std::unique_lock lock(m_);
        if (cv_.wait_for(lock, limit, [&] { return done_; })) return;
        std::string report = "\n*** the test did not end within " + std::to_string(limit.count()) + " s; it was " +
                             Progress::of().step() + "\n";
        for (const auto& [name, path] : Progress::of().logs()) {
            std::ifstream in(path, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            report += "--- last status lines of the " + name + ":\n" + lastStatusLines(ss.str());
        }
        std::fputs(report.c_str(), stdout);
        std::fflush(stdout);
        std::abort();
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// A picture of part of a screen, read back through XGetImage.
class Shot {
public:
    Shot(Display* d, Rect r) : r_(r) {
        img_ = XGetImage(d, DefaultRootWindow(d), r.x, r.y, r.w, r.h, AllPlanes, ZPixmap);
    }
    ~Shot() {
        if (img_) XDestroyImage(img_);
    }
    Shot(const Shot&) = delete;
    Shot& operator=(const Shot&) = delete;
    bool ok() const { return img_ != nullptr; }
    // 0xRRGGBB of a point in screen coordinates inside the rectangle.
    unsigned long at(int x, int y) const { return XGetPixel(img_, x - r_.x, y - r_.y) & 0xffffff; }

private:
    Rect r_;
    XImage* img_ = nullptr;
};

class Desktop {
public:
    // The desktop's screen size ("1280x800"), its name for its folder, and
    // the relay the program's setting names.
    Desktop(const std::string& name, const std::string& size, int relayPort)
        : name_(name),
          root_(std::filesystem::temp_directory_path() / ("morvask-e2e-" + std::to_string(::getpid()) + "-" + name)),
          user_((std::filesystem::remove_all(root_), root_.string())),
          xvfb_(size),
          wm_(xvfb_.display()),
          bus_(user_.home, user_.run) {
        d_ = XOpenDisplay(xvfb_.display().c_str());
        if (!d_) throw std::runtime_error("cannot open " + xvfb_.display());
        if (!setLayout(xvfb_.display(), "tr")) throw std::runtime_error("setxkbmap tr failed");
        std::filesystem::create_directories(user_.config() + "/Morvask");
        std::ofstream(user_.config() + "/Morvask/Morvask.conf")
            << "[General]\nrelay=127.0.0.1:" << relayPort << "\n";
    }
    ~Desktop() {
        Progress::of().step("stopping the " + name_ + " program");
        app_.reset();
        XCloseDisplay(d_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        Progress::of().step("ending the " + name_ + " desktop's session bus, window manager and Xvfb");
    }

    const std::string& display() const { return xvfb_.display(); }
    Display* x() const { return d_; }
    WindowManager& wm() { return wm_; }
    const UserDirs& user() const { return user_; }
    AppProcess& app() { return *app_; }
    std::string home() const { return user_.home; }
    std::filesystem::path received() const { return std::filesystem::path(user_.home) / "Downloads" / "Morvask-Alinan"; }

    // The tool environment of this desktop: its display, bus and folders.
    std::vector<std::string> env() const {
        auto e = bus_.env();
        e.push_back("DISPLAY=" + xvfb_.display());
        e.push_back("XDG_CONFIG_HOME=" + user_.config());
        e.push_back("XDG_DATA_HOME=" + user_.data());
        return e;
    }
    std::optional<std::string> tool(std::vector<std::string> argv, const std::string& input = {}) const {
        return runTool(std::move(argv), env(), input);
    }

    // Starts the program and waits for its main window.
    bool start(std::vector<std::string> extraEnv = {}) {
        extraEnv.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
        extraEnv.push_back("MORVASK_STATUS_LOG=1");
        // The first XTest pointer event of a fresh server switches the core
        // pointer's source device; done here, away from where the window
        // will be, so that it is not part of the first click on the window.
        if (!tool({"xdotool", "mousemove", "--sync", "1", "1"})) return false;
        app_.emplace(user_, xvfb_.display(), std::vector<std::string>{}, "", extraEnv);
        Progress::of().log(name_, app_->logPath());
        Progress::of().step("waiting for the " + name_ + "'s main window");
        const auto w = wm_.waitWindow("Morvask");
        if (!w) return false;
        main_ = *w;
        // Clicks go where the window is once the window manager has shown,
        // placed and activated it, and it stays put.
        return wm_.waitState(main_, WindowManager::State::normal) && wm_.waitActive(main_) && settled(main_) &&
               waitStatus("Hazır.");
    }
    // Waits until a window is viewable and its place is the same on two
    // looks 100 ms apart.
    bool settled(Window w) {
        Rect last{-1, -1, -1, -1};
        Progress::of().step("waiting for a window of the " + name_ + " to settle");
        return waitUntil(
            [&] {
                XWindowAttributes wa;
                if (!XGetWindowAttributes(d_, w, &wa) || wa.map_state != IsViewable) return false;
                const Rect now = client(w);
                const bool same = now.x == last.x && now.y == last.y && now.w == last.w && now.h == last.h;
                last = now;
                if (!same) std::this_thread::sleep_for(80ms);
                return same && now.w > 0;
            });
    }
    Window mainWindow() const { return main_; }

    // A window's inside (without the frame) in screen coordinates.
    Rect client(Window w) const {
        Window rootRet, child;
        int x, y, rx, ry;
        unsigned int width, height, border, depth;
        if (!XGetGeometry(d_, w, &rootRet, &x, &y, &width, &height, &border, &depth)) return {};
        XTranslateCoordinates(d_, w, rootRet, 0, 0, &rx, &ry, &child);
        return {rx, ry, static_cast<int>(width), static_cast<int>(height)};
    }
    // The main window's content (700 x 480 below the menu bar).
    Rect content() const {
        const Rect c = client(main_);
        return {c.x, c.y + c.h - 480, 700, 480};
    }

    // ---- a person's hands -----------------------------------------------------
    bool clickAt(int x, int y, int times = 1) {
        return tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "--repeat",
                     std::to_string(times), "--delay", "80", "1"})
            .has_value();
    }
    // A point of the main window's content: the share card's widgets lie at
    // (12, 93) + their frame, the connect card's at (356, 93) + their frame.
    bool clickContent(int x, int y) {
        const Rect c = content();
        return clickAt(c.x + x, c.y + y);
    }
    bool clickShare(int x, int y) { return clickContent(12 + x, 93 + y); }
    bool clickConnect(int x, int y) { return clickContent(356 + x, 93 + y); }
    bool type(const std::string& text) { return tool({"xdotool", "type", "--delay", "40", text}).has_value(); }
    // Key names separated by spaces ("ctrl+a BackSpace").
    bool key(const std::string& keys) {
        std::vector<std::string> argv{"xdotool", "key", "--delay", "40"};
        std::istringstream in(keys);
        for (std::string k; in >> k;) argv.push_back(k);
        return tool(argv).has_value();
    }

    // ---- the clipboard -------------------------------------------------------
    std::optional<std::string> clipboard() const { return tool({"xclip", "-selection", "clipboard", "-o"}); }
    bool setClipboard(const std::string& text) const {
        return tool({"xclip", "-selection", "clipboard", "-i"}, text).has_value();
    }
    bool waitClipboard(const std::string& text, std::chrono::milliseconds limit = 20s) const {
        return waitUntil([&] { return clipboard() == text; }, limit, "\"" + text + "\" on the " + name_ + "'s clipboard");
    }

    // ---- what the status line showed -----------------------------------------
    int statusCount(const std::string& text) const {
        std::istringstream in(app_->output());
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line == "status: " + text) ++n;
        return n;
    }
    bool hasStatus(const std::string& text) const { return statusCount(text) > 0; }
    // Waits until the line has been shown more often than `before` times.
    bool waitStatus(const std::string& text, int before = 0, std::chrono::milliseconds limit = 20s) const {
        return waitUntil([&] { return statusCount(text) > before; }, limit,
                         "the " + name_ + "'s status line \"" + text + "\"");
    }
    // The last status line that begins with `prefix`.
    std::optional<std::string> lastStatusStarting(const std::string& prefix) const {
        std::istringstream in(app_->output());
        std::optional<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("status: " + prefix, 0) == 0) out = line.substr(8);
        return out;
    }

    // A window other than the main window whose title begins with `title`.
    std::optional<Window> waitOther(const std::string& title, std::chrono::milliseconds limit = 20s) {
        std::optional<Window> found;
        Progress::of().step("waiting for a window \"" + title + "\" on the " + name_ + "'s screen");
        waitUntil(
            [&] {
                for (Window w : wm_.windows(title))
                    if (w != main_) found = w;
                return found.has_value();
            },
            limit);
        return found;
    }
    std::string title(Window w) const {
        XTextProperty tp;
        std::string n;
        if (XGetWMName(d_, w, &tp) && tp.value) {
            n.assign(reinterpret_cast<char*>(tp.value), tp.nitems);
            XFree(tp.value);
        }
        Atom actual;
        int format;
        unsigned long count = 0, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(d_, "UTF8_STRING", False), &actual, &format, &count, &after, &data) ==
                Success &&
            data) {
            if (count) n.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return n;
    }

private:
    std::string name_;
    std::filesystem::path root_;
    UserDirs user_;
    Xvfb xvfb_;
    WindowManager wm_;
    SessionBus bus_;
    Display* d_ = nullptr;
    std::optional<AppProcess> app_;
    Window main_ = 0;
};

}  // namespace morvask::test
