#pragma once
// Pictures of the main display for the frame broadcast.
//
// One Capturer per run of the broadcast thread, used only there: prepare()
// once, then grab() once a pass. The pictures live in the Capturer's own
// memory (on X11 shared-memory segments the server writes into), two of
// them used in turn, so a grab copies nothing on our side and the picture
// of the grab before is still there to compare with. The views a grab
// returns stay valid until the next grab or the Capturer's end.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture.h"
#include "platform/jpeg.h"

namespace morvask {

struct Grab {
    BgrxView picture;
    // The picture of the previous successful grab (all zero at first).
    BgrxView previous;
    // Every pixel was captured anew. Otherwise only `changed` was, and
    // elsewhere the picture equals `previous`.
    bool whole = true;
    std::vector<PixelRect> changed;
};

class Capturer {
public:
    using Opener = std::function<std::unique_ptr<ScreenCapture>()>;

    // Captures the display named by DISPLAY, through an X11 desktop of its
    // own (its connection is never closed: for tests and benchmarks).
    Capturer();
    explicit Capturer(Opener open);

    // Connects to the display; false when it cannot be opened.
    bool prepare();

    // Refreshes the picture: all of it when `whole`, or when the server does
    // not report changes; otherwise what the server reported as changed.
    // When the display's layout has changed it reconnects once and returns a
    // whole picture of the new size. Absent before a successful prepare and
    // when no picture could be taken.
    std::optional<Grab> grab(bool whole);

    // Waits for the server's next report of a change, at most `limit`
    // (ScreenCapture::waitForChange); without a capture, the limit.
    bool waitForChange(std::chrono::milliseconds limit);
    // Whether grab(false) can refresh less than the whole picture.
    bool tracksChanges() const { return cap_ && cap_->tracksChanges(); }
    // Whether a grab failed because the display server went away; no grab
    // of this Capturer succeeds after that.
    bool lost() const { return lost_; }

private:
    GrabResult take(bool whole, Grab& out);

    Opener open_;
    std::unique_ptr<ScreenCapture> cap_;
    bool lost_ = false;
};

}  // namespace morvask
