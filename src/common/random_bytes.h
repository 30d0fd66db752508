#pragma once

#include <span>

namespace qv {

/// Fills `out` from the system's cryptographic random source; false when the source failed
/// (the caller decides on a fallback), with `out` then partly filled.
bool FillRandomBytes(std::span<unsigned char> out);

}  // namespace qv
