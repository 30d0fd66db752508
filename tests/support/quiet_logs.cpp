#include <iostream>

#include <gtest/gtest.h>

#include "common/log.h"

namespace {

// Info records (subscriptions, fan-out, killed processes) would drown the test output. Linked
// into a test as a source, not through a library: nothing refers to it by name.
class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override { qv::log::Configure(qv::log::Level::kError, std::cerr); }
};

[[maybe_unused]] auto* const kQuietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace
