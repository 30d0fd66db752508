#pragma once

namespace qv::testing {

/// Whether the tests run on Windows, for the cases whose expectations differ there.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace qv::testing
