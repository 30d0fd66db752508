/*
 * Parses with _strtod_l and one C locale, created on first call and kept.
 */
#include <clocale>
#include <cstdlib>

#include "common/parse_double.h"

namespace qv {

double ParseDoubleC(const char* text) {
  static const _locale_t kC = _create_locale(LC_ALL, "C");
  return _strtod_l(text, nullptr, kC);
}

}  // namespace qv
