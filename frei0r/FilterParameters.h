// The effect's twelve controls as frei0r parameters, and what a host would hand the
// renderer for them.
#pragma once

#include <cstdint>

#include "Frei0rApi.h"
#include "ReflectionSettings.h"

namespace brevan::frei0r {

// In the effect's own order.
enum FilterParam : int {
    FloorPosition,
    ReflectionAngle,
    ReflectionDistance,
    ReflectionFalloff,
    Skew,
    Tint,
    Opacity,
    BlurTypeChoice,
    BlurAmount,
    BlurOffset,
    BlurFalloff,
    BlendStyleChoice,
    FilterParamCount
};

// Every double is a fraction 0..1 of its control's range; every setting of an
// instance lives here.
struct FilterValues {
    f0r_param_position_t floor{0.5, 1.0};  // fractions of the frame's width and height
    f0r_param_color_t tint{1.0f, 1.0f, 1.0f};
    double fraction[FilterParamCount]{};  // the double parameters, by FilterParam
};

FilterValues DefaultFilterValues();

// The parameter's name, frei0r type and explanation; false for an index out of range.
bool DescribeFilterParam(int index, f0r_param_info_t* info);

// Out-of-range values are clamped to 0..1; a NaN leaves the value as it was. Unknown
// indices and null values are ignored.
void SetFilterValue(FilterValues& values, int index, const void* value);
void GetFilterValue(const FilterValues& values, int index, void* value);

// The values a host's parameter checkouts return for these settings on a frame of
// width x height pixels.
RawParameterValues ToRawParameterValues(const FilterValues& values, int32_t width, int32_t height);

}  // namespace brevan::frei0r
