#include <iostream>

#include <gtest/gtest.h>

#include "common/log.h"

namespace {

// Info records (subscriptions, fan-out, killed processes) would drown the test output.
class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override { qv::log::Configure(qv::log::Level::kError, std::cerr); }
};

[[maybe_unused]] auto* const kQuietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace
