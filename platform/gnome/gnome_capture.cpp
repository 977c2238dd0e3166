// The main monitor's picture from the session's PipeWire stream. Frames
// come only when the screen changed, each the whole monitor: a grab that
// finds no new frame refreshes nothing, one that finds one refreshes all of
// it, and the frame broadcast's tile comparison finds what changed.
#include <algorithm>

#include "platform/gnome/gnome_parts.h"

namespace morvask::gnome {
namespace {

class GnomeCapture final : public ScreenCapture {
public:
    static constexpr auto kFirstFrameLimit = std::chrono::seconds(5);

    explicit GnomeCapture(std::shared_ptr<MutterSession> s) : s_(std::move(s)) {}

    bool setUp() {
        PipeWireStream& stream = s_->stream();
        if (!stream.waitFrame(0, kFirstFrameLimit)) return false;
        seen_ = stream.copyNewest(buf_[0], 0);
        if (!seen_ || buf_[0].width < 1 || buf_[0].height < 1) return false;
        w_ = buf_[0].width;
        h_ = buf_[0].height;
        pitch_ = buf_[0].pitch;
        buf_[1].width = w_;
        buf_[1].height = h_;
        buf_[1].pitch = pitch_;
        buf_[1].pixels.assign(buf_[0].pixels.size(), 0);
        return true;
    }

    int width() const override { return w_; }
    int height() const override { return h_; }
    std::size_t pitch() const override { return pitch_; }
    const std::uint8_t* pixels() const override { return buf_[cur_].pixels.data(); }
    const std::uint8_t* previous() const override { return buf_[1 - cur_].pixels.data(); }
    bool tracksChanges() const override { return true; }

    GrabResult grabAll() override { return take(0, nullptr); }

    GrabResult grabChanged(std::vector<PixelRect>& refreshed) override {
        refreshed.clear();
        return take(seen_, &refreshed);
    }

    bool waitForChange(std::chrono::milliseconds limit) override {
        if (s_->lost() || s_->stream().failed()) return true;
        return s_->stream().waitFrame(seen_, limit) || s_->lost();
    }

private:
    // Takes the newest frame when newer than `after` (any frame when 0).
    GrabResult take(std::uint64_t after, std::vector<PixelRect>* refreshed) {
        if (s_->lost()) return GrabResult::lost;
        // A broken stream is a lost session once its cause is known.
        if (s_->stream().failed()) return GrabResult::retry;
        Frame& next = buf_[1 - cur_];
        const std::uint64_t n = s_->stream().copyNewest(next, after);
        if (n == 0) return GrabResult::ok;  // nothing new: the picture stays
        if (next.width != w_ || next.height != h_) return GrabResult::rebuild;  // a capture of the new size
        cur_ = 1 - cur_;
        seen_ = n;
        if (refreshed) refreshed->push_back(PixelRect{0, 0, width(), height()});
        return GrabResult::ok;
    }

    std::shared_ptr<MutterSession> s_;
    Frame buf_[2];
    int w_ = 0, h_ = 0;  // of the first frame, for the life of the capture
    std::size_t pitch_ = 0;
    int cur_ = 0;
    std::uint64_t seen_ = 0;
};

}  // namespace

std::unique_ptr<ScreenCapture> openGnomeCapture(std::shared_ptr<MutterSession> session) {
    if (!session || session->lost()) return nullptr;
    auto c = std::make_unique<GnomeCapture>(std::move(session));
    if (!c->setUp()) return nullptr;
    return c;
}

}  // namespace morvask::gnome
