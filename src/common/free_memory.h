#pragma once

namespace qv {

/// Hands the heap's free areas back to the system where the allocator keeps them (one arena
/// per thread that allocated much), after the last large piece of work that filled them.
void ReleaseFreeMemory();

}  // namespace qv
