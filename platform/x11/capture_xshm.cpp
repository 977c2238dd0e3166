// Screen capture on X11: MIT-SHM into a segment that is the picture itself,
// XDamage to learn what changed, plain XGetImage where shared memory cannot
// be attached (a remote X server, or no MIT-SHM).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/capture.h"
#include "platform/x11/shared_display.h"
#include "platform/x11/x11_display.h"

namespace morvask {
namespace {

using x11::ErrorTrap;
using x11::SharedDisplay;

// An XImage header over memory that the image does not own.
struct ImageHeaderFree {
    void operator()(XImage* img) const {
        img->data = nullptr;  // XDestroyImage would free it
        XDestroyImage(img);
    }
};
using ImageHeader = std::unique_ptr<XImage, ImageHeaderFree>;

// An XImage that owns its data (XGetImage's result).
struct ImageFree {
    void operator()(XImage* img) const { XDestroyImage(img); }
};
using OwnedImage = std::unique_ptr<XImage, ImageFree>;

bool isBgrx(const XImage* img) {
    return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
           img->green_mask == 0xff00 && img->blue_mask == 0xff;
}

// A System V shared memory segment attached here and to the X server. It is
// private to this user (0600) and marked for removal as soon as both sides
// have attached, so it disappears with the last detach even if we crash.
class ShmSegment {
public:
    ShmSegment(Display* d, std::size_t size) : d_(d) {
        info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (info_.shmid < 0) return;
        void* addr = shmat(info_.shmid, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(info_.shmid, IPC_RMID, nullptr);
            return;
        }
        info_.shmaddr = static_cast<char*>(addr);
        info_.readOnly = False;  // the server writes the pictures into it
        {
            ErrorTrap trap(d_);
            attached_ = XShmAttach(d_, &info_) && !trap.failedAfterSync();
        }
        shmctl(info_.shmid, IPC_RMID, nullptr);
    }
    ~ShmSegment() {
        if (attached_ && !x11::displayLost(d_)) {
            ErrorTrap trap(d_);
            XShmDetach(d_, &info_);
        }
        if (info_.shmaddr) shmdt(info_.shmaddr);
    }
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    bool attached() const { return attached_; }
    XShmSegmentInfo* info() { return &info_; }
    std::uint8_t* data() const { return reinterpret_cast<std::uint8_t*>(info_.shmaddr); }

private:
    Display* d_;
    XShmSegmentInfo info_{};
    bool attached_ = false;
};

// Rows [y0, y1) of the picture.
struct Band {
    int y0, y1;
};

std::vector<Band> bandsOf(const std::vector<PixelRect>& rects) {
    std::vector<Band> b;
    for (const auto& r : rects) b.push_back({r.y, r.y + r.h});
    std::sort(b.begin(), b.end(), [](const Band& a, const Band& c) { return a.y0 < c.y0; });
    std::vector<Band> merged;
    for (const auto& x : b) {
        if (!merged.empty() && x.y0 <= merged.back().y1) merged.back().y1 = std::max(merged.back().y1, x.y1);
        else merged.push_back(x);
    }
    return merged;
}

// One of the two pictures: a shared-memory segment with its image header,
// or plain memory where shared memory cannot be used.
struct Buffer {
    std::unique_ptr<ShmSegment> shm;
    ImageHeader image;
    std::vector<std::uint8_t> plain;
    std::uint8_t* pixels = nullptr;
    // What changed on the screen since this buffer was last refreshed,
    // apart from the damage not yet taken from the server.
    bool staleWhole = true;
    std::vector<PixelRect> stale;

    void markStale(const std::vector<PixelRect>& rects) {
        if (staleWhole) return;
        stale.insert(stale.end(), rects.begin(), rects.end());
        if (stale.size() > 256) staleWhole = true;  // a long list costs more than a whole grab
    }
    void markStaleWhole() {
        staleWhole = true;
        stale.clear();
    }
};

class X11Capture final : public ScreenCapture {
public:
    // A capture still held by a broadcast run that is ending waits at most
    // for that run's last send (a stalled viewer is given up after 15 s).
    static constexpr std::chrono::seconds kWaitForPrevious{20};

    static std::unique_ptr<X11Capture> open(std::shared_ptr<x11::Connections> connections) {
        auto lease = connections->capture().lease(kWaitForPrevious);
        if (!lease) return nullptr;
        Display* d = lease.get();
        auto area = x11::mainDisplayRect(d);
        if (!area || lease.lost()) return nullptr;
        std::unique_ptr<X11Capture> c(new X11Capture(std::move(connections), std::move(lease), d, *area));
        if (!c->setUp()) return nullptr;
        return c;
    }

    ~X11Capture() override {
        if (damage_ && !lease_.lost()) {
            ErrorTrap trap(d_);
            XDamageDestroy(d_, damage_);
            XFixesDestroyRegion(d_, region_);
        }
        // Image headers and segments go before the display closes.
        for (auto& b : buf_) {
            b.image.reset();
            b.shm.reset();
        }
    }

