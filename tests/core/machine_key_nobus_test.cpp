// Without a Secret Service there is no machine key: one that could not be
// kept would claim the ID at the relay for a key lost at the next start.
#include <gtest/gtest.h>

#include "core/machine_key.h"

TEST(MachineKeyWithoutSecretService, IsAbsent) { EXPECT_EQ(morvask::MachineKey::loadOrCreate(), nullptr); }
