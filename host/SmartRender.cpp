#include "host/SmartRender.h"

#include "host/AEGP_SuiteHandler.h"
#include "host/HostMemoryHandles.h"
#include "host/HostSampler.h"
#include "host/HostWorld.h"
#include "host/ParamCheckout.h"
#include "renderer/PixelBuffer.h"
#include "renderer/ReflectionSettings.h"
#include "renderer/RenderFrame.h"
#include "platform/PoolRowScheduler.h"

PF_Err SmartRender(PF_InData* in_data, PF_SmartRenderExtra* extra) {
    if (in_data == nullptr || extra == nullptr || extra->input == nullptr || extra->cb == nullptr)
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    const PF_SmartRenderCallbacks& cb = *extra->cb;
    if (cb.checkout_layer_pixels == nullptr || cb.checkout_output == nullptr ||
        in_data->inter.checkout_param == nullptr || in_data->inter.checkin_param == nullptr)
        return PF_Err_INVALID_CALLBACK;

    // The pre-render checked the layer out under id 0. The host ends the checkout when
    // the command returns, so the pixels are not checked in here.
    PF_EffectWorld* inputWorld = nullptr;
    if (const PF_Err err = cb.checkout_layer_pixels(in_data->effect_ref, 0, &inputWorld); err != PF_Err_NONE)
        return err;
    PF_EffectWorld* outputWorld = nullptr;
    if (const PF_Err err = cb.checkout_output(in_data->effect_ref, &outputWorld); err != PF_Err_NONE) return err;
    if (inputWorld == nullptr || outputWorld == nullptr) return PF_Err_INTERNAL_STRUCT_DAMAGED;

    brevan::PixelDepth depth;
    if (!brevan::DepthFromBitsPerChannel(extra->input->bitdepth, &depth)) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    brevan::PixelBuffer input, output;
    if (const PF_Err err = ViewWorld(*inputWorld, depth, &input); err != PF_Err_NONE) return err;
    if (const PF_Err err = ViewWorld(*outputWorld, depth, &output); err != PF_Err_NONE) return err;

    brevan::RawParameterValues raw;
    if (const PF_Err err = CheckoutRenderParameters(*in_data, &raw); err != PF_Err_NONE) return err;
    const brevan::ReflectionSettings settings = brevan::DecodeSettings(raw);

    // Declared in this order so they go in reverse: the samplers and the memory
    // service (whose blocks the frame has released by then), then the suites.
    AEGP_SuiteHandler suites(in_data->pica_basicP);
    HostMemoryHandles memory(in_data->utils);
    // Rows go to every core; the passes that sample stay on this thread unless the host
    // says its samplers may be called from any thread.
    const bool samplesFromAnyThread = HostSamplesFromAnyThread(suites, in_data->effect_ref);
    HostSamplerFactory samplers(in_data->effect_ref, in_data->utils, suites, inputWorld, input, samplesFromAnyThread);
    const PoolRowScheduler rows;
    return brevan::RenderFrame(input, output, settings, samplers, memory, rows);
}
