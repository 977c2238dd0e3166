#pragma once
// Where the remote picture sits in the screen view and which remote pixel a
// point of the view stands for. Pure functions, any thread.
//
// View coordinates have their origin at the top-left corner, like the
// remote screen's rows; a point is a position, not a pixel (a pixel's
// centre is at +0.5).
#include <cstdint>
#include <optional>
#include <utility>

namespace morvask {

struct ViewRect {
    double x = 0, y = 0, w = 0, h = 0;
};

// The picture scaled to fit the view with its proportions kept (enlarged
// when the remote screen is smaller), centred with bars at the sides or at
// top and bottom. The zero rectangle while the remote size is unknown.
ViewRect fitRect(double viewW, double viewH, int remoteW, int remoteH);

// The remote pixel under a point of the view, clamped onto the remote
// screen (points over the bars go to the nearest edge pixel); absent while
// there is no picture.
std::optional<std::pair<std::int32_t, std::int32_t>> remotePoint(double px, double py, double viewW, double viewH,
                                                                 int remoteW, int remoteH);

// The mouse message's wheel value for a vertical delta: 120 a notch (dy in
// notches), 6 a unit for precise deltas (dy in pixels). A non-zero delta
// never gives 0 (±1 instead); values beyond the i32 range are limited;
// absent for 0 and for a delta that is not a number.
std::optional<std::int32_t> wheelValue(double dy, bool precise);

}  // namespace morvask
