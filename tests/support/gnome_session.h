#pragma once
// A headless GNOME session for one test: scripts/gnome-session.sh in a
// folder of the test's own (its runtime folder, session bus, PipeWire,
// WirePlumber, and mutter or gnome-shell with one virtual monitor). The
// script and everything it started end with the object, or with the test
// program if that dies (the kernel kills the script, the script's children
// die with it).
//
// Start it from the test's main thread (the kernel ties the death signal to
// the thread that started the script).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace morvask::test {

class GnomeSession {
public:
    struct Options {
        bool shell = false;          // gnome-shell instead of plain mutter
        std::string layout = "us";   // XKB layout of org.gnome.desktop.input-sources
        std::string size = "1280x800";
        bool keyring = false;        // an unlocked gnome-keyring on the session bus
    };

    static std::string script() { return std::string(MORVASK_TEST_DATA) + "/../../scripts/gnome-session.sh"; }

    GnomeSession() : GnomeSession(Options()) {}
    explicit GnomeSession(const Options& o) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvask-gnome-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        std::vector<std::string> argv{"/bin/bash", script(), "--dir", dir_, "--layout", o.layout, "--size", o.size};
        if (o.shell) argv.push_back("--shell");
        if (o.keyring) argv.push_back("--keyring");
        SpawnOptions spawn;
        spawn.stdinFd = SpawnOptions::kDevNull;
        pid_ = spawnLogged(argv, dir_ + "/script.log", spawn);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (!std::filesystem::exists(dir_ + "/env")) {
            if (std::chrono::steady_clock::now() > end || waitExit(pid_, std::chrono::milliseconds(0)) != -1) {
                const std::string log = readWholeFile(dir_ + "/script.log");
                stop();
                throw std::runtime_error("the GNOME session did not start:\n" + log);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::istringstream in(readWholeFile(dir_ + "/env"));
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) vars_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    ~GnomeSession() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;

    const std::string& dir() const { return dir_; }
    std::string var(const std::string& name) const {
        auto it = vars_.find(name);
        return it == vars_.end() ? "" : it->second;
    }
    // The session's variables as "NAME=value", for a child's environment.
    std::vector<std::string> env() const {
        std::vector<std::string> out;
        for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
        return out;
    }
    std::string log(const std::string& name) const { return readWholeFile(dir_ + "/" + name + ".log"); }

    // The compositor (mutter or gnome-shell), killed outright.
    void killCompositor() {
        const std::string pid = readWholeFile(dir_ + "/mutter.pid");
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }

    // Ends the session; idempotent.
    void stop() {
        if (pid_ > 0) terminateChild(pid_, std::chrono::seconds(15));
        pid_ = -1;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    std::map<std::string, std::string> vars_;
};

// Points this process's environment at a session while alive, for code
// under test that runs in the test program itself (and back afterwards).
class SessionEnvironment {
public:
    explicit SessionEnvironment(const GnomeSession& s) {
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                                 "DISPLAY"}) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            const std::string v = s.var(name);
            if (v.empty()) ::unsetenv(name);
            else ::setenv(name, v.c_str(), 1);
        }
    }
    ~SessionEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    SessionEnvironment(const SessionEnvironment&) = delete;
    SessionEnvironment& operator=(const SessionEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace morvask::test
