/*
 * Turns decoded frames into packed RGB(A) rows and packed rows into frames for an encoder, and
 * holds the last error FFmpeg logged until it is asked for. Both directions use two things kept
 * per thread: a swscale converter, rebuilt when size, formats or colour tags change, and a staging
 * picture with the padding swscale needs. 16-bit RGB passes through planar form on the way, split
 * or joined row by row. The kept message is shared by all threads under one mutex, and a failed
 * scaling call takes it into its own error text.
 */
#include "standalone/modules/video/FfmpegSupport.h"

#include "standalone/modules/video/ColourTags.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstring>
#include <mutex>

namespace brevan::video {

namespace {

// Decoding and encoding threads log too: one message for all, the last one kept.
std::mutex messageMutex;
std::string keptMessage;

// FFmpeg calls this on whichever thread logs. The line is formatted into a local buffer first, so
// the lock is held only for the assignment; text beyond 1023 characters is cut.
void KeepMessage(void* object, int level, const char* format, va_list arguments) {
    // FFmpeg's levels fall as severity rises, so this drops warnings and chatter and keeps errors,
    // fatal errors and panics.
    if (level > AV_LOG_ERROR) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(object, level, format, arguments, line, sizeof line, &prefix);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // A bare newline must not wipe out the real message kept before it.
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(messageMutex);
    keptMessage = text;
}

// One converter per thread, made again only when what it converts changes.
struct Converter {
    SwsContext* context = nullptr;
    int width = 0, height = 0;
    AVPixelFormat from = AV_PIX_FMT_NONE, to = AV_PIX_FMT_NONE;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    ~Converter() { sws_freeContext(context); }
};
thread_local Converter converter;

// The returned context stays owned by the thread's converter and is valid until the next call on
// that thread with other arguments. A thread that alternates between two conversions rebuilds it
// each time.
SwsContext* ConverterFor(int width, int height, AVPixelFormat from, AVPixelFormat to, AVColorSpace space,
                         AVColorRange range) {
    Converter& c = converter;
    if (c.context != nullptr && c.width == width && c.height == height && c.from == from && c.to == to &&
        c.space == space && c.range == range) {
        return c.context;
    }
    sws_freeContext(c.context);
    // Clears the freed pointer and the old key before trying again, so a failed sws_getContext
    // leaves nothing to be matched or freed twice.
    c = Converter{};
    // Accurate rounding and full chroma interpolation: the conversion is not the place
    // to lose precision that the render keeps.
    c.context = sws_getContext(width, height, from, width, height, to,
                               SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr,
                               nullptr, nullptr);
    if (c.context == nullptr) return nullptr;
    const int* matrix = MatrixCoefficients(space);
    // An unspecified range counts as limited; only JPEG range is full.
    const int yuvFull = range == AVCOL_RANGE_JPEG ? 1 : 0;
    const bool fromYuv = IsYuv(from), toYuv = IsYuv(to);
    // The same matrix is given for both sides, and a side that is not YUV is full range. Limited
    // YUV to RGB thus passes ranges 0 and 1. Brightness 0 and 1 << 16, which is 1.0 in 16.16 fixed
    // point, for contrast and saturation leave the picture unadjusted.
    sws_setColorspaceDetails(c.context, matrix, fromYuv ? yuvFull : 1, matrix, toYuv ? yuvFull : 1, 0, 1 << 16,
                             1 << 16);
    c.width = width;
    c.height = height;
    c.from = from;
    c.to = to;
    c.space = space;
    c.range = range;
    return c.context;
}

}  // namespace

// The log callback belongs to the whole process, so once_flag makes repeated or concurrent calls
// harmless.
void KeepFfmpegMessages() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(KeepMessage); });
}

std::string TakeFfmpegMessage() {
    std::lock_guard<std::mutex> lock(messageMutex);
    std::string message;
    // Swapping with an empty string reads and clears in one step under the lock, so no message is
    // reported twice.
    message.swap(keptMessage);
    return message;
}

// Takes the kept message, so a second call for the same error has no detail. That message is the
// last one logged by any thread, not necessarily the one behind this error.
std::string DescribeFfmpegError(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    std::string message = text;
    const std::string detail = TakeFfmpegMessage();
    if (!detail.empty()) message += " (" + detail + ")";
    return message;
}

// Every type but UInt8 gets 16 bits a channel, and every channel count but 4 gets RGB without
// alpha.
AVPixelFormat PackedFormat(int channels, cli::ChannelType type) {
    const bool deep = type != cli::ChannelType::UInt8;
    if (channels == 4) return deep ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA;
    return deep ? AV_PIX_FMT_RGB48 : AV_PIX_FMT_RGB24;
}

