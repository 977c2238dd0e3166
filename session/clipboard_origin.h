#pragma once
// Which session last wrote the clipboard that several sessions share (the
// host's, one Peer per viewer). What a viewer put there is not sent on to
// the other viewers; what the person at this computer copies afterwards
// changes the clipboard's counter and goes to every viewer again.
//
// Threads: user-interface thread only, like the clipboard itself.
#include <cstdint>

namespace morvask {

class ClipboardOrigin {
public:
    // Session `session` has written the clipboard; its counter is `count` now.
    void wrote(std::uint64_t session, long count) {
        session_ = session;
        count_ = count;
    }
    // Whether the clipboard at `count` still holds what a session other than
    // `session` wrote.
    bool fromOther(std::uint64_t session, long count) const {
        return count_ >= 0 && count == count_ && session != session_;
    }

private:
    std::uint64_t session_ = 0;
    long count_ = -1;
};

}  // namespace morvask
