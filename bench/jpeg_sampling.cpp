// Which chroma subsampling gives the best picture per byte on screen
// content, at each quality. A desktop-like scene (text in several colours on
// light and dark windows, buttons, a photograph) is drawn on a private Xvfb
// and captured; each quality is encoded with 4:4:4, 4:2:2 and 4:2:0 and
// decoded again. A subsampling wins at a quality when its picture (PSNR over
// R, G and B) beats what the other subsamplings reach with the same number of
// bytes, read off their own curves. The last column is the choice jpegData
// makes (chromaFor).
//
// Usage: morvask_bench_jpeg_sampling
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host/capturer.h"
#include "platform/jpeg.h"
#include "tests/support/xvfb.h"
#include "workload.h"

using namespace morvask;

namespace {

struct Point {
    double bytes, psnr;
};

const char* name(ChromaSampling s) {
    switch (s) {
        case ChromaSampling::s444: return "4:4:4";
        case ChromaSampling::s422: return "4:2:2";
        case ChromaSampling::s420: return "4:2:0";
    }
    return "?";
}

double psnr(const BgrxView& a, const std::vector<std::uint8_t>& b) {
    double se = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = double(a.pixels[y * a.pitch + x * 4 + c]) - b[(std::size_t(y) * a.width + x) * 4 + c];
                se += d * d;
            }
    const double mse = se / (double(a.width) * a.height * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// PSNR of a curve (sorted by bytes) at a byte count, linear in between; the
// ends are held.
double at(const std::vector<Point>& curve, double bytes) {
    if (bytes <= curve.front().bytes) return curve.front().psnr;
    for (std::size_t i = 1; i < curve.size(); ++i)
        if (bytes <= curve[i].bytes) {
            const double f = (bytes - curve[i - 1].bytes) / (curve[i].bytes - curve[i - 1].bytes);
            return curve[i - 1].psnr + f * (curve[i].psnr - curve[i - 1].psnr);
        }
    return curve.back().psnr;
}

}  // namespace

int main() {
    test::Xvfb server("1920x1080");
    test::ScopedDisplay use(server.display());
    bench::drawDesktop();
    Capturer cap;
    if (!cap.prepare()) return 1;
    auto g = cap.grab(true);
    if (!g) return 1;
    const BgrxView pic = g->picture;
    std::vector<std::uint8_t> out(std::size_t(pic.width) * pic.height * 4);

    const ChromaSampling all[] = {ChromaSampling::s444, ChromaSampling::s422, ChromaSampling::s420};
    std::vector<int> qualities;
    for (int q = 5; q <= 100; q += 5) qualities.push_back(q);
    std::vector<std::vector<Point>> pts(3);  // per sampling, per quality
    for (int s = 0; s < 3; ++s)
        for (int q : qualities) {
            auto j = jpegData(pic, q, all[s]);
            if (!j || !jpegDecode(j->data(), j->size(), out.data(), pic.width, pic.height, std::size_t(pic.width) * 4))
                return 1;
            pts[s].push_back({double(j->size()), psnr(pic, out)});
        }

    std::printf("Chroma subsampling on a 1920x1080 desktop scene: KiB and PSNR (dB) per quality;\n"
                "'best' beats the other two at its own byte count.\n\n");
    std::printf("%5s | %8s %6s | %8s %6s | %8s %6s | %6s | %6s\n", "q", "4:4:4", "dB", "4:2:2", "dB", "4:2:0", "dB",
                "best", "chosen");
    int agree = 0, rows = 0;
    for (std::size_t i = 0; i < qualities.size(); ++i) {
        const int q = qualities[i];
        if (q < 10 || q > 95) continue;  // viewers are kept between 10 and 95
        int best = 0;
        double bestGain = -1e9;
        for (int s = 0; s < 3; ++s) {
            double others = -1e9;
            for (int t = 0; t < 3; ++t)
                if (t != s) others = std::max(others, at(pts[t], pts[s][i].bytes));
            const double gain = pts[s][i].psnr - others;
            if (gain > bestGain) {
                bestGain = gain;
                best = s;
            }
        }
        const ChromaSampling chosen = chromaFor(q);
        ++rows;
        agree += all[best] == chosen;
        std::printf("%5d | %8.1f %6.2f | %8.1f %6.2f | %8.1f %6.2f | %6s | %6s\n", q, pts[0][i].bytes / 1024,
                    pts[0][i].psnr, pts[1][i].bytes / 1024, pts[1][i].psnr, pts[2][i].bytes / 1024, pts[2][i].psnr,
                    name(all[best]), name(chosen));
    }
    std::printf("\nchromaFor agrees with the measured best at %d of %d qualities.\n", agree, rows);
    return 0;
}
