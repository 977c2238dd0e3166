// The whole program as two people use it: a host and a viewer, each the
// real morvask on a desktop of its own, with the real morvask-relay on
// loopback between them. Both are driven only through their windows.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/e2e/desktop.h"
#include "tests/support/relay_process.h"
#include "tests/support/xdraw.h"

using namespace morvask::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kHostW = 1280, kHostH = 800;
constexpr int kToolbar = 38;  // the viewer window's toolbar above the picture
constexpr const char* kWaiting = "Paylaşım açık, bağlantı bekleniyor.";
constexpr const char* kEnded = "Bağlantı kapandı.";

// The picture's place in the viewer window: the host screen scaled to fit
// the area below the toolbar, proportions kept, centred.
struct Fit {
    double x, y, scale;
};
Fit fitIn(const Rect& client) {
    const double vw = client.w, vh = client.h - kToolbar;
    const double s = std::min(vw / kHostW, vh / kHostH);
    return {client.x + (vw - kHostW * s) / 2, client.y + kToolbar + (vh - kHostH * s) / 2, s};
}

bool near(unsigned long a, unsigned long b, int tol) {
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > tol) return false;
    return true;
}

// A test window on the host's screen: it takes the keyboard focus and
// records what arrives, as a local program would.
class InputWindow {
public:
    InputWindow(Display* d, Rect r) : d_(d) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0x808080;
        a.event_mask = ButtonPressMask | KeyPressMask | StructureNotifyMask;
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), r.x, r.y, r.w, r.h, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
        XMapRaised(d_, w_);
        XSync(d_, False);
        waitUntil([&] {
            XWindowAttributes wa;
            return XGetWindowAttributes(d_, w_, &wa) && wa.map_state == IsViewable;
        });
        XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
        XSync(d_, False);
    }
    ~InputWindow() {
        XDestroyWindow(d_, w_);
        XSync(d_, False);
    }
    // Collects events for up to `limit` until `done` says enough.
    template <class F>
    bool collect(F done, std::chrono::milliseconds limit = 20s) {
        return waitUntil(
            [&] {
                while (XPending(d_)) {
                    XEvent e;
                    XNextEvent(d_, &e);
                    if (e.type == ButtonPress) clicks.push_back({e.xbutton.x_root, e.xbutton.y_root});
                    if (e.type == KeyPress) {
                        char buf[16];
                        KeySym ks = NoSymbol;
                        XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
                        if (!IsModifierKey(ks)) keys.push_back(ks);
                    }
                }
                return done();
            },
            limit);
    }
    std::vector<std::pair<int, int>> clicks;
    std::vector<KeySym> keys;

private:
    Display* d_;
    Window w_;
};

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

class TwoDesktops : public ::testing::Test {
protected:
    void SetUp() override {
        host.emplace("host", std::to_string(kHostW) + "x" + std::to_string(kHostH), relay.port());
        viewer.emplace("viewer", "1600x1000", relay.port());
        // A host screen with something to recognise: four coloured quarters.
        XDraw paint(host->display().c_str());
        paint.fill(0, 0, kHostW / 2, kHostH / 2, 0xc0392b);
        paint.fill(kHostW / 2, 0, kHostW / 2, kHostH / 2, 0x2b858d);
        paint.fill(0, kHostH / 2, kHostW / 2, kHostH / 2, 0xf1c40f);
        paint.fill(kHostW / 2, kHostH / 2, kHostW / 2, kHostH / 2, 0x34495e);
    }
    void TearDown() override {
        Progress::of().step("tearing down after the test");
        if (HasFailure()) {
            for (auto* d : {&host, &viewer})
                if (*d && (*d)->app().pid() > 0)
                    std::printf("--- last status lines of the %s\n%s", d == &host ? "host" : "viewer",
                                lastStatusLines((*d)->app().output()).c_str());
            if (host && host->app().pid() > 0) std::printf("--- host output\n%s\n", host->app().output().c_str());
            if (viewer && viewer->app().pid() > 0) std::printf("--- viewer output\n%s\n", viewer->app().output().c_str());
            std::printf("--- relay log\n%s\n", relay.log().c_str());
        }
        viewer.reset();
        host.reset();
    }

