// Where the picture sits in the view, which remote pixel a point stands
// for, and the wheel's values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "viewer/screen_geometry.h"

using namespace morvask;

namespace {

// The picture is scaled by the smaller of the two view-to-remote ratios and the space left over is
// halved. For 1920 × 1080 in 1100 × 662 the ratios are 0.5729 and 0.6130, so the height is 1080 ×
// 0.5729 = 618.75 and the top bar (662 - 618.75) / 2 = 21.625. A remote size that is zero or
// negative must give an empty rectangle.
TEST(ScreenGeometry, FitKeepsProportionsAndCentres) {
    struct Case {
        const char* what;
        double viewW, viewH;
        int remoteW, remoteH;
        ViewRect want;
    } cases[] = {
        {"wide picture: bars above and below", 1100, 662, 1920, 1080, {0, 21.625, 1100, 618.75}},
        {"small picture is enlarged, bars at the sides", 1100, 662, 800, 600, {108.6667, 0, 882.6667, 662}},
        {"same proportions: no bars", 1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {"no remote size yet", 1100, 662, 0, 0, {0, 0, 0, 0}},
        {"negative remote size", 1100, 662, -5, 10, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const ViewRect r = fitRect(c.viewW, c.viewH, c.remoteW, c.remoteH);
        EXPECT_NEAR(r.x, c.want.x, 1e-3) << c.what;
        EXPECT_NEAR(r.y, c.want.y, 1e-3) << c.what;
        EXPECT_NEAR(r.w, c.want.w, 1e-3) << c.what;
        EXPECT_NEAR(r.h, c.want.h, 1e-3) << c.what;
    }
}

// A point in a bar or outside the view goes to the nearest remote pixel, and the last valid one is
// size - 1: x = 1100 works out at 1920 and is held at 1919.
TEST(ScreenGeometry, RemotePointsClampOntoTheScreen) {
    using P = std::pair<std::int32_t, std::int32_t>;
    struct Case {
        const char* what;
        double px, py;
        P want;
    } cases[] = {
        {"top-left corner of the view (in the bar)", 0, 0, {0, 0}},
        {"top-right corner of the view", 1100, 0, {1919, 0}},
        {"bottom-right corner", 1100, 662, {1919, 1079}},
        {"top-left of the picture", 0, 21.625, {0, 0}},
        {"middle", 550, 331, {960, 540}},
        {"left edge in the middle row", 0, 331, {0, 540}},
        {"below the view", 550, 5000, {960, 1079}},
        {"left of the view", -300, 331, {0, 540}},
    };
    for (const auto& c : cases) EXPECT_EQ(remotePoint(c.px, c.py, 1100, 662, 1920, 1080), c.want) << c.what;
    // Without a remote size there is no pixel to name, so the result is empty, which differs from
    // (0, 0).
    EXPECT_FALSE(remotePoint(10, 10, 1100, 662, 0, 0)) << "no picture yet";
    EXPECT_EQ(remotePoint(std::nan(""), std::nan(""), 1100, 662, 1920, 1080), P(0, 0));
}

// A notch counts 120 and a precise pixel 6. A movement too small to count still sends one unit in
// its direction, while zero and NaN send nothing.
TEST(ScreenGeometry, WheelValues) {
    // 1e12 notches would be 1.2e14, far beyond 32 bits, so values like this and infinity must stop
    // at the limits of the type.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        const char* what;
        double dy;
        bool precise;
        std::optional<std::int32_t> want;
    } cases[] = {
        {"one notch up", 1, false, 120},
        {"two notches down", -2, false, -240},
        {"half a notch", 0.5, false, 60},
        {"precise 0.1 rounds to 0, sent as +1", 0.1, true, 1},
        {"precise -0.1 is sent as -1", -0.1, true, -1},
        {"precise 10 pixels", 10, true, 60},
        {"nothing", 0, false, std::nullopt},
        {"not a number", std::nan(""), true, std::nullopt},
        {"too large is limited", 1e12, false, kMax},
        {"too small is limited", -1e12, true, kMin},
        {"infinite", kInf, false, kMax},
    };
    for (const auto& c : cases) EXPECT_EQ(wheelValue(c.dy, c.precise), c.want) << c.what;
}

}  // namespace
