/*
 * Answers the host's question of which pixels a frame will cover, before any are rendered. It
 * checks out the layer, reads the few parameters that shape the output and lets the renderer
 * compute the extent from them. The layer checkout must come first, since its rectangles are the
 * starting point of that computation.
 */
#include "host/PreRender.h"

#include "renderer/OutputExtent.h"
#include "host/ParamCheckout.h"
#include "host/Params.h"

namespace {

brevan::Rect ToRect(const PF_LRect& r) { return brevan::Rect{r.left, r.top, r.right, r.bottom}; }
PF_LRect ToLRect(const brevan::Rect& r) { return PF_LRect{r.left, r.top, r.right, r.bottom}; }

}  // namespace

PF_Err PreRender(PF_InData* in_data, PF_PreRenderExtra* extra) {
    if (in_data == nullptr || extra == nullptr || extra->input == nullptr || extra->output == nullptr ||
        extra->cb == nullptr)
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    if (extra->cb->checkout_layer == nullptr || in_data->inter.checkout_param == nullptr ||
        in_data->inter.checkin_param == nullptr)
        return PF_Err_INVALID_CALLBACK;

    // Whatever non-empty part of the output is asked for, the reflection may come from
    // anywhere in the layer, so the whole layer is requested.
    PF_RenderRequest request = extra->input->output_request;
    // On a 1920 by 1080 layer a request for (10, 10) to (20, 20) becomes (0, 0) to (1920, 1080).
    // An empty request goes through unchanged.
    if (request.rect.left < request.rect.right && request.rect.top < request.rect.bottom)
        request.rect = PF_LRect{0, 0, in_data->width, in_data->height};

    PF_CheckoutResult layer{};
    // The 0 after ParamInput is the checkout id; SmartRender fetches the pixels under the same id,
    // so the two must change together.
    if (const PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, ParamInput, 0, &request,
                                                     in_data->current_time, in_data->time_step, in_data->time_scale,
                                                     &layer);
        err != PF_Err_NONE)
        return err;

    PF_PreRenderOutput& output = *extra->output;
    // The result may be larger than the rectangle the host asked for, which this flag announces.
    output.flags = PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS;
    output.solid = false;
    // Stands only if a parameter checkout below fails; otherwise both rectangles are replaced at
    // the end.
    output.result_rect = PF_LRect{0, 0, 0, 0};
    output.max_result_rect = layer.max_result_rect;

    // In this order, each checked in before the next is checked out.
    PF_ParamDef floor, angle, blurType, blurAmount, skew;
    // Just the values ComputeOutputExtent takes; the others have no part in the output's size.
    const struct {
        ParamIndex index;
        PF_ParamDef* value;
    } reads[] = {{ParamFloorPosition, &floor},
                 {ParamReflectionAngle, &angle},
                 {ParamBlurType, &blurType},
                 {ParamBlurAmount, &blurAmount},
                 {ParamSkew, &skew}};
    for (const auto& read : reads) {
        if (const PF_Err err = CheckoutParamValue(*in_data, read.index, read.value); err != PF_Err_NONE) return err;
    }

    // The integer parts round toward negative infinity: -0.5 is -1.
    const A_long floorX = floor.u.td.x_value >> 16;
    // -1.5 is stored as -98304 and gives -2 here, where dividing by 65536 would give -1.
    const A_long floorY = floor.u.td.y_value >> 16;
    const brevan::OutputExtent extent = brevan::ComputeOutputExtent(
        ToRect(layer.result_rect), ToRect(layer.max_result_rect), floorX, floorY, angle.u.ad.value,
        static_cast<float>(skew.u.fs_d.value), blurType.u.pd.value, static_cast<float>(blurAmount.u.fs_d.value));
    output.result_rect = ToLRect(extent.result);
    output.max_result_rect = ToLRect(extent.maxResult);
    return PF_Err_NONE;
}