    // Host: "Paylaşımı Başlat", then parked at the relay.
    void startSharing() {
        const int parked = relay.count("parked ");
        ASSERT_TRUE(host->clickShare(16 + 75, 214 + 17));
        ASSERT_TRUE(host->waitStatus(std::string("Paylaşım açık. ID: ") + groupedId()));
        ASSERT_TRUE(relay.waitFor("parked ", parked + 1, 20s)) << "the host's slots are not at the relay";
    }
    std::string groupedId() {
        std::string id = readFile(fs::path(host->user().data()) / "Morvask" / "id.txt");
        while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
        return id.size() == 9 ? id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6) : id;
    }
    // Host: one of the copy buttons, read back from the host's clipboard.
    std::string copied(int y) {
        const std::string marker = "eski pano " + std::to_string(y);
        EXPECT_TRUE(host->setClipboard(marker));
        EXPECT_TRUE(host->waitClipboard(marker));
        EXPECT_TRUE(host->clickShare(278 + 19, y + 12));
        std::string text;
        EXPECT_TRUE(waitUntil([&] {
            text = host->clipboard().value_or(marker);
            return text != marker;
        }));
        return text;
    }

    // Viewer: fills the connect card by typing and presses "Bağlan". The
    // relay box starts checked; toggle says whether a click changes it.
    void connect(const std::string& target, const std::string& password, bool toggleRelay) {
        if (toggleRelay) {
            ASSERT_TRUE(viewer->clickConnect(16 + 10, 120 + 10));
        }
        ASSERT_TRUE(viewer->clickConnect(70 + 80, 48 + 12));
        ASSERT_TRUE(viewer->key("ctrl+a BackSpace"));
        ASSERT_TRUE(viewer->type(target));
        ASSERT_TRUE(viewer->clickConnect(70 + 80, 80 + 12));
        ASSERT_TRUE(viewer->key("ctrl+a BackSpace"));
        ASSERT_TRUE(viewer->type(password));
        ASSERT_TRUE(viewer->clickConnect(16 + 70, 154 + 17));
    }

    // The viewer's window shows the host's screen: sampled points of the
    // picture match the host screen at the same place, within JPEG's error.
    bool showsHostScreen(Window vw) {
        double lastShare = 0;
        const bool ok = waitUntil(
            [&] {
                const Rect c = viewer->client(vw);
                const Fit f = fitIn(c);
                Shot hostShot(host->x(), {0, 0, kHostW, kHostH});
                Shot viewShot(viewer->x(), c);
                if (!hostShot.ok() || !viewShot.ok()) return false;
                int good = 0, all = 0;
                for (int gy = 0; gy < 30; ++gy)
                    for (int gx = 0; gx < 40; ++gx) {
                        const int hx = (gx * kHostW + kHostW / 2) / 40, hy = (gy * kHostH + kHostH / 2) / 30;
                        const int vx = static_cast<int>(f.x + (hx + 0.5) * f.scale);
                        const int vy = static_cast<int>(f.y + (hy + 0.5) * f.scale);
                        ++all;
                        if (near(hostShot.at(hx, hy), viewShot.at(vx, vy), 40)) ++good;
                    }
                lastShare = static_cast<double>(good) / all;
                return lastShare >= 0.9;
            },
            20s);
        if (!ok) ADD_FAILURE() << "only " << lastShare * 100 << "% of the sampled points match";
        return ok;
    }
    // The approval question on the host, answered "İzin ver" (the default
    // button is "Reddet"; Tab moves to the other one, space presses it).
    void allow() {
        const auto box = host->waitOther("Morvask", 30s);
        ASSERT_TRUE(box) << "no approval question on the host";
        ASSERT_TRUE(host->wm().waitActive(*box));
        ASSERT_TRUE(host->key("Tab space"));
    }
    std::optional<Window> waitViewerWindow(const std::string& title) {
        auto w = viewer->waitOther("Morvask - " + title, 30s);
        if (w && !viewer->settled(*w)) ADD_FAILURE() << "the viewer window does not settle";
        return w;
    }
    bool viewerWindowGone() {
        return waitUntil([&] { return viewer->wm().windows("Morvask - ").empty(); });
    }

    // First, so that it watches everything else up to its own end: well
    // before CTest's limit of 300 s.
    Watchdog watchdog{std::chrono::seconds(240)};
    RelayProcess relay;
    std::optional<Desktop> host, viewer;
};

