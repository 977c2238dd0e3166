#pragma once
// The action of the sharing side's clipboard poll timer (every 0.25 s on the
// user-interface thread, scheduled once at launch): unless view-only mode is
// on, poll the clipboard for every connected viewer, in list order. The list
// is copied under peersLock and the lock released before any clipboard read.
// Holds the sharing state weakly; does nothing once it is gone.
#include <memory>

#include "host/sharing_state.h"
#include "session/peer.h"

namespace morvask {

inline void clipboardTick(const std::weak_ptr<SharingState>& weak) {
    auto state = weak.lock();
    if (!state || state->viewOnly) return;
    for (const auto& v : state->viewerSnapshot())
        if (v && v->peer) v->peer->pollClipboard();
}

}  // namespace morvask