namespace {

// swscale reads and writes packed 16-bit RGB(A) a pixel at a time through slow general
// code; its planar forms go quickly. Those are converted here, planes G, B, R(, A).
bool IsPacked16(AVPixelFormat format) { return format == AV_PIX_FMT_RGBA64 || format == AV_PIX_FMT_RGB48; }
// Meant for formats IsPacked16 accepts: anything but RGBA64 is taken for RGB48.
AVPixelFormat Planar16(AVPixelFormat packed) {
    return packed == AV_PIX_FMT_RGBA64 ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRP16;
}

constexpr int PlaneOfChannel[4] = {2, 0, 1, 3};  // R, G, B, A in the planes G, B, R, A

// The side of a conversion that is ours lives in a picture FFmpeg allocated itself:
// swscale reads and writes whole vectors, past the last pixel of a row and past the
// end of the last row, so a plain width-sized buffer is not enough. One per thread,
// grown when a conversion needs more rows.
struct Staging {
    AVFrame* frame = nullptr;
    ~Staging() { av_frame_free(&frame); }
};
thread_local Staging staging;

// Returns the thread's own picture, which the next call may reuse or free, or null when memory
// runs out. Its pixels are whatever the last conversion left, and it may be taller than asked:
// after a slice of 64 rows, one of 56 gets the same 64-row picture. Callers must go by their own
// row count.
AVFrame* StagingPicture(AVPixelFormat format, int width, int height) {
    AVFrame*& frame = staging.frame;
    if (frame != nullptr && frame->format == format && frame->width == width && frame->height >= height) return frame;
    av_frame_free(&frame);
    frame = av_frame_alloc();
    if (frame == nullptr) return nullptr;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    // frame refers to the thread's slot, so freeing it here also nulls the slot: the caller gets
    // null and the next call starts afresh.
    if (av_frame_get_buffer(frame, 0) < 0) av_frame_free(&frame);
    return frame;
}

// One row between packed R, G, B(, A) and the planes G, B, R(, A), every channel in one
// pass: a pass a channel reads the packed row over again for each.
template <int Channels> void SplitRow(const uint16_t* in, uint16_t* const planes[], int width) {
    uint16_t* r = planes[PlaneOfChannel[0]];
    uint16_t* g = planes[PlaneOfChannel[1]];
    uint16_t* b = planes[PlaneOfChannel[2]];
    uint16_t* a = Channels == 4 ? planes[PlaneOfChannel[3]] : nullptr;
    for (int x = 0; x < width; ++x, in += Channels) {
        r[x] = in[0];
        g[x] = in[1];
        b[x] = in[2];
        if constexpr (Channels == 4) a[x] = in[3];
    }
}

template <int Channels> void JoinRow(const uint16_t* const planes[], int width, uint16_t* out) {
    const uint16_t* r = planes[PlaneOfChannel[0]];
    const uint16_t* g = planes[PlaneOfChannel[1]];
    const uint16_t* b = planes[PlaneOfChannel[2]];
    const uint16_t* a = Channels == 4 ? planes[PlaneOfChannel[3]] : nullptr;
    for (int x = 0; x < width; ++x, out += Channels) {
        out[0] = r[x];
        out[1] = g[x];
        out[2] = b[x];
        if constexpr (Channels == 4) out[3] = a[x];
    }
}

}  // namespace

