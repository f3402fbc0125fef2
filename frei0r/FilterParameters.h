// The effect's twelve controls as frei0r parameters, then the floor point again as two
// plain numbers for hosts that pass no positions, and what a host would hand the
// renderer for them.
#pragma once

#include <cstdint>

#include "frei0r/Frei0rApi.h"
#include "renderer/EffectParameters.h"
#include "renderer/ReflectionSettings.h"

namespace brevan::frei0r {

// The effect's twelve in its own order (frei0r counts from 0 and has no input layer);
// the two added later stay at the end so the others keep their indices.
enum FilterParam : int {
    FloorPosition = ParamFloorPosition - 1,
    ReflectionAngle = ParamReflectionAngle - 1,
    ReflectionDistance = ParamReflectionDistance - 1,
    ReflectionFalloff = ParamReflectionFalloff - 1,
    Skew = ParamSkew - 1,
    Tint = ParamTint - 1,
    Opacity = ParamOpacity - 1,
    BlurTypeChoice = ParamBlurType - 1,
    BlurAmount = ParamBlurAmount - 1,
    BlurOffset = ParamBlurOffset - 1,
    BlurFalloff = ParamBlurFalloff - 1,
    BlendStyleChoice = ParamBlendStyle - 1,
    FloorX = ParamCount - 1,
    FloorY,
    FilterParamCount
};

// Every double is a fraction 0..1 of its control's range; every setting of an
// instance lives here. Each coordinate of the floor point follows whichever of Floor
// Position and Floor X (or Floor Y) the host changed last: hosts that send every value
// again on every frame then do not undo the one the user moved.
struct FilterValues {
    f0r_param_position_t floor{};  // Floor Position: fractions of the frame's width and height
    f0r_param_color_t tint{};
    double fraction[FilterParamCount]{};  // the double parameters, by FilterParam
    bool xFollowsPosition = true, yFollowsPosition = true;
};

// The effect's defaults.
FilterValues DefaultFilterValues();

// The floor point the frame is rendered with, as fractions of its width and height:
// the edge where the picture ends, between two rows (or columns) of pixels.
f0r_param_position_t FloorPoint(const FilterValues& values);

// Pixels the renderer's floor lies back from that edge, towards the picture, at this
// reflection angle (subtracted from x and y).
struct FloorShift {
    double x = 0, y = 0;
};
FloorShift FloorShiftIntoPicture(double angleDegrees);

// What a double parameter's 0..1 spans of its control (min..max, in the control's own
// units), or its popup's number of choices (each given as (c - 1) / (choices - 1));
// and its default fraction. Zeros for positions, colours and indices out of range.
struct FilterParamRange {
    double min = 0, max = 0;
    int choices = 0;
    double defaultFraction = 0;
};
FilterParamRange DescribeFilterRange(int index);

// The parameter's name, frei0r type and explanation; false for an index out of range.
bool DescribeFilterParam(int index, f0r_param_info_t* info);

// Out-of-range values are clamped to 0..1; a NaN leaves the value as it was. Unknown
// indices and null values are ignored. A value set again unchanged changes nothing.
void SetFilterValue(FilterValues& values, int index, const void* value);
void GetFilterValue(const FilterValues& values, int index, void* value);

// The values a host's parameter checkouts return for these settings on a frame of
// width x height pixels.
RawParameterValues ToRawParameterValues(const FilterValues& values, int32_t width, int32_t height);

}  // namespace brevan::frei0r
