#pragma once

namespace qv {

/// strtod of `text` in the C locale whatever the process's locale is: a number beyond a
/// double's range rounds to an infinity or to zero as its digits say.
double ParseDoubleC(const char* text);

}  // namespace qv
