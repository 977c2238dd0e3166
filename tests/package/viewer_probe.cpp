// viewer_probe: one viewer for the checks of the installed packages
// (scripts/package.sh runs it inside the test system). It connects to a host
// on loopback, directly or through a relay, logs in with the password read
// from the first line of standard input, and waits for the first picture of
// the screen. Built from the program's own channel classes, as the tests'
// viewers are (tests/support/test_viewer.h).
//
//   viewer_probe direct PORT    < password
//   viewer_probe relay PORT ID  < password
//
// On success it prints one line, "admitted (<handshake>), screen WxH, centre
// #rrggbb", the centre pixel being that of the first frame that covers the
// middle of the screen, and exits 0. Otherwise it says what happened and
// exits 1; a usage error exits 2. Every wait is bounded (30 s for the
// handshake, 20 s for the picture).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/messages.h"
#include "core/msg.h"
#include "platform/jpeg.h"
#include "tests/support/test_viewer.h"

using namespace morvask;
using morvask::test::TestViewer;

namespace {

int usage() {
    std::cerr << "usage: viewer_probe direct PORT < password\n"
                 "       viewer_probe relay PORT ID < password\n";
    return 2;
}

std::optional<int> portArg(const std::string& s) {
    try {
        std::size_t used = 0;
        const int p = std::stoi(s, &used);
        if (used == s.size() && p > 0 && p < 65536) return p;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

const char* versionName(SecureChannel::Version v) {
    switch (v) {
        case SecureChannel::Version::spake2: return "SPAKE2";
        case SecureChannel::Version::vur1: return "VUR1";
        case SecureChannel::Version::none: break;
    }
    return "none";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool direct = args.size() == 2 && args[0] == "direct";
    const bool relay = args.size() == 3 && args[0] == "relay";
    if (!direct && !relay) return usage();
    const auto port = portArg(args[1]);
    if (!port) return usage();

    std::string password;
    std::getline(std::cin, password);
    if (password.empty()) return usage();

    std::unique_ptr<TestViewer> viewer;
    try {
        viewer = direct ? TestViewer::direct(*port) : TestViewer::viaRelay(*port, args[2]);
    } catch (const std::exception& e) {
        std::cout << "no connection: " << e.what() << "\n";
        return 1;
    }
    switch (viewer->login(password, 30)) {
        case TestViewer::Outcome::accepted: break;
        case TestViewer::Outcome::denied: std::cout << "refused by the host\n"; return 1;
        case TestViewer::Outcome::wrongPassword: std::cout << "wrong password\n"; return 1;
        case TestViewer::Outcome::closed: std::cout << "the connection closed during the handshake\n"; return 1;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto rec = viewer->waitFor(Msg::frame, left);
        if (!rec) break;
        const auto frame = decodeFrame(rec->payload);
        if (!frame) continue;
        const FrameHeader& h = frame->header;
        const int cx = h.W / 2, cy = h.H / 2;
        if (h.w <= 0 || h.h <= 0 || cx < h.x || cy < h.y || cx >= h.x + h.w || cy >= h.y + h.h) continue;
        std::vector<std::uint8_t> px(std::size_t(h.w) * std::size_t(h.h) * 4);
        if (!jpegDecode(frame->jpeg.data(), frame->jpeg.size(), px.data(), h.w, h.h, std::size_t(h.w) * 4)) continue;
        const std::uint8_t* p = px.data() + (std::size_t(cy - h.y) * std::size_t(h.w) + std::size_t(cx - h.x)) * 4;
        char centre[8];
        std::snprintf(centre, sizeof centre, "#%02x%02x%02x", p[2], p[1], p[0]);
        std::cout << "admitted (" << versionName(viewer->version()) << "), screen " << h.W << "x" << h.H
                  << ", centre " << centre << "\n";
        return 0;
    }
    std::cout << "admitted (" << versionName(viewer->version()) << "), but no picture of the screen came\n";
    return 1;
}
