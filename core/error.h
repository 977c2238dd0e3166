#pragma once
// The error of sockets, the secure channel and connecting. Thrown, caught and
// compared by kind; text() is what the user is shown.
#include <exception>
#include <string>

namespace morvask {

class VurError : public std::exception {
public:
    enum class Kind { msg, eof, bad };

    static VurError msg(std::string text) { return VurError(Kind::msg, std::move(text)); }
    static VurError eof() { return VurError(Kind::eof, "Bağlantı kapandı."); }
    static VurError bad() { return VurError(Kind::bad, "Geçersiz veri alındı."); }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const VurError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

private:
    VurError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace morvask
