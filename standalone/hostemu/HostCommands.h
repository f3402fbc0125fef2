// What a session's commands take and give back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/HostInterface.h"
#include "platform/FrameMemory.h"
#include "renderer/PixelBuffer.h"
#include "standalone/hostemu/HostValues.h"

namespace brevan::hostemu {

struct AboutResult {
    PF_Err error = PF_Err_NONE;
    std::string text;  // return_msg up to its terminating zero
};

struct GlobalSetupResult {
    PF_Err error = PF_Err_NONE;
    A_u_long my_version = 0;
    PF_OutFlags out_flags = 0;
    PF_OutFlags2 out_flags2 = 0;
    std::optional<std::string> registeredName;  // the name given to AEGP_RegisterWithAEGP
    bool registeredWithNullRefcon = false;
};

struct ParamsSetupResult {
    PF_Err error = PF_Err_NONE;
    A_long num_params = 0;                  // as out_data holds it after the command
    std::vector<DeclaredParameter> params;  // every definition add_param accepted, in order
};

struct PreRenderRequest {
    A_long layerWidth = 0, layerHeight = 0;  // PF_InData width and height
    PF_RenderRequest request{};              // output_request as the host asks it
    // What checkout_layer reports; unset: result_rect is the request's rectangle cut to
    // the layer (empty when either is), max_result_rect the whole layer.
    std::optional<PF_LRect> layerResultRect, layerMaxResultRect;
    PF_PreRenderOutput initialOutput{};  // the output record as the host prepares it
    FrameTime time;
    ParameterValues values;
    ParameterSource source;
};

struct PreRenderResult {
    PF_Err error = PF_Err_NONE;
    PF_PreRenderOutput output{};
    std::optional<PF_RenderRequest> layerRequest;  // what checkout_layer was given
    PF_ParamIndex layerIndex = -1;
    A_long layerCheckoutId = -1;
};

// Owned pixels of one world, kept after the command.
struct HostImage {
    PixelDepth depth = PixelDepth::Depth8;
    int32_t width = 0, height = 0, rowBytes = 0;
    int32_t originX = 0, originY = 0;  // in the layer's coordinates
    platform::FrameBytes bytes;
    PixelBuffer view() const;  // a view of bytes (extentHint the whole image)
};

struct SmartRenderRequest {
    // The layer's pixels, with their origin and extent hint as the input world reports
    // them. The session reads them in place or copies them into a world of its own.
    PixelBuffer input;
    PF_LRect outputRect{};  // the output world's place in the layer's coordinates
    // Bits per channel the plug-in is told; 0: the input's depth. The worlds are laid
    // out in the input's depth whatever this says.
    A_short bitdepth = 0;
    int32_t inputRowPadding = 0;  // extra bytes at the end of each world row
    int32_t outputRowPadding = 0;
    unsigned char outputFill = 0;  // every byte of the output before the command, in a checking session
    FrameTime time;
    ParameterValues values;
    ParameterSource source;
    // Called on the worlds after they are set up and before the command, to damage them.
    std::function<void(PF_EffectWorld& input, PF_EffectWorld& output)> alterWorlds;
};

struct SmartRenderResult {
    PF_Err error = PF_Err_NONE;
    HostImage output;  // the output world after the command, padding included
};

// The whole frame as a host renders it: the pre-render rectangles, then the output.
struct FrameRequest {
    // The layer's pixels, with the origin and extent hint its world reports (normally
    // (0, 0) and the whole layer; an all-zero extent hint is taken as the whole layer).
    // The layer's size in the pre-render is the input's width and height.
    PixelBuffer input;
    A_short bitdepth = 0;  // 0: the input's depth
    FrameTime time;
    ParameterValues values;
    ParameterSource source;
};

struct FrameResult {
    PF_Err error = PF_Err_NONE;  // of the pre-render, or else of the render
    PF_LRect resultRect{};       // the output's place in the layer's coordinates
    HostImage output;            // width/height of resultRect; empty when an error came first
};

// A short text for a host error code ("PF_Err_OUT_OF_MEMORY (4)").
std::string DescribeError(PF_Err error);

}  // namespace brevan::hostemu
