#include "viewer/viewer_registry.h"

#include <algorithm>

#include "viewer/local_keys.h"
#include "viewer/viewer_controller.h"

namespace morvask {

void ViewerRegistry::add(std::shared_ptr<ViewerController> v) { viewers_.push_back(std::move(v)); }

void ViewerRegistry::remove(const ViewerController* v) {
    auto it = std::find_if(viewers_.begin(), viewers_.end(), [v](const auto& p) { return p.get() == v; });
    if (it == viewers_.end()) return;
    // Released after the erase, so a destructor that reaches the registry
    // finds it consistent.
    auto keep = std::move(*it);
    viewers_.erase(it);
}

const std::shared_ptr<LocalKeys>& ViewerRegistry::localKeys() {
    if (!keys_) keys_ = std::make_shared<LocalKeys>();
    return keys_;
}

void ViewerRegistry::closeAll() {
    for (const auto& v : std::vector(viewers_)) v->closeWindow();
}

}  // namespace morvask