TEST_F(TwoDesktops, DirectWithApprovalThenInputClipboardFilesAndDisconnect) {
    ASSERT_TRUE(host->start()) << host->app().output();
    ASSERT_TRUE(viewer->start()) << viewer->app().output();
    ASSERT_NO_FATAL_FAILURE(startSharing());
    const std::string pw = copied(110);
    ASSERT_EQ(pw.size(), 6u) << pw;

    ASSERT_NO_FATAL_FAILURE(connect("127.0.0.1", pw, true));
    ASSERT_NO_FATAL_FAILURE(allow());
    const auto vw = waitViewerWindow("127.0.0.1");
    ASSERT_TRUE(vw) << "no viewer window";
    ASSERT_TRUE(viewer->waitStatus("Bağlandı: 127.0.0.1"));
    ASSERT_TRUE(waitUntil([&] {
        return host->title(host->mainWindow()).find("UZAKTAN BAĞLANTI AKTİF") != std::string::npos;
    }));
    EXPECT_TRUE(showsHostScreen(*vw));

    // Input: a click and typed Turkish text reach a window on the host.
    {
        InputWindow target(host->x(), {100, 100, 400, 300});
        const Fit f = fitIn(viewer->client(*vw));
        ASSERT_TRUE(viewer->clickAt(static_cast<int>(f.x + 300.5 * f.scale), static_cast<int>(f.y + 250.5 * f.scale)));
        ASSERT_TRUE(target.collect([&] { return !target.clicks.empty(); })) << "the click did not arrive";
        EXPECT_NEAR(target.clicks[0].first, 300, 3);
        EXPECT_NEAR(target.clicks[0].second, 250, 3);
        ASSERT_TRUE(viewer->type("Çağrı şöğüİ"));
        std::vector<KeySym> want;
        for (const char* name : {"Ccedilla", "a", "gbreve", "r", "idotless", "space", "scedilla", "odiaeresis",
                                 "gbreve", "udiaeresis", "Iabovedot"})
            want.push_back(XStringToKeysym(name));
        target.collect([&] { return target.keys.size() >= want.size(); });
        EXPECT_EQ(target.keys, want);
    }

    // The clipboard, both ways.
    ASSERT_TRUE(host->setClipboard("evden panoya: ağaç"));
    EXPECT_TRUE(viewer->waitClipboard("evden panoya: ağaç")) << "host to viewer";
    ASSERT_TRUE(viewer->setClipboard("izleyiciden: şimşek"));
    // The viewer sends its clipboard while its window is in front.
    ASSERT_TRUE(viewer->clickAt(viewer->client(*vw).x + 700, viewer->client(*vw).y + 19));
    EXPECT_TRUE(host->waitClipboard("izleyiciden: şimşek")) << "viewer to host";

    // A file each way, byte for byte.
    const std::string toHost = randomBytes(300 * 1024 + 7, 1), toViewer = randomBytes(200 * 1024 + 3, 2);
    const fs::path fromViewer = fs::path(viewer->home()) / "rapor ğ.bin";
    const fs::path fromHost = fs::path(host->home()) / "sunum.bin";
    std::ofstream(fromViewer, std::ios::binary) << toHost;
    std::ofstream(fromHost, std::ios::binary) << toViewer;

    const Rect vc = viewer->client(*vw);
    ASSERT_TRUE(viewer->clickAt(vc.x + 186 + 65, vc.y + 6 + 13));
    ASSERT_TRUE(viewer->waitOther("Dosya gönder"));
    ASSERT_TRUE(viewer->type(fromViewer.string()));
    ASSERT_TRUE(viewer->key("Return"));
    EXPECT_TRUE(waitUntil([&] { return readFile(host->received() / fromViewer.filename()) == toHost; }, 30s))
        << "viewer to host";

    ASSERT_TRUE(host->clickShare(16 + 75, 256 + 17));
    const auto dlg = host->waitOther("", 20s);
    ASSERT_TRUE(dlg) << "no file dialog on the host";
    ASSERT_TRUE(host->wm().waitActive(*dlg));
    ASSERT_TRUE(host->type(fromHost.string()));
    ASSERT_TRUE(host->key("Return"));
    EXPECT_TRUE(waitUntil([&] { return readFile(viewer->received() / fromHost.filename()) == toViewer; }, 30s))
        << "host to viewer";

    // "Bağlantıyı kes": the viewer window closes, the host waits again.
    const int waiting = host->statusCount(kWaiting);
    ASSERT_TRUE(viewer->clickAt(vc.x + 442 + 65, vc.y + 6 + 13));
    EXPECT_TRUE(viewerWindowGone());
    EXPECT_TRUE(host->waitStatus(kWaiting, waiting));
    EXPECT_TRUE(waitUntil([&] { return host->title(host->mainWindow()) == "Morvask"; }));
    EXPECT_TRUE(viewer->waitStatus(kEnded));
}

