/*
 * Fetches parameter values from the host, one checkout and checkin per value, and gathers a
 * frame's worth into the renderer's raw form without decoding them.
 */
#include "host/ParamCheckout.h"

#include <cstring>

PF_Err CheckoutParamValue(const PF_InData& in_data, ParamIndex index, PF_ParamDef* value) {
    PF_ParamDef def;
    std::memset(&def, 0, sizeof def);
    const PF_Err err = in_data.inter.checkout_param(in_data.effect_ref, index, in_data.current_time, in_data.time_step,
                                                    in_data.time_scale, &def);
    if (err != PF_Err_NONE) return err;
    *value = def;
    // The copy above comes first because the definition is the host's again after the checkin.
    in_data.inter.checkin_param(in_data.effect_ref, &def);
    return PF_Err_NONE;
}

PF_Err CheckoutRenderParameters(const PF_InData& in_data, brevan::RawParameterValues* raw) {
    // Slots are addressed by ParamIndex; those below ParamFloorPosition are never filled and must
    // not be read.
    PF_ParamDef values[ParamCount];
    for (A_long index = ParamFloorPosition; index < ParamCount; ++index) {
        if (const PF_Err err = CheckoutParamValue(in_data, static_cast<ParamIndex>(index), &values[index]);
            err != PF_Err_NONE)
            return err;
    }
    // Reached only when every checkout succeeded, so a failure leaves raw untouched. Point and
    // angle stay in 16.16 fixed point: 1.5 arrives as 98304.
    raw->floorXFixed = values[ParamFloorPosition].u.td.x_value;
    raw->floorYFixed = values[ParamFloorPosition].u.td.y_value;
    raw->angleFixed = values[ParamReflectionAngle].u.ad.value;
    raw->distance = values[ParamReflectionDistance].u.fs_d.value;
    raw->falloff = values[ParamReflectionFalloff].u.fs_d.value;
    raw->skew = values[ParamSkew].u.fs_d.value;
    const PF_Pixel tint = values[ParamTint].u.cd.value;
    raw->tint = brevan::Pixel8{tint.alpha, tint.red, tint.green, tint.blue};
    raw->opacity = values[ParamOpacity].u.fs_d.value;
    raw->blurType = values[ParamBlurType].u.pd.value;
    raw->blurAmount = values[ParamBlurAmount].u.fs_d.value;
    raw->blurOffset = values[ParamBlurOffset].u.fs_d.value;
    raw->blurFalloff = values[ParamBlurFalloff].u.fs_d.value;
    raw->blendStyle = values[ParamBlendStyle].u.pd.value;
    return PF_Err_NONE;
}
