/*
 * Keeps a screen capture usable from pass to pass and hides a change of display layout from its
 * caller. prepare() opens the capture, and grab() refreshes it through take(), replacing it once
 * when it asks for a rebuild. A lost display is final: the capture is released and later grabs
 * return nothing.
 */
#include "host/capturer.h"

#include <thread>

#include "platform/desktop.h"

namespace morvask {

Capturer::Capturer() : Capturer([desktop = x11Desktop()] { return desktop->openCapture(); }) {}

Capturer::Capturer(Opener open) : open_(std::move(open)) {}

bool Capturer::prepare() {
    cap_ = open_();
    return cap_ != nullptr;
}

std::optional<Grab> Capturer::grab(bool whole) {
    if (!cap_ || lost_) return std::nullopt;
    Grab g;
    GrabResult r = take(whole, g);
    if (r == GrabResult::rebuild) {
        // The main display moved or changed size: a capture of the new one.
        cap_.reset();
        if (!prepare()) return std::nullopt;
        // A new capture has no earlier picture to add changes to, so a whole one is forced. A
        // second rebuild in a row yields no picture.
        r = take(true, g);
    }
    if (r == GrabResult::lost) {
        lost_ = true;
        cap_.reset();  // lets go of the dead connection at once
    }
    if (r != GrabResult::ok) return std::nullopt;
    return g;
}

GrabResult Capturer::take(bool whole, Grab& out) {
    out.changed.clear();
    GrabResult r;
    if (whole || !cap_->tracksChanges()) {
        r = cap_->grabAll();
        out.whole = true;
    } else {
        r = cap_->grabChanged(out.changed);
        out.whole = out.changed.size() == 1 && out.changed[0] == PixelRect{0, 0, cap_->width(), cap_->height()};
    }
    out.picture = BgrxView{cap_->pixels(), cap_->width(), cap_->height(), cap_->pitch()};
    out.previous = BgrxView{cap_->previous(), cap_->width(), cap_->height(), cap_->pitch()};
    return r;
}

bool Capturer::waitForChange(std::chrono::milliseconds limit) {
    if (!cap_ || lost_) {
        // Sleeping for the limit keeps a caller's loop from spinning when there is no capture.
        std::this_thread::sleep_for(limit);
        return false;
    }
    return cap_->waitForChange(limit);
}

}  // namespace morvask
