// The X11 desktop: the process-wide connections of shared_display.h behind
// the Desktop service.
#include "platform/desktop.h"
#include "platform/display_loss.h"

namespace morvask {
namespace {

class X11Desktop final : public Desktop {
public:
    DesktopKind kind() const override { return DesktopKind::x11; }
    void prepare() override { openCaptureConnection(); }
    std::unique_ptr<ScreenCapture> openCapture() override { return openScreenCapture(); }
    std::unique_ptr<InputInjection> openInput() override { return openInputInjection(); }
    bool inputAvailable() override { return openInputInjection() != nullptr; }
    std::optional<PixelRect> mainDisplayBounds() override { return morvask::mainDisplayBounds(); }
    std::shared_ptr<Clipboard> clipboard() override { return nullptr; }
    std::uint64_t losses() override { return displayLosses(); }
    DesktopLoss lastLoss() override { return displayLosses() ? DesktopLoss::serverGone : DesktopLoss::none; }
};

}  // namespace

std::shared_ptr<Desktop> x11Desktop() { return std::make_shared<X11Desktop>(); }

}  // namespace morvask
