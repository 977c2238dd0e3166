// Screen capture on X11: MIT-SHM into a segment that is the picture itself,
// XDamage to learn what changed, plain XGetImage where shared memory cannot
// be attached (a remote X server, or no MIT-SHM).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/capture.h"
#include "platform/x11/x11_display.h"

namespace morvask {
namespace {

using x11::DisplayPtr;
using x11::ErrorTrap;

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
        if (attached_) {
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

class X11Capture final : public ScreenCapture {
public:
    static std::unique_ptr<X11Capture> open() {
        DisplayPtr d = x11::openDisplay();
        if (!d) return nullptr;
        auto area = x11::mainDisplayRect(d.get());
        if (!area) return nullptr;
        std::unique_ptr<X11Capture> c(new X11Capture(std::move(d), *area));
        if (!c->setUp()) return nullptr;
        return c;
    }

    ~X11Capture() override {
        if (damage_) {
            ErrorTrap trap(d_.get());
            XDamageDestroy(d_.get(), damage_);
            XFixesDestroyRegion(d_.get(), region_);
        }
        // The image header and segment go before the display closes.
        shmImage_.reset();
        shm_.reset();
    }

    int width() const override { return area_.w; }
    int height() const override { return area_.h; }
    const std::uint8_t* pixels() const override { return pixels_; }
    std::size_t pitch() const override { return pitch_; }
    bool tracksChanges() const override { return damage_ != 0; }

    GrabResult grabAll() override {
        if (damage_) XDamageSubtract(d_.get(), damage_, None, None);
        if (layoutChanged()) return GrabResult::rebuild;
        return grabBands({{0, area_.h}});
    }

    GrabResult grabChanged(std::vector<PixelRect>& changed) override {
        changed.clear();
        if (!damage_) {
            changed.push_back({0, 0, area_.w, area_.h});
            return grabAll();
        }
        // Take the damage and clear it in one request: whatever is drawn
        // after this point is damage of the next grab, even if this grab
        // already sees part of it.
        XDamageSubtract(d_.get(), damage_, None, region_);
        int n = 0;
        x11::XPtr<XRectangle> rects(XFixesFetchRegion(d_.get(), region_, &n));
        if (layoutChanged()) return GrabResult::rebuild;
        for (int i = 0; rects && i < n; ++i) {
            const XRectangle& r = rects.get()[i];
            const int x0 = std::max(r.x - area_.x, 0), y0 = std::max(r.y - area_.y, 0);
            const int x1 = std::min(r.x + r.width - area_.x, area_.w);
            const int y1 = std::min(r.y + r.height - area_.y, area_.h);
            if (x1 > x0 && y1 > y0) changed.push_back({x0, y0, x1 - x0, y1 - y0});
        }
        if (changed.empty()) return GrabResult::ok;
        return grabBands(bandsOf(changed));
    }

private:
    X11Capture(DisplayPtr d, PixelRect area) : d_(std::move(d)), area_(area) {}

    bool setUp() {
        Display* d = d_.get();
        root_ = DefaultRootWindow(d);
        pitch_ = static_cast<std::size_t>(area_.w) * 4;
        if (XShmQueryExtension(d) && setUpShm()) {
            pixels_ = shm_->data();
        } else {
            shmImage_.reset();
            shm_.reset();
            plain_.assign(pitch_ * area_.h, 0);
            pixels_ = plain_.data();
        }
        int evBase = 0, errBase = 0, fixEv = 0, fixErr = 0;
        if (XRRQueryExtension(d, &evBase, &errBase)) {
            rrEvent_ = evBase;
            XRRSelectInput(d, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        }
        if (XDamageQueryExtension(d, &evBase, &errBase) && XFixesQueryExtension(d, &fixEv, &fixErr)) {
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
        if (grabAll() == GrabResult::ok) return true;
        if (!shm_) return false;
        shmImage_.reset();
        shm_.reset();
        plain_.assign(pitch_ * area_.h, 0);
        pixels_ = plain_.data();
        return grabAll() == GrabResult::ok;
    }

    bool setUpShm() {
        Display* d = d_.get();
        const int scr = DefaultScreen(d);
        shm_ = std::make_unique<ShmSegment>(d, pitch_ * area_.h);
        if (!shm_->attached()) return false;
        shmImage_.reset(XShmCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap,
                                        reinterpret_cast<char*>(shm_->data()), shm_->info(), area_.w, area_.h));
        return shmImage_ && isBgrx(shmImage_.get()) &&
               static_cast<std::size_t>(shmImage_->bytes_per_line) == pitch_;
    }

    // Reads the queued events (damage notices only wake us; the region is
    // what counts) and tells whether the main display moved or was resized.
    // Our area is fixed for the life of the capture, so a new layout needs a
    // new capture.
    bool layoutChanged() {
        XEvent ev;
        bool maybe = false;
        while (XPending(d_.get())) {
            XNextEvent(d_.get(), &ev);
            if (rrEvent_ && (ev.type == rrEvent_ + RRScreenChangeNotify || ev.type == rrEvent_ + RRNotify))
                maybe = true;
        }
        if (!maybe) return false;
        auto now = x11::mainDisplayRect(d_.get());
        return !now || *now != area_;
    }

    GrabResult grabBands(const std::vector<Band>& bands) {
        bool ok = true;
        {
            ErrorTrap trap(d_.get());
            for (const auto& b : bands) {
                if (!(shm_ ? grabShm(b) : grabPlain(b))) {
                    ok = false;
                    break;
                }
            }
            if (trap.failedAfterSync()) ok = false;
        }
        if (ok) return GrabResult::ok;
        auto now = x11::mainDisplayRect(d_.get());
        return now && *now == area_ ? GrabResult::retry : GrabResult::rebuild;
    }

    // Whole rows land in place: a band of full width has the picture's pitch.
    bool grabShm(Band b) {
        XImage* img = shmImage_.get();
        img->height = b.y1 - b.y0;
        img->data = reinterpret_cast<char*>(shm_->data() + pitch_ * b.y0);
        const bool ok = XShmGetImage(d_.get(), root_, img, area_.x, area_.y + b.y0, AllPlanes);
        img->height = area_.h;
        img->data = reinterpret_cast<char*>(shm_->data());
        return ok;
    }

    bool grabPlain(Band b) {
        OwnedImage img(XGetImage(d_.get(), root_, area_.x, area_.y + b.y0, area_.w, b.y1 - b.y0, AllPlanes, ZPixmap));
        if (!img || !isBgrx(img.get())) return false;
        const std::size_t row = pitch_;
        for (int r = 0; r < b.y1 - b.y0; ++r)
            std::memcpy(plain_.data() + (b.y0 + r) * row, img->data + static_cast<std::size_t>(r) * img->bytes_per_line,
                        row);
        return true;
    }

    DisplayPtr d_;
    const PixelRect area_;
    Window root_ = 0;
    std::size_t pitch_ = 0;
    std::unique_ptr<ShmSegment> shm_;
    ImageHeader shmImage_;
    std::vector<std::uint8_t> plain_;
    std::uint8_t* pixels_ = nullptr;
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    int rrEvent_ = 0;
};

}  // namespace

std::unique_ptr<ScreenCapture> openScreenCapture() { return X11Capture::open(); }

}  // namespace morvask