    int width() const override { return area_.w; }
    int height() const override { return area_.h; }
    std::size_t pitch() const override { return pitch_; }
    const std::uint8_t* pixels() const override { return buf_[cur_].pixels; }
    const std::uint8_t* previous() const override { return buf_[1 - cur_].pixels; }
    bool tracksChanges() const override { return damage_ != 0; }

    GrabResult grabAll() override {
        std::vector<PixelRect> refreshed;
        return grabOrLost(true, refreshed);
    }

    GrabResult grabChanged(std::vector<PixelRect>& refreshed) override { return grabOrLost(!damage_, refreshed); }

    // The damage object reports only when its region turns non-empty, and
    // every grab empties it: the first notice after a grab is the first
    // change since. Layout notices read here are kept for the next grab.
    bool waitForChange(std::chrono::milliseconds limit) override {
        if (!damage_) return ScreenCapture::waitForChange(limit);
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (lease_.lost()) return true;
            bool damaged = false;
            while (!lease_.lost() && XPending(d_)) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.type == damageEvent_ + XDamageNotify) damaged = true;
                else if (rrEvent_ && (ev.type == rrEvent_ + RRScreenChangeNotify || ev.type == rrEvent_ + RRNotify))
                    layoutNotice_ = true;
            }
            if (damaged || layoutNotice_) return true;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

private:
    X11Capture(std::shared_ptr<x11::Connections> connections, SharedDisplay::Lease lease, Display* d, PixelRect area)
        : connections_(std::move(connections)), lease_(std::move(lease)), d_(d), area_(area) {}

    // A dead connection fails every request on it; what the grab made of
    // that does not matter any more.
    GrabResult grabOrLost(bool whole, std::vector<PixelRect>& refreshed) {
        if (lease_.lost()) return GrabResult::lost;
        const GrabResult r = grab(whole, refreshed);
        if (!lease_.lost()) return r;
        refreshed.clear();
        for (auto& b : buf_) b.markStaleWhole();
        return GrabResult::lost;
    }

    bool setUp() {
        Display* d = d_;
        root_ = DefaultRootWindow(d);
        pitch_ = static_cast<std::size_t>(area_.w) * 4;
        const bool shm = XShmQueryExtension(d) && setUpShm(buf_[0]) && setUpShm(buf_[1]);
        if (!shm) usePlainMemory();
        int evBase = 0, errBase = 0, fixEv = 0, fixErr = 0;
        if (XRRQueryExtension(d, &evBase, &errBase)) {
            rrEvent_ = evBase;
            XRRSelectInput(d, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        }
        if (XDamageQueryExtension(d, &evBase, &errBase) && XFixesQueryExtension(d, &fixEv, &fixErr)) {
            damageEvent_ = evBase;
            int major = 0, minor = 0;
            XFixesQueryVersion(d, &major, &minor);
            if (major >= 2) {
                ErrorTrap trap(d);
                damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
                region_ = XFixesCreateRegion(d, nullptr, 0);
                if (trap.failedAfterSync()) damage_ = 0;
            }
        }
        // One grab proves the picture format; the shared-memory path falls
        // back to plain requests when the server will not fill the segment.
        const GrabResult first = grabAll();
        if (first == GrabResult::ok) return true;
        if (!shm || first == GrabResult::lost) return false;
        usePlainMemory();
        return grabAll() == GrabResult::ok;
    }

    bool setUpShm(Buffer& b) {
        Display* d = d_;
        const int scr = DefaultScreen(d);
        b.shm = std::make_unique<ShmSegment>(d, pitch_ * area_.h);
        if (!b.shm->attached()) return false;
        b.image.reset(XShmCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap,
                                      reinterpret_cast<char*>(b.shm->data()), b.shm->info(), area_.w, area_.h));
        if (!b.image || !isBgrx(b.image.get()) || static_cast<std::size_t>(b.image->bytes_per_line) != pitch_)
            return false;
        b.pixels = b.shm->data();
        return true;
    }

    void usePlainMemory() {
        for (auto& b : buf_) {
            b.image.reset();
            b.shm.reset();
            b.plain.assign(pitch_ * area_.h, 0);
            b.pixels = b.plain.data();
            b.markStaleWhole();
        }
    }

    // Takes the damage the server collected since the last grab and clears
    // it in one request: whatever is drawn after this point is damage of the
    // next grab, even if this grab already sees part of it.
    std::vector<PixelRect> takeDamage() {
        std::vector<PixelRect> out;
        XDamageSubtract(d_, damage_, None, region_);
        int n = 0;
        x11::XPtr<XRectangle> rects(XFixesFetchRegion(d_, region_, &n));
        for (int i = 0; rects && i < n; ++i) {
            const XRectangle& r = rects.get()[i];
            const int x0 = std::max(r.x - area_.x, 0), y0 = std::max(r.y - area_.y, 0);
            const int x1 = std::min(r.x + r.width - area_.x, area_.w);
            const int y1 = std::min(r.y + r.height - area_.y, area_.h);
            if (x1 > x0 && y1 > y0) out.push_back({x0, y0, x1 - x0, y1 - y0});
        }
        return out;
    }

