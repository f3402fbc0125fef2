#include "renderer/RenderFrame.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "renderer/BehindOriginalBlend.h"
#include "renderer/DistanceBlur.h"
#include "renderer/ReflectionGeometry.h"
#include "renderer/ReflectionPass.h"
#include "renderer/SkewSmoothing.h"

namespace brevan {

namespace {

// Bytes of a packed buffer of output's size, or nothing when the size or its row length
// does not fit.
std::optional<uint64_t> PackedBytes(const PixelBuffer& output) {
    if (output.width < 0 || output.height < 0) return std::nullopt;
    const uint64_t rowLength = static_cast<uint64_t>(output.width) * static_cast<uint64_t>(PixelSize(output.depth));
    if (rowLength > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return rowLength * static_cast<uint64_t>(output.height);
}

}  // namespace

RenderError RenderFrame(const PixelBuffer& input, const PixelBuffer& output, const ReflectionSettings& settings,
                        SamplerFactory& samplers, HostMemory& memory, const RowScheduler& rows) {
    const ReflectionGeometry geometry = ComputeGeometry(settings, input, output);

    // The blur reads a finished reflection while it writes the output, so it needs the
    // passes before it to work in a separate buffer; without blur they work in place.
    const bool blurs = geometry.blurReach >= 1;
    std::optional<LockedBlock> block;
    PixelBuffer work = output;
    if (blurs) {
        const std::optional<uint64_t> bytes = PackedBytes(output);
        if (!bytes) return RenderErrorOutOfMemory;
        block.emplace(memory, *bytes);
        if (!block->ok()) return RenderErrorOutOfMemory;
        work.data = block->address();
        work.rowBytes = output.width * PixelSize(output.depth);
        work.extentHint = Rect{0, 0, output.width, output.height};
    }

    // The passes that sample spread their rows over the workers only when the
    // samplers may be called from several threads at once.
    const bool samplersShared = samplers.samplersAreThreadSafe();
    const std::unique_ptr<SubpixelSampler> inputSampler = samplers.bind(input);
    const bool skews = !(settings.skew == 0.0f);  // a skew that is not a number runs the pass too
    // Where each row's smoothing reads that row alone, it follows the row's drawing;
    // not after a sampler that has already failed, whose frame ends with the drawing.
    const bool smoothingFollows = skews && inputSampler->error() == RenderErrorNone &&
                                  SkewRowsIndependent(work, settings.skew, samplersShared);
    std::unique_ptr<SubpixelSampler> workSampler;
    DrawnRows smooth;
    if (smoothingFollows) {
        workSampler = samplers.bind(work);
        smooth = [&](RowBand drawn) { SmoothSkewedRows(work, settings.skew, geometry, *workSampler, drawn); };
    }
    const ReflectionBounds bounds = ReflectionPass(settings, geometry, input, *inputSampler, work, rows, samplersShared,
                                                   smooth);
    if (const RenderError error = inputSampler->error(); error != RenderErrorNone) return error;

    if (skews) {
        if (!smoothingFollows) {
            workSampler = samplers.bind(work);
            SmoothSkewedReflection(work, settings.skew, geometry, *workSampler, rows, samplersShared);
        }
        if (const RenderError error = workSampler->error(); error != RenderErrorNone) return error;
    }

    // Without its tables the blur leaves the unblurred copy in the output and the frame
    // ends there: the shortage is reported, and nothing more is drawn over the copy.
    if (blurs) {
        if (const RenderError error = BlurReflection(work, output, settings, geometry, bounds, memory, rows);
            error != RenderErrorNone)
            return error;
    }

    if (settings.blendStyle == BehindOriginal)
        BlendBehindOriginal(input, output, geometry.offsetX, geometry.offsetY, rows);
    return RenderErrorNone;
}

}  // namespace brevan
