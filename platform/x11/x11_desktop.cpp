// The X11 desktop: its own connections to the X server (shared_display.h)
// behind the Desktop service. It opens them at their first use, hands them
// to each capture and injection it opens, and counts their losses.
#include "platform/desktop.h"
#include "platform/x11/shared_display.h"

namespace morvask {
namespace {

class X11Desktop final : public Desktop {
public:
    DesktopKind kind() const override { return DesktopKind::x11; }
    void prepare() override { x11::openCaptureConnection(*connections_); }
    std::unique_ptr<ScreenCapture> openCapture() override { return x11::openScreenCapture(connections_); }
    std::unique_ptr<InputInjection> openInput() override { return x11::openInputInjection(connections_); }
    bool inputAvailable() override { return x11::openInputInjection(connections_) != nullptr; }
    std::optional<PixelRect> mainDisplayBounds() override { return x11::mainDisplayBounds(*connections_); }
    std::shared_ptr<Clipboard> clipboard() override { return nullptr; }
    std::uint64_t losses() override { return connections_->losses(); }
    DesktopLoss lastLoss() override { return losses() ? DesktopLoss::serverGone : DesktopLoss::none; }

private:
    // Shared with the captures and injections opened from here, which may
    // outlive the desktop.
    const std::shared_ptr<x11::Connections> connections_ = std::make_shared<x11::Connections>();
};

}  // namespace

std::shared_ptr<Desktop> x11Desktop() { return std::make_shared<X11Desktop>(); }

}  // namespace morvask