TEST_F(TwoDesktops, RelayByIdWithUnattendedPasswordThenHostQuits) {
    ASSERT_TRUE(host->start()) << host->app().output();
    ASSERT_TRUE(viewer->start()) << viewer->app().output();

    // The host sets an unattended password through its window.
    const std::string unatt = "Gizli-Şifre-42";
    ASSERT_TRUE(host->clickShare(186 + 65, 147 + 13));
    const auto dlg = host->waitOther("Sabit şifre belirle");
    ASSERT_TRUE(dlg);
    ASSERT_TRUE(host->wm().waitActive(*dlg));
    ASSERT_TRUE(host->type(unatt));
    ASSERT_TRUE(host->key("Tab"));
    ASSERT_TRUE(host->type(unatt));
    ASSERT_TRUE(host->key("Return"));
    ASSERT_TRUE(host->waitStatus("Sabit şifre güncellendi, katılımsız erişim açık."));
    // The status line comes before the dialog is gone from the screen; a
    // click on the share button while it is still mapped would land on it.
    ASSERT_TRUE(waitUntil([&] { return host->wm().windows("Sabit şifre belirle").empty(); }, 20s,
                          "the password dialog to leave the host's screen"));
    ASSERT_TRUE(host->wm().waitActive(host->mainWindow())) << "the password dialog did not give the focus back";
    ASSERT_NO_FATAL_FAILURE(startSharing());
    const std::string id = copied(78);
    ASSERT_EQ(id, groupedId());

    // By ID through the relay, without a question on the host.
    ASSERT_NO_FATAL_FAILURE(connect(id, unatt, false));
    const auto vw = waitViewerWindow(id);
    ASSERT_TRUE(vw) << "no viewer window";
    EXPECT_TRUE(host->wm().windows("Morvask").size() == 1) << "a question appeared on the host";
    EXPECT_TRUE(showsHostScreen(*vw));

    // Quitting the host ends the session on the viewer.
    const int ended = viewer->statusCount(kEnded);
    ASSERT_TRUE(host->clickContent(350, 40));
    ASSERT_TRUE(host->wm().waitActive(host->mainWindow()));
    ASSERT_TRUE(host->key("ctrl+q"));
    const auto status = host->app().waitExit(10s);
    ASSERT_TRUE(status) << "the host did not quit";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(viewerWindowGone());
    EXPECT_TRUE(viewer->waitStatus(kEnded, ended));
}

