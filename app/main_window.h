#pragma once
// The main window: a fixed 700 x 480 content area under the menu bar.
// Closing it only hides it; the program keeps running (and sharing).
//
// Threads: user-interface thread only.
#include <QMainWindow>

namespace morvask {

class MainWindow : public QMainWindow {
public:
    explicit MainWindow(QWidget* content);

protected:
    void closeEvent(QCloseEvent* e) override;
};

}  // namespace morvask
