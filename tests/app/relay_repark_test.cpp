// Changing the relay server's address while sharing: the parked relay slots
// move to the new address, a connection the relay has already paired stays.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "app/app.h"
#include "core/store.h"
#include "tests/support/fake_relay.h"
#include "tests/support/loopback.h"
#include "tests/support/modal_script.h"
#include "tests/support/widget_env.h"

namespace morvask {
namespace {

using test::FakeRelay;
using test::ModalScript;
using test::TcpClient;

auto* const env = ::testing::AddGlobalTestEnvironment(new test::WidgetEnv());

// Accepts the slots' connections at `relay` and reads their HOST lines,
// letting the user-interface loop run meanwhile.
std::vector<TcpClient> parkedAt(FakeRelay& relay, const std::string& id, int count) {
    std::vector<TcpClient> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (static_cast<int>(out.size()) < count && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents();
        auto c = relay.accept(std::chrono::milliseconds(50));
        if (!c) continue;
        // The plain line, or the keyed one when a machine key could be kept.
        auto line = c->readLine();
        EXPECT_TRUE(line && line->starts_with("HOST " + id) && line->ends_with("\n")) << line.value_or("(none)");
        out.push_back(std::move(*c));
    }
    return out;
}

TEST(RelayAddressChange, ParkedSlotsMoveToTheNewAddress) {
    ::unsetenv("MORVASK_RELAY");
    FakeRelay first, second;
    Store::setRelayAddress(first.address());

    AppOptions o;
    o.port = test::freePort();
    o.relaySlots = true;
    o.clipboardSync = false;
    o.tray = false;
    App app({"morvask"}, o);
    app.launch();
    app.toggleShare();
    ASSERT_TRUE(app.state()->sharing);
    const std::string id = app.state()->relayId.get();

    auto old = parkedAt(first, id, 6);
    ASSERT_EQ(old.size(), 6u);
    // The relay pairs one slot with a viewer before the change.
    ASSERT_TRUE(old[0].sendAll("GO\n", 3));
    ASSERT_FALSE(old[0].quiet(std::chrono::seconds(10))) << "the host's handshake did not start";

    ModalScript script;
    script.then([&](QWidget* w) {
        auto* f = w->findChild<QLineEdit*>("relayField");
        if (!f) return false;
        f->setText(QString::fromStdString(second.address()));
        return ModalScript::click(w, "Kaydet");
    });
    app.editRelayAddress();
    ASSERT_TRUE(script.done());
    EXPECT_EQ(Store::relayAddress(), second.address());

    // Five slots were parked; they close at the old relay and park again at
    // the new one; the paired slot's connection is left to its session.
    for (int i = 1; i < 6; ++i) EXPECT_EQ(old[i].waitEnd(std::chrono::seconds(10)), TcpClient::End::closed) << i;
    auto moved = parkedAt(second, id, 5);
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_EQ(old[0].waitEnd(std::chrono::milliseconds(300)), TcpClient::End::timeout)
        << "the paired connection was closed";

    app.stopShare();
    for (auto& c : moved) EXPECT_EQ(c.waitEnd(std::chrono::seconds(10)), TcpClient::End::closed);
    // Let the slot threads see the end of sharing before the state goes.
    test::pumpUntil([&] { return app.engine()->relaySlots().running() == 0; });
}

}  // namespace
}  // namespace morvask
