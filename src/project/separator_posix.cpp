/*
 * Defines the slash as the separator between path components.
 */
#include "project/match.h"

namespace qv::project {

const char kPathSeparator = '/';

}  // namespace qv::project