    // Grabs into the buffer that does not hold the last picture: what the
    // screen changed since that buffer was refreshed (its own stale parts
    // and the new damage), or everything.
    GrabResult grab(bool whole, std::vector<PixelRect>& refreshed) {
        refreshed.clear();
        std::vector<PixelRect> damage;
        if (damage_) {
            if (whole) XDamageSubtract(d_, damage_, None, None);
            else damage = takeDamage();
        }
        if (layoutChanged()) return GrabResult::rebuild;
        Buffer& target = buf_[1 - cur_];
        Buffer& last = buf_[cur_];
        const bool asked = whole;
        whole = whole || target.staleWhole;
        if (whole) {
            refreshed.push_back({0, 0, area_.w, area_.h});
        } else {
            refreshed = target.stale;
            refreshed.insert(refreshed.end(), damage.begin(), damage.end());
        }
        const GrabResult r = refreshed.empty() ? GrabResult::ok : grabBands(target, bandsOf(refreshed));
        // The last picture lacks the new damage; after a whole grab that
        // was asked for, all of the screen, as that grab may have found
        // changes the server did not report.
        if (asked) last.markStaleWhole();
        else last.markStale(damage);
        if (r != GrabResult::ok) {
            target.markStaleWhole();  // partly written
            refreshed.clear();
            return r;
        }
        target.staleWhole = false;
        target.stale.clear();
        cur_ = 1 - cur_;
        return r;
    }

    // Reads the queued events (damage notices only wake us; the region is
    // what counts) and tells whether the main display moved or was resized.
    // Our area is fixed for the life of the capture, so a new layout needs a
    // new capture.
    bool layoutChanged() {
        XEvent ev;
        bool maybe = layoutNotice_;
        layoutNotice_ = false;
        while (!lease_.lost() && XPending(d_)) {
            XNextEvent(d_, &ev);
            if (rrEvent_ && (ev.type == rrEvent_ + RRScreenChangeNotify || ev.type == rrEvent_ + RRNotify))
                maybe = true;
        }
        if (!maybe) return false;
        auto now = x11::mainDisplayRect(d_);
        return !now || *now != area_;
    }

    GrabResult grabBands(Buffer& b, const std::vector<Band>& bands) {
        bool ok = true;
        {
            ErrorTrap trap(d_);
            for (const auto& band : bands) {
                if (!(b.shm ? grabShm(b, band) : grabPlain(b, band))) {
                    ok = false;
                    break;
                }
            }
            if (trap.failedAfterSync()) ok = false;
        }
        if (ok) return GrabResult::ok;
        auto now = x11::mainDisplayRect(d_);
        return now && *now == area_ ? GrabResult::retry : GrabResult::rebuild;
    }

    // Whole rows land in place: a band of full width has the picture's pitch.
    bool grabShm(Buffer& b, Band band) {
        XImage* img = b.image.get();
        img->height = band.y1 - band.y0;
        img->data = reinterpret_cast<char*>(b.shm->data() + pitch_ * band.y0);
        const bool ok = XShmGetImage(d_, root_, img, area_.x, area_.y + band.y0, AllPlanes);
        img->height = area_.h;
        img->data = reinterpret_cast<char*>(b.shm->data());
        return ok;
    }

    bool grabPlain(Buffer& b, Band band) {
        OwnedImage img(
            XGetImage(d_, root_, area_.x, area_.y + band.y0, area_.w, band.y1 - band.y0, AllPlanes, ZPixmap));
        if (!img || !isBgrx(img.get())) return false;
        for (int r = 0; r < band.y1 - band.y0; ++r)
            std::memcpy(b.plain.data() + (band.y0 + r) * pitch_,
                        img->data + static_cast<std::size_t>(r) * img->bytes_per_line, pitch_);
        return true;
    }

    // The desktop's connections, kept while the lease on one of them is.
    const std::shared_ptr<x11::Connections> connections_;
    // The capture connection, held for the life of this capture; members
    // below that talk to the server are gone before it is released.
    SharedDisplay::Lease lease_;
    Display* d_;
    const PixelRect area_;
    Window root_ = 0;
    std::size_t pitch_ = 0;
    Buffer buf_[2];
    int cur_ = 0;  // buf_[cur_] holds the last picture
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    int rrEvent_ = 0;
    int damageEvent_ = 0;
    bool layoutNotice_ = false;  // a layout notice read while waiting for damage
};

}  // namespace

namespace x11 {

std::unique_ptr<ScreenCapture> openScreenCapture(std::shared_ptr<Connections> connections) {
    return X11Capture::open(std::move(connections));
}

void openCaptureConnection(Connections& connections) { connections.capture().lease(std::chrono::milliseconds(0)); }

}  // namespace x11

}  // namespace morvask