// rows must hold from.height rows of rowBytes each, and for 16-bit output each row must be aligned
// for uint16_t. Bytes of a row past its pixels are left untouched.
bool ConvertFrame(const AVFrame& from, AVPixelFormat to, uint8_t* rows, int rowBytes, std::string* error) {
    const bool planar = IsPacked16(to);
    const int channels = to == AV_PIX_FMT_RGBA64 || to == AV_PIX_FMT_RGBA ? 4 : 3;
    const AVPixelFormat staged = planar ? Planar16(to) : to;
    SwsContext* context = ConverterFor(from.width, from.height, static_cast<AVPixelFormat>(from.format), staged,
                                       SpaceOf(from), RangeOf(from));
    if (context == nullptr) {
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(from.format));
        *error = std::string("cannot convert its pixel format ") + (name != nullptr ? name : "(unknown)");
        return false;
    }
    AVFrame* picture = StagingPicture(staged, from.width, from.height);
    if (picture == nullptr) {
        *error = "out of memory";
        return false;
    }
    const int done = sws_scale(context, from.data, from.linesize, 0, from.height, picture->data, picture->linesize);
    // The whole picture goes in at once, so every row must come out. A short count is not an error
    // code, so AVERROR_BUG stands in for it.
    if (done != from.height) {
        *error = "its pixels cannot be converted: " + DescribeFfmpegError(done < 0 ? done : AVERROR_BUG);
        return false;
    }
    // Bytes of pixels in one row: 1920 pixels of RGB48 take 1920 * 3 * 2 = 11520. The staging
    // picture's linesize may be larger for padding, hence the copy row by row.
    const size_t packedBytes = static_cast<size_t>(from.width) * channels * (planar ? 2 : 1);
    for (int y = 0; y < from.height; ++y) {
        uint8_t* out = rows + static_cast<size_t>(y) * rowBytes;
        if (!planar) {
            std::memcpy(out, picture->data[0] + static_cast<size_t>(y) * picture->linesize[0], packedBytes);
            continue;
        }
        const uint16_t* const plane[4] = {
            reinterpret_cast<const uint16_t*>(picture->data[0] + static_cast<size_t>(y) * picture->linesize[0]),
            reinterpret_cast<const uint16_t*>(picture->data[1] + static_cast<size_t>(y) * picture->linesize[1]),
            reinterpret_cast<const uint16_t*>(picture->data[2] + static_cast<size_t>(y) * picture->linesize[2]),
            channels == 4
                ? reinterpret_cast<const uint16_t*>(picture->data[3] + static_cast<size_t>(y) * picture->linesize[3])
                : nullptr};
        if (channels == 4) {
            JoinRow<4>(plane, from.width, reinterpret_cast<uint16_t*>(out));
        } else {
            JoinRow<3>(plane, from.width, reinterpret_cast<uint16_t*>(out));
        }
    }
    return true;
}

// rows points at row y of the picture, not at its top. The frame must carry its colour tags before
// the first slice, and the same ones throughout, because they select the converter. That converter
// holds rows between slices, so another conversion on this thread in mid-picture would lose them.
bool ConvertRows(const uint8_t* rows, int rowBytes, AVPixelFormat from, int y, int count, AVFrame& to,
                 std::string* error) {
    const bool planar = IsPacked16(from);
    const AVPixelFormat staged = planar ? Planar16(from) : from;
    SwsContext* context = ConverterFor(to.width, to.height, staged, static_cast<AVPixelFormat>(to.format), SpaceOf(to),
                                       RangeOf(to));
    if (context == nullptr) {
        *error = "cannot convert the frame for the encoder";
        return false;
    }
    // Only the slice is staged, while the converter above is made for the full height of the
    // frame.
    AVFrame* picture = StagingPicture(staged, to.width, count);
    if (picture == nullptr) {
        *error = "out of memory";
        return false;
    }
    const int channels = from == AV_PIX_FMT_RGBA64 || from == AV_PIX_FMT_RGBA ? 4 : 3;
    const size_t packedBytes = static_cast<size_t>(to.width) * channels * (planar ? 2 : 1);
    for (int j = 0; j < count; ++j) {
        const uint8_t* in = rows + static_cast<size_t>(j) * rowBytes;
        if (!planar) {
            std::memcpy(picture->data[0] + static_cast<size_t>(j) * picture->linesize[0], in, packedBytes);
            continue;
        }
        uint16_t* const plane[4] = {
            reinterpret_cast<uint16_t*>(picture->data[0] + static_cast<size_t>(j) * picture->linesize[0]),
            reinterpret_cast<uint16_t*>(picture->data[1] + static_cast<size_t>(j) * picture->linesize[1]),
            reinterpret_cast<uint16_t*>(picture->data[2] + static_cast<size_t>(j) * picture->linesize[2]),
            channels == 4
                ? reinterpret_cast<uint16_t*>(picture->data[3] + static_cast<size_t>(j) * picture->linesize[3])
                : nullptr};
        if (channels == 4) {
            SplitRow<4>(reinterpret_cast<const uint16_t*>(in), plane, to.width);
        } else {
            SplitRow<3>(reinterpret_cast<const uint16_t*>(in), plane, to.width);
        }
    }
    // The slice starts at row 0 of the staging picture; y tells swscale where it belongs in the
    // whole.
    const int done = sws_scale(context, picture->data, picture->linesize, y, count, to.data, to.linesize);
    // Fewer rows than count is no failure here: swscale may hold rows back until the next slice
    // gives its filter the lines below.
    if (done < 0) {
        *error = "the frame cannot be converted for the encoder: " + DescribeFfmpegError(done);
        return false;
    }
    return true;
}

// An unknown format has no descriptor and gives false. Grey, with one component or two with alpha,
// is not counted, and planar GBR is ruled out by its RGB flag.
bool IsYuv(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0 && descriptor->nb_components >= 3;
}

}  // namespace brevan::video
