/*
 * Fits the remote picture into the view, maps view points back through that same rectangle, and
 * separately turns wheel deltas into message values.
 */
#include "viewer/screen_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvask {

ViewRect fitRect(double viewW, double viewH, int remoteW, int remoteH) {
    if (remoteW <= 0 || remoteH <= 0) return {};
    // The tighter side decides: a 2000 × 1000 screen in a 1000 × 1000 view gets 0.5, so it is
    // drawn 1000 × 500 with bars 250 high.
    const double scale = std::min(viewW / remoteW, viewH / remoteH);
    const double w = remoteW * scale, h = remoteH * scale;
    return {(viewW - w) * 0.5, (viewH - h) * 0.5, w, h};
}

std::optional<std::pair<std::int32_t, std::int32_t>> remotePoint(double px, double py, double viewW, double viewH,
                                                                 int remoteW, int remoteH) {
    const ViewRect r = fitRect(viewW, viewH, remoteW, remoteH);
    // Also true for a view without area, and it keeps the divisions below from dividing by zero.
    if (r.w <= 0 || r.h <= 0) return std::nullopt;
    double X = remoteW * (px - r.x) / r.w;
    double Y = remoteH * (py - r.y) / r.h;
    // NaN from a broken event ends at 0 as well.
    X = std::max(std::min(X, double(remoteW - 1)), 0.0);
    Y = std::max(std::min(Y, double(remoteH - 1)), 0.0);
    // NaN passes through the clamp, as comparisons with it are false, and casting it to an integer
    // is undefined.
    if (std::isnan(X)) X = 0;
    if (std::isnan(Y)) Y = 0;
    return std::make_pair(static_cast<std::int32_t>(X), static_cast<std::int32_t>(Y));
}

std::optional<std::int32_t> wheelValue(double dy, bool precise) {
    if (dy == 0 || std::isnan(dy)) return std::nullopt;
    const double v = std::trunc(dy * (precise ? 6.0 : 120.0));
    constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    // A precise delta of 0.1 gives 0.6, which truncates to 0 and is sent as 1.
    if (v == 0) return dy > 0 ? 1 : -1;
    return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

}  // namespace morvask
