// Real-to-integer truncation toward zero with defined behaviour for every input.
// A plain cast of NaN or of a value outside the integer's range is undefined in C++,
// and settings such as a zero fade length make such values in ordinary use.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace brevan {

// Truncates toward zero; NaN gives 0 and values beyond the range saturate.
inline int32_t TruncateToInt32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

inline int32_t TruncateToInt32(float value) {
    // Every float in this range truncates into an int32_t; NaN fails the test.
    if (value >= -2147483648.0f && value < 2147483648.0f) return static_cast<int32_t>(value);
    return TruncateToInt32(static_cast<double>(value));
}

// Whether value truncates to an int32_t without saturating.
inline bool FitsInt32(double value) { return value > -2147483649.0 && value < 2147483648.0; }

}  // namespace brevan