TEST_F(TwoDesktops, AddressBookEntryConnectsWithOneChoiceAndOneClick) {
    // The host accepts an unattended password; the viewer's book has an
    // entry for it with that password stored.
    const std::string unatt = "defter-şifresi-9";
    ASSERT_TRUE(host->tool({"secret-tool", "store", "--label=Morvask", "service", "Morvask.unattended", "account", "host"},
                           unatt));
    {
        std::ofstream conf(host->user().config() + "/Morvask/Morvask.conf", std::ios::app);
        conf << "unattended=true\n";
    }
    const std::string uid = "6F1C2B1E-3C55-4B0E-9E8A-2A4B5C6D7E8F";
    fs::create_directories(fs::path(viewer->user().data()) / "Morvask");
    std::ofstream(fs::path(viewer->user().data()) / "Morvask" / "addressbook.json")
        << R"([{"uid":")" << uid << R"(","name":"Ofis bilgisayarı","id":"127.0.0.1"}])";
    ASSERT_TRUE(viewer->tool({"secret-tool", "store", "--label=Morvask", "service", "Morvask.book", "account", uid},
                             unatt));

    ASSERT_TRUE(host->start()) << host->app().output();
    ASSERT_TRUE(viewer->start()) << viewer->app().output();
    ASSERT_NO_FATAL_FAILURE(startSharing());

    ASSERT_TRUE(viewer->clickConnect(278 + 19, 48 + 12));
    const auto book = viewer->waitOther("Adres defteri");
    ASSERT_TRUE(book) << "no address book";
    ASSERT_TRUE(viewer->settled(*book));
    const Rect b = viewer->client(*book);
    ASSERT_TRUE(viewer->clickAt(b.x + 100, b.y + 40, 2));  // the entry, chosen
    ASSERT_TRUE(waitUntil([&] { return viewer->wm().windows("Adres defteri").empty(); })) << "the book stays open";
    ASSERT_TRUE(viewer->clickConnect(16 + 70, 154 + 17));  // "Bağlan"
    const auto vw = waitViewerWindow("127.0.0.1");
    ASSERT_TRUE(vw) << "no viewer window";
    EXPECT_TRUE(showsHostScreen(*vw));
}

TEST_F(TwoDesktops, AWrongPasswordAndARefusalAreToldAndTheNextAttemptWorks) {
    ASSERT_TRUE(host->start()) << host->app().output();
    ASSERT_TRUE(viewer->start()) << viewer->app().output();
    ASSERT_NO_FATAL_FAILURE(startSharing());
    const std::string pw = copied(110);

    // Each failure: a message box on the viewer, closed with Return, and
    // the reason on the status line.
    auto failsWith = [&](const std::string& reason) {
        const auto box = viewer->waitOther("Morvask", 30s);
        ASSERT_TRUE(box) << "no message box for: " << reason;
        EXPECT_TRUE(viewer->waitStatus("Hata: " + reason)) << reason;
        ASSERT_TRUE(viewer->wm().waitActive(*box));
        ASSERT_TRUE(viewer->key("Return"));
        ASSERT_TRUE(waitUntil([&] { return viewer->wm().windows("Morvask").size() == 1; }));
    };
    ASSERT_NO_FATAL_FAILURE(connect("127.0.0.1", pw == "000000" ? "111111" : "000000", true));
    ASSERT_NO_FATAL_FAILURE(failsWith("Şifre yanlış veya karşı taraf bağlantıyı kapattı."));

    ASSERT_NO_FATAL_FAILURE(connect("127.0.0.1", pw, false));  // the box stays off
    const auto question = host->waitOther("Morvask", 30s);
    ASSERT_TRUE(question) << "no approval question on the host";
    ASSERT_TRUE(host->wm().waitActive(*question));
    ASSERT_TRUE(host->key("Return"));  // "Reddet" is the default
    ASSERT_NO_FATAL_FAILURE(failsWith("Karşı taraf bağlantıyı reddetti."));

    ASSERT_NO_FATAL_FAILURE(connect("127.0.0.1", pw, false));
    ASSERT_NO_FATAL_FAILURE(allow());
    EXPECT_TRUE(waitViewerWindow("127.0.0.1")) << "no viewer window after the failures";
}

}  // namespace
