#include "viewer/local_keys.h"

#include <memory>

#include "core/keys.h"
#include "platform/key_positions.h"

namespace morvask {
namespace {

struct Local {
    std::unique_ptr<KeyPositions> positions = openKeyPositions();
};

Local& local() {
    static Local l;
    return l;
}

}  // namespace

std::optional<std::int32_t> localKeyVk(unsigned keycode) {
    auto& p = local().positions;
    if (!p) return std::nullopt;
    const auto name = p->nameOf(keycode);
    if (!name) return std::nullopt;
    return vkOfKeyName(*name);
}

void refreshLocalKeys() {
    if (auto& p = local().positions) p->refresh();
}

}  // namespace morvask
