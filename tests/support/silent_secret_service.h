/*
 * Builds a temporary home, a bus without a keyring and a child service on that bus, in that order,
 * and changes this process's own environment only once the child's log says "ready". Destruction
 * puts the environment back first, then ends the child and removes the directory.
 */
#pragma once
// A session bus of its own on which org.freedesktop.secrets belongs to a
// service that never answers (tests/core/silent_secret_service), for tests
// of what the program does when the Secret Service hangs. The environment's
// DBUS_SESSION_BUS_ADDRESS points at that bus while the object lives. Start
// it from the test's main thread.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/session_bus.h"

namespace morvask::test {

class SilentSecretService {
public:
    SilentSecretService()
        : dir_(makeDir()),
          bus_(dir_ + "/home", dir_ + "/run", SessionBus::Keyring::none) {
        SpawnOptions o;
        std::vector<std::string> env;
        // Drops the inherited address so that the list carries just one, the private bus's; rfind
        // with position 0 matches only at the start of an entry.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.emplace_back(*e);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
        o.env = env;
        pid_ = spawnLogged({std::string(MORVASK_BIN_DIR) + "/tests/core/silent_secret_service"}, dir_ + "/service.log", o);
        // Up to 500 rounds of 20 ms, about 10 seconds, cut short when the child exits.
        for (int i = 0; i < 500 && readWholeFile(dir_ + "/service.log").find("ready") == std::string::npos; ++i) {
            if (waitExit(pid_, std::chrono::milliseconds(0)) != -1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (readWholeFile(dir_ + "/service.log").find("ready") == std::string::npos) {
            // A constructor that throws gets no destructor call, so the child must be ended here;
            // bus_ is already complete and stops itself.
            terminateChild(pid_, std::chrono::seconds(2));
            throw std::runtime_error("the silent secret service did not start: " + readWholeFile(dir_ + "/service.log"));
        }
        // Copied before setenv replaces the value; old_ stays empty if the variable was unset, so
        // the destructor unsets it instead of restoring "".
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    }
    ~SilentSecretService() {
        if (old_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        terminateChild(pid_, std::chrono::seconds(2));
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

    const std::string& busAddress() const { return bus_.address(); }

private:
    static std::string makeDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvask-silent-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so tmpl then holds the real path.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        std::filesystem::create_directories(tmpl + "/home");
        std::filesystem::create_directories(tmpl + "/run");
        // Mode 0700, which SessionBus expects of the runtime folder, whatever the umask gave.
        std::filesystem::permissions(tmpl + "/run", std::filesystem::perms::owner_all);
        return tmpl;
    }
    // Must stay declared before bus_, whose initializer uses this path.
    std::string dir_;
    SessionBus bus_;
    pid_t pid_ = -1;
    std::optional<std::string> old_;
};

}  // namespace morvask::test
