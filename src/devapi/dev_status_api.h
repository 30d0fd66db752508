#pragma once

#include <memory>

#include "appdev/dev_status.h"
#include "common/error.h"
#include "graphql/execution/executor.h"

namespace qv::devapi {

/// The development endpoint: its own small schema ("dev_status.graphql") bound to the session's
/// status of the app. `devStatus` is a query, and a subscription that gives the status at once
/// and again after every change; a waiting subscriber holds no thread. `status` must outlive
/// the executor and every subscription.
Result<std::shared_ptr<graphql::Executor>> NewDevStatusSchema(appdev::DevStatus& status);

/// The status as the schema's DevStatus object.
graphql::Value DevStatusValue(const appdev::DevStatusSnapshot& status);

}  // namespace qv::devapi
