// Linked into a test to run it with a Secret Service that takes every call
// and never answers, on a session bus of its own.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/silent_secret_service.h"

namespace {

class SilentSecretEnv : public ::testing::Environment {
public:
    void SetUp() override { service_ = std::make_unique<morvask::test::SilentSecretService>(); }
    void TearDown() override { service_.reset(); }

private:
    std::unique_ptr<morvask::test::SilentSecretService> service_;
};

auto* const env = ::testing::AddGlobalTestEnvironment(new SilentSecretEnv());

}  // namespace
