/*
 * Raises the soft descriptor limit to the hard one, which POSIX allows without privilege.
 */
#include <sys/resource.h>

#include "common/open_file_limit.h"

namespace qv {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace qv
