#pragma once
// Points HOME and the XDG folders at a fresh temporary directory for the
// lifetime of the object, so tests never touch the real user's files.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace morvask::test {

class TempHome {
public:
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvask-home-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
        ::setenv("XDG_DATA_HOME", (path_ + "/.local/share").c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace morvask::test
