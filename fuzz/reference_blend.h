// An independent reading of a blend text, for the fuzz targets to check the
// tool against: leading C-locale white space, an optional sign, decimal
// digits up to the first other character, saturated to the range of int.
#ifndef MIXFADE_FUZZ_REFERENCE_BLEND_H_
#define MIXFADE_FUZZ_REFERENCE_BLEND_H_

#include <climits>
#include <cstring>

inline int reference_blend(const char* text) {
  while (*text != '\0' && std::strchr(" \t\n\v\f\r", *text) != nullptr) {
    ++text;
  }
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') {
    ++text;
  }
  long long magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > 1LL + INT_MAX) {
      magnitude = 1LL + INT_MAX;  // far enough to saturate either way
    }
  }
  long long value = negative ? -magnitude : magnitude;
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

#endif  // MIXFADE_FUZZ_REFERENCE_BLEND_H_
