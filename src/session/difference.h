#pragma once

#include <vector>

#include "session/app_definition.h"
#include "session/app_session.h"

namespace qv::session {

/// What it takes to bring a live session up to date with a newer definition. Elements are
/// matched by path (names from the top level down); types, values and IDs play no part.
struct AppSessionDifference {
  /// New elements, definition order, parents before children; a new container carries its
  /// children inside and they are not listed on their own.
  std::vector<AppSessionElement> added;
  /// Session elements without a counterpart, in the session's list order.
  std::vector<AppSessionElement> removed;
  /// Existing elements whose label changed, carrying the new label; definition order.
  std::vector<AppSessionElement> updated;
};

/// A pure computation over the given values. Runs in time proportional to the number of
/// elements times their depth: lookups go through indexes built once per call, with the same
/// first-match rules as the session's and the definition's own path lookups.
AppSessionDifference GetAppSessionDifference(const AppDefinition& definition,
                                             const AppSession& session);

}  // namespace qv::session
