#pragma once
// The open viewer windows of a program. The registry holds the strong
// reference that keeps each ViewerController alive while its window is
// open; a controller leaves it when its window closes. The program owns one
// (the desktop program's App, a test its fixture) and closes every window
// before it goes.
//
// It also keeps the program's local keyboard (viewer/local_keys.h), made
// for the first window and shared by the windows.
//
// Threads: user-interface thread only.
#include <cstddef>
#include <memory>
#include <vector>

namespace morvask {

class LocalKeys;
class ViewerController;

class ViewerRegistry {
public:
    void add(std::shared_ptr<ViewerController> v);
    void remove(const ViewerController* v);
    std::vector<std::shared_ptr<ViewerController>> list() const { return viewers_; }
    std::size_t size() const { return viewers_.size(); }
    // Closes every viewer window (each ends its session); at quit.
    void closeAll();
    // The local keyboard for the windows; opened at the first call.
    const std::shared_ptr<LocalKeys>& localKeys();

private:
    std::vector<std::shared_ptr<ViewerController>> viewers_;
    std::shared_ptr<LocalKeys> keys_;
};

}  // namespace morvask
