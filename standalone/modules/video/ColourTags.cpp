#include "standalone/modules/video/ColourTags.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>

#include "standalone/modules/video/FfmpegSupport.h"

namespace brevan::video {

namespace {

static_assert(sizeof(AVColorSpace) == sizeof(int) && sizeof(AVColorRange) == sizeof(int) &&
              sizeof(AVColorPrimaries) == sizeof(int) && sizeof(AVColorTransferCharacteristic) == sizeof(int));

// An enumeration's value kept as a plain number, so a file's unknown code is never
// loaded as one of FFmpeg's enums.
template <class Enum> int NumberOf(const Enum& value) {
    int number = 0;
    std::memcpy(&number, &value, sizeof number);
    return number;
}

int Known(int value, int end, int unspecified) { return value >= 0 && value < end ? value : unspecified; }

// The matrices swscale converts with; the others (YCgCo, ICtCp, chroma-derived) are
// left untagged, since the pixels are not converted by them.
bool ConvertibleMatrix(int matrix) {
    switch (matrix) {
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
        case AVCOL_SPC_BT2020_NCL: return true;
        default: return false;
    }
}

}  // namespace

cli::VideoColour ColourOf(const AVCodecParameters& stream) {
    cli::VideoColour colour;
    colour.primaries = Known(NumberOf(stream.color_primaries), AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
    colour.transfer = Known(NumberOf(stream.color_trc), AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
    colour.matrix = Known(NumberOf(stream.color_space), AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
    colour.range = Known(NumberOf(stream.color_range), AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
    // Primaries 22 (EBU 3213) sit past a gap in FFmpeg's numbers: within the range is not enough.
    if (av_color_primaries_name(static_cast<AVColorPrimaries>(colour.primaries)) == nullptr) {
        colour.primaries = AVCOL_PRI_UNSPECIFIED;
    }
    if (av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(colour.transfer)) == nullptr) {
        colour.transfer = AVCOL_TRC_UNSPECIFIED;
    }
    return colour;
}

void SetColourTags(const cli::VideoColour& colour, const std::string& codec, AVPixelFormat format,
                   AVCodecContext& encoder) {
    encoder.color_primaries = static_cast<AVColorPrimaries>(colour.primaries);
    encoder.color_trc = static_cast<AVColorTransferCharacteristic>(colour.transfer);
    if (!IsYuv(format)) {
        // Frames kept as RGB: their matrix is none, said only of a tagged source.
        encoder.colorspace = colour.tagged() ? AVCOL_SPC_RGB : AVCOL_SPC_UNSPECIFIED;
        encoder.color_range = colour.tagged() ? AVCOL_RANGE_JPEG : AVCOL_RANGE_UNSPECIFIED;
        return;
    }
    encoder.colorspace = ConvertibleMatrix(colour.matrix) ? static_cast<AVColorSpace>(colour.matrix)
                                                          : AVCOL_SPC_UNSPECIFIED;
    // An RGB source's range is its RGB's, which says nothing of the YUV made here.
    AVColorRange range = colour.matrix == AVCOL_SPC_RGB ? AVCOL_RANGE_UNSPECIFIED
                                                        : static_cast<AVColorRange>(colour.range);
    if (codec == "prores" && range == AVCOL_RANGE_JPEG) range = AVCOL_RANGE_MPEG;
    encoder.color_range = range;
}

void TagFrame(const AVCodecContext& encoder, AVFrame& frame) {
    frame.color_primaries = encoder.color_primaries;
    frame.color_trc = encoder.color_trc;
    frame.colorspace = encoder.colorspace;
    frame.color_range = encoder.color_range;
}

const int* MatrixCoefficients(AVColorSpace space) {
    switch (space) {
        case AVCOL_SPC_BT709: return sws_getCoefficients(SWS_CS_ITU709);
        case AVCOL_SPC_FCC: return sws_getCoefficients(SWS_CS_FCC);
        case AVCOL_SPC_SMPTE240M: return sws_getCoefficients(SWS_CS_SMPTE240M);
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return sws_getCoefficients(SWS_CS_BT2020);
        default: break;
    }
    return sws_getCoefficients(SWS_CS_DEFAULT);
}

AVColorSpace SpaceOf(const AVFrame& frame) {
    return static_cast<AVColorSpace>(Known(NumberOf(frame.colorspace), AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED));
}

AVColorRange RangeOf(const AVFrame& frame) {
    return static_cast<AVColorRange>(Known(NumberOf(frame.color_range), AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED));
}

}  // namespace brevan::video
