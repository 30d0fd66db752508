/*
 * Parses with strtod_l and one C locale, created on first call and kept.
 */
#include <clocale>
#include <cstdlib>

#include "common/parse_double.h"

namespace qv {

double ParseDoubleC(const char* text) {
  static const locale_t kC = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text, nullptr, kC);
}

}  // namespace qv
