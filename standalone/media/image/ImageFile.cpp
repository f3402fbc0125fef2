/*
 * Moves pictures between image files and the pixel buffers the renderer works on, converting
 * channel type, channel order and alpha association on the way. Reading checks the header against
 * the size and memory limits, maps the file's channels to red, green, blue and alpha, then
 * converts row by row into a LayerImage. Writing runs the other way, into a temporary file that is
 * committed once the writer has closed it. Both directions turn two runtime choices, the host's
 * depth and the file's channel type, into template arguments, so the pixel loops know both types.
 * Host 16-bit channels run from 0 to 32768 and a file's from 0 to 65535, which is why the two have
 * separate conversions.
 */
#include "standalone/media/image/ImageFile.h"

#include <Imath/half.h>
#include <array>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "standalone/media/image/TemporaryFile.h"

namespace brevan::cli {

namespace {

using Imath::half;

// The layer's sides are limited so every row and offset the renderer forms fits its
// 32-bit integers with room to grow by the reflection.
constexpr int64_t MaxSide = int64_t{1} << 24;
// Rows read or written per call; it also enters the memory estimates of ReadLayerImage and
// ReadExtraChannels, so raising it raises what they count.
constexpr int RowsPerChunk = 64;

// ---- Straight and associated colour, in a file's own channel values ----

template <class Channel> Channel Unassociate(Channel colour, Channel alpha) {
    if constexpr (std::is_integral_v<Channel>) {
        constexpr uint64_t full = std::numeric_limits<Channel>::max();
        // There is nothing to divide by, so the colour stays as stored.
        if (alpha == 0) return colour;
        // Rounded to nearest, so associating again gives back the stored value.
        const uint64_t straight = (2 * uint64_t{colour} * full + alpha) / (2 * uint64_t{alpha});
        // Colour above its alpha would pass the type's range: 8-bit 200 at alpha 100 works out as
        // 510 and is held to 255.
        return static_cast<Channel>(std::min(straight, full));
    } else {
        // Reals are not clamped, so a quotient above 1 is kept.
        return alpha == 0.0f ? colour : colour / alpha;
    }
}

template <class Channel> Channel Associate(Channel colour, Channel alpha) {
    if constexpr (std::is_integral_v<Channel>) {
        constexpr uint64_t full = std::numeric_limits<Channel>::max();
        // Adding full / 2 rounds to nearest: 8-bit 128 at alpha 128 is (16384 + 127) / 255 = 64,
        // which Unassociate turns back into 128. The product needs the wider type, since two
        // uint16_t values promote to int and 65535 * 65535 does not fit one.
        return static_cast<Channel>((uint64_t{colour} * alpha + full / 2) / full);
    } else {
        return static_cast<Channel>(static_cast<float>(colour) * static_cast<float>(alpha));
    }
}

// ---- Host channel values to a file's ----

uint8_t UnitToByte(double value, double full) {
    // Both range tests come before the cast, because converting a double outside uint8_t's range
    // is undefined. Between them, adding 0.5 before the truncation rounds to nearest: 0.5 of 255
    // is 127.5 and gives 128.
    if (!(value > 0.0)) return 0;  // NaN too
    if (value >= 1.0) return static_cast<uint8_t>(full);
    return static_cast<uint8_t>(value * full + 0.5);
}

// 257 is 65535 / 255, so the ends of the two ranges meet and the byte is repeated: 0x12 becomes
// 0x1212.
template <class File> File FromHost(uint8_t v) {
    if constexpr (std::is_same_v<File, uint8_t>) return v;
    else if constexpr (std::is_same_v<File, uint16_t>)
        return static_cast<uint16_t>(v * 257);
    else
        return static_cast<File>(static_cast<float>(v) / 255.0f);
}
// Full is 32768 here, not 65535. The integer branches work from the clamped host value, so 16384
// becomes the byte (16384 * 255 + 16384) / 32768 = 128; the real branch divides v itself, so a
// value above 32768 comes out above 1.
template <class File> File FromHost(uint16_t v) {
    const uint32_t host = std::min<uint32_t>(v, 32768);
    if constexpr (std::is_same_v<File, uint8_t>) return static_cast<uint8_t>((host * 255 + 16384) / 32768);
    else if constexpr (std::is_same_v<File, uint16_t>)
        return HostToFile16(host);
    else
        return static_cast<File>(static_cast<float>(v) / 32768.0f);
}
template <class File> File FromHost(float v) {
    if constexpr (std::is_same_v<File, uint8_t>) {
        return UnitToByte(v, 255.0);
    } else if constexpr (std::is_same_v<File, uint16_t>) {
        // Written as a negated test so that NaN, for which every comparison is false, becomes 0 as
        // well.
        if (!(v > 0.0f)) return 0;
        if (v >= 1.0f) return 65535;
        return static_cast<uint16_t>(static_cast<double>(v) * 65535.0 + 0.5);
    } else {
        // Not clamped: values below 0 or above 1 pass into half and float files.
        return static_cast<File>(v);
    }
}

// ---- Reading ----

struct ChannelMap {
    // Positions among the file's channels. They may coincide: in a grey file all three are the
    // same.
    int red = 0, green = 0, blue = 0;
    int alpha = -1;      // -1: the file has none
    // Readers hand out a run of channels from 0, so one lying between the mapped ones is read too
    // and skipped: with colour at 0 to 2 and alpha at 4, this is 5.
    int channelEnd = 1;  // channels 0 .. channelEnd-1 are read
};

// Goes by position, not by name: the first three channels that are not alpha are taken as red,
// green and blue in that order.
ChannelMap MapChannels(const FileHeader& header) {
    ChannelMap map;
    // An index outside the file's channels counts as no alpha, so later code can use map.alpha
    // without checking it again.
    map.alpha = (header.alphaChannel >= 0 && header.alphaChannel < header.channels) ? header.alphaChannel : -1;
    std::vector<int> colour;
    for (int c = 0; c < header.channels && colour.size() < 3; ++c) {
        if (c != map.alpha) colour.push_back(c);
    }
    // One or two colour channels give grey from the first, and the second is left to
    // ExtraChannelsOf. Grey with alpha at 1 maps to 0, 0, 0 and alpha 1. With no channel but
    // alpha, channel 0, the alpha itself, serves as the colour.
    if (colour.size() < 3) colour.assign(3, colour.empty() ? 0 : colour[0]);  // grey
    map.red = colour[0];
    map.green = colour[1];
    map.blue = colour[2];
    map.channelEnd = std::max({map.red, map.green, map.blue, map.alpha}) + 1;
    return map;
}

// The channels that the map leaves out.
std::vector<int> ExtraChannelsOf(const FileHeader& header, const ChannelMap& map) {
    std::vector<int> extra;
    for (int c = 0; c < header.channels; ++c) {
        // Each mapped index is compared, since the mapped channels need not be adjacent; the
        // result keeps the file's order.
        if (c != map.red && c != map.green && c != map.blue && c != map.alpha) extra.push_back(c);
    }
    return extra;
}

// A channel without a name is counted from 1: index 4 is "number 5".
std::string ChannelName(const FileHeader& header, int c) {
    const size_t at = static_cast<size_t>(c);
    return at < header.channelNames.size() && !header.channelNames[at].empty() ? header.channelNames[at]
                                                                               : "number " + std::to_string(c + 1);
}

// A file's channel value as the host's. Integers round to nearest; reals clamp to
// 0..1 on their way to integers.
template <class Host, class File> Host ToHost(File v) {
    // Adding half the divisor rounds to nearest, in unsigned 32-bit arithmetic that the largest
    // inputs still fit. The ends are exact: 255 becomes 32768, and 128 becomes (128 * 32768 + 127)
    // / 255 = 16448.
    if constexpr (std::is_same_v<File, uint8_t>) {
        if constexpr (std::is_same_v<Host, uint8_t>) return v;
        else if constexpr (std::is_same_v<Host, uint16_t>)
            return static_cast<uint16_t>((v * 32768u + 127u) / 255u);
        else
            return static_cast<float>(v) / 255.0f;
    } else if constexpr (std::is_same_v<File, uint16_t>) {
        // Undoes the widening by 257 in FromHost: 128 is stored as 32896, and (32896 * 255 +
        // 32767) / 65535 gives 128 again.
        if constexpr (std::is_same_v<Host, uint8_t>) return static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
        else if constexpr (std::is_same_v<Host, uint16_t>)
            return FileToHost16(v);
        else
            return static_cast<float>(v) / 65535.0f;
    } else {
        // Half and float files share this branch; only a float host keeps values outside 0 to 1.
        const float real = static_cast<float>(v);
        if constexpr (std::is_same_v<Host, uint8_t>) {
            return UnitToByte(real, 255.0);
        } else if constexpr (std::is_same_v<Host, uint16_t>) {
            // NaN and negatives become 0 and anything from 1 up the host's full 32768, which
            // leaves the cast below in range: 0.5 gives 16384.
            if (!(real > 0.0f)) return 0;
            if (real >= 1.0f) return 32768;
            return static_cast<uint16_t>(static_cast<double>(real) * 32768.0 + 0.5);
        } else {
            return real;
        }
    }
}

// Reads the file's channels in their own type, divides out associated alpha there, and
// converts to the host's channels.
template <class File, class Host>
void ReadPixels(ImageFileReader& input, ChannelType type, const std::string& path, const ChannelMap& map,
                bool associated, const LayerImage& image) {
    using Pixel = typename ChannelTraits<Host>::Pixel;
    const int32_t width = image.width();
    const int32_t height = image.height();
    const int channels = map.channelEnd;
    // The alpha of a file that has none, in the file's own type (255, 65535 or 1.0), so that its
    // pixels reach the host opaque.
    File opaque;
    if constexpr (std::is_integral_v<File>) opaque = std::numeric_limits<File>::max();
    else
        opaque = static_cast<File>(1.0f);

    // The view points into the image's storage, so the rows are written into the caller's image
    // although it is passed as const.
    const PixelBuffer view = image.view();
    // Every row goes to its own y, so the result does not depend on the order in which rows
    // arrive.
    const auto convert = [&](int64_t y, const void* row) {
        Pixel* out = PixelAt<Pixel>(view, 0, static_cast<int32_t>(y));
        const File* in = static_cast<const File*>(row);
        // Red, green, blue and alpha in order, straight: each pixel a fixed shuffle.
        if (!associated && map.red == 0 && map.green == 1 && map.blue == 2 && map.alpha == 3 && channels == 4) {
            // The host's Pixel is filled alpha first, hence in[3] before in[0].
            for (int32_t i = 0; i < width; ++i, in += 4)
                out[i] = Pixel{ToHost<Host>(in[3]), ToHost<Host>(in[0]), ToHost<Host>(in[1]), ToHost<Host>(in[2])};
            return;
        }
        // in steps by channels, the count asked of the reader, and not by the file's full count:
        // the rows come packed with just those.
        for (int32_t i = 0; i < width; ++i, in += channels) {
            const File alpha = map.alpha >= 0 ? in[map.alpha] : opaque;
            if constexpr (std::is_integral_v<File>) {
                // Alpha is divided out before the conversion to the host's range, so the rounding
                // happens on the values the file stored.
                File red = in[map.red], green = in[map.green], blue = in[map.blue];
                if (associated) {
                    red = Unassociate(red, alpha);
                    green = Unassociate(green, alpha);
                    blue = Unassociate(blue, alpha);
                }
                out[i] = Pixel{ToHost<Host>(alpha), ToHost<Host>(red), ToHost<Host>(green), ToHost<Host>(blue)};
            } else {
                // Half values are divided in float, so the straight colour is not rounded to half.
                const float a = static_cast<float>(alpha);
                float red = static_cast<float>(in[map.red]), green = static_cast<float>(in[map.green]),
                      blue = static_cast<float>(in[map.blue]);
                if (associated) {
                    red = Unassociate(red, a);
                    green = Unassociate(green, a);
                    blue = Unassociate(blue, a);
                }
                out[i] = Pixel{ToHost<Host>(a), ToHost<Host>(red), ToHost<Host>(green), ToHost<Host>(blue)};
            }
        }
    };
    // The last chunk may be shorter: 150 rows go as 64, 64 and 22.
    for (int32_t top = 0; top < height; top += RowsPerChunk) {
        const int32_t count = std::min(RowsPerChunk, height - top);
        // type and File must name the same channel type, because convert reads the untyped row as
        // File; ReadAs keeps the two paired.
        if (!input.readRowsTo(top, count, channels, type, convert)) {
            throw ToolError("cannot read " + path + ": " + input.error());
        }
    }
}

// Turns the runtime channel type into the template argument File. Float leaves the switch for the
// call at the end, so a new ChannelType without its own case would be read as float.
template <class Host>
void ReadAs(ChannelType type, ImageFileReader& input, const std::string& path, const ChannelMap& map, bool associated,
            const LayerImage& image) {
    switch (type) {
        case ChannelType::UInt8: return ReadPixels<uint8_t, Host>(input, type, path, map, associated, image);
        case ChannelType::UInt16: return ReadPixels<uint16_t, Host>(input, type, path, map, associated, image);
        case ChannelType::Half: return ReadPixels<half, Host>(input, type, path, map, associated, image);
        case ChannelType::Float: break;
    }
    ReadPixels<float, Host>(input, type, path, map, associated, image);
}

// ---- Writing ----

// The background's channel in a file's values.
template <class File> File BackgroundChannel(uint8_t value) { return FromHost<File>(value); }

// colour over the background, both in a file's values: colour * alpha + background * (1 - alpha).
template <class File> File OverBackground(File colour, File alpha, File background) {
    if (background == File(0)) return Associate(colour, alpha);  // black: exactly as before backgrounds
    // The two weights add up to full, so the sum cannot pass the type's range, and it is rounded
    // once: 8-bit 200 at alpha 128 over 100 is (25600 + 12700 + 127) / 255 = 150.
    if constexpr (std::is_integral_v<File>) {
        constexpr uint64_t full = std::numeric_limits<File>::max();
        return static_cast<File>((uint64_t{colour} * alpha + uint64_t{background} * (full - alpha) + full / 2) / full);
    } else {
        const float a = static_cast<float>(alpha);
        return static_cast<File>(static_cast<float>(colour) * a + static_cast<float>(background) * (1.0f - a));
    }
}

// A row of straight colour with alpha, each pixel a fixed shuffle: apart from the
// general loop, where a store through a byte pointer could alias its bounds and keeps
// the loop from vectorising.
template <class HostChannel, class File>
void StraightRow(File* __restrict out, const typename ChannelTraits<HostChannel>::Pixel* __restrict in, int32_t width) {
    // Writes four channels a pixel whatever the writer holds, so it is for output with alpha only.
    // __restrict is a promise that the two rows do not overlap.
    for (int32_t i = 0; i < width; ++i) {
        out[4 * i + 0] = FromHost<File>(in[i].red);
        out[4 * i + 1] = FromHost<File>(in[i].green);
        out[4 * i + 2] = FromHost<File>(in[i].blue);
        out[4 * i + 3] = FromHost<File>(in[i].alpha);
    }
}

template <class HostChannel, class File>
void WriteRows(ImageFileWriter& output, const std::string& path, const PixelBuffer& image, int32_t left, int32_t top,
               int32_t width, int32_t height, bool associated, bool withAlpha,
               const std::array<uint8_t, 3>& background) {
    using Pixel = typename ChannelTraits<HostChannel>::Pixel;
    const int channels = withAlpha ? 4 : 3;
    // Brought to the file's values once, as OverBackground needs all its arguments in one range: a
    // background of 128 is 32896 in a 16-bit file.
    const File backRed = BackgroundChannel<File>(background[0]), backGreen = BackgroundChannel<File>(background[1]),
               backBlue = BackgroundChannel<File>(background[2]);
    // Rows of the file from rows of the image; reads the image only, so any thread may.
    const auto convert = [&](int64_t y, int64_t count, void* rows) {
        File* out = static_cast<File*>(rows);
        for (int64_t j = 0; j < count; ++j) {
            // y counts rows of the written rectangle, so row 0 is the image's row top, and in
            // starts at its column left.
            const Pixel* in = PixelAt<Pixel>(image, left, top + static_cast<int32_t>(y + j));
            if (withAlpha && !associated) {
                StraightRow<HostChannel>(out, in, width);
                // The general loop moves out along pixel by pixel; this branch skips that loop and
                // has to do it itself.
                out += static_cast<size_t>(width) * 4;
                continue;
            }
            for (int32_t i = 0; i < width; ++i, out += channels) {
                // Alpha and colour are both converted first, so association is rounded in the
                // file's range, where a later read divides it out.
                const File alpha = FromHost<File>(in[i].alpha);
                File red = FromHost<File>(in[i].red), green = FromHost<File>(in[i].green),
                     blue = FromHost<File>(in[i].blue);
                if (!withAlpha) {  // laid over the background
                    red = OverBackground(red, alpha, backRed);
                    green = OverBackground(green, alpha, backGreen);
                    blue = OverBackground(blue, alpha, backBlue);
                } else if (associated) {
                    red = Associate(red, alpha);
                    green = Associate(green, alpha);
                    blue = Associate(blue, alpha);
                }
                out[0] = red;
                out[1] = green;
                out[2] = blue;
                if (withAlpha) out[3] = alpha;
            }
        }
    };
    // convert holds references to this function's locals, so the writer has to be finished with it
    // when writeFromSource returns. It changes no shared state, and each call fills just the rows
    // it was given.
    if (output.takesRowSource()) {
        if (!output.writeFromSource(convert)) throw ToolError("cannot write " + path + ": " + output.error());
        return;
    }
    // Sized for a full chunk and reused for each: 1920 pixels of four channels make 1920 * 4 * 64
    // = 491520 values. A short last chunk fills only its beginning.
    std::vector<File> rows(static_cast<size_t>(width) * channels * RowsPerChunk);
    for (int32_t y = 0; y < height; y += RowsPerChunk) {
        const int32_t count = std::min(RowsPerChunk, height - y);
        convert(y, count, rows.data());
        if (!output.writeRows(y, count, rows.data())) throw ToolError("cannot write " + path + ": " + output.error());
    }
}

template <class HostChannel>
void WriteAs(ChannelType type, ImageFileWriter& output, const std::string& path, const PixelBuffer& image, int32_t left,
             int32_t top, int32_t width, int32_t height, bool associated, bool withAlpha,
             const std::array<uint8_t, 3>& background) {
    // type is what the writer opened with, not what was asked of it: File has to match the layout
    // the writer expects of the rows.
    switch (type) {
        case ChannelType::UInt8:
            return WriteRows<HostChannel, uint8_t>(output, path, image, left, top, width, height, associated, withAlpha,
                                                   background);
        case ChannelType::UInt16:
            return WriteRows<HostChannel, uint16_t>(output, path, image, left, top, width, height, associated,
                                                    withAlpha, background);
        case ChannelType::Half:
            return WriteRows<HostChannel, half>(output, path, image, left, top, width, height, associated, withAlpha,
                                                background);
        case ChannelType::Float: break;
    }
    WriteRows<HostChannel, float>(output, path, image, left, top, width, height, associated, withAlpha, background);
}

}  // namespace

LayerImage::LayerImage(PixelDepth depth, int32_t width, int32_t height)
    : depth_(depth), width_(width), height_(height) {
    // Zero in every channel, alpha included, is transparent black. The cast comes first so the
    // whole product is formed in size_t.
    pixels_.assign(static_cast<size_t>(width) * height * PixelSize(depth), 0);
}

// Takes over the old pixels when the byte counts are equal, whatever the sides: 100 x 50 can serve
// 50 x 100 at the same depth. The contents are then left over from the earlier picture, so the
// caller must write every pixel.
LayerImage::LayerImage(PixelDepth depth, int32_t width, int32_t height, LayerImage&& storage)
    : depth_(depth), width_(width), height_(height) {
    const size_t bytes = static_cast<size_t>(width) * height * PixelSize(depth);
    if (storage.pixels_.size() == bytes) {
        pixels_ = std::move(storage.pixels_);
        // Leaves the donor a plain empty image, its sides no longer describing pixels it has given
        // away. A donor of another size is not touched.
        storage = LayerImage();
    } else {
        pixels_.resize(bytes);
    }
}

// Hands out a writable pointer from a const image, which ReadPixels uses to fill it. The buffer
// owns nothing and must not outlive the pixels.
PixelBuffer LayerImage::view() const {
    PixelBuffer buffer;
    buffer.data = const_cast<unsigned char*>(pixels_.data());
    buffer.width = width_;
    buffer.height = height_;
    // Rows are packed, with no padding between them.
    buffer.rowBytes = width_ * PixelSize(depth_);
    buffer.extentHint = Rect{0, 0, width_, height_};
    buffer.depth = depth_;
    return buffer;
}

// Half and Float both render at 32 bits, so ChannelTypeFor does not give Half back: it answers
// Float for that depth.
PixelDepth DefaultDepthFor(ChannelType type) {
    switch (type) {
        case ChannelType::UInt8: return PixelDepth::Depth8;
        case ChannelType::UInt16: return PixelDepth::Depth16;
        default: return PixelDepth::Depth32;
    }
}

ChannelType ChannelTypeFor(PixelDepth depth) {
    switch (depth) {
        case PixelDepth::Depth8: return ChannelType::UInt8;
        case PixelDepth::Depth16: return ChannelType::UInt16;
        case PixelDepth::Depth32: break;
    }
    return ChannelType::Float;
}

ReadImage ReadLayerImage(const std::string& path, std::optional<PixelDepth> depth, uint64_t maxPixels,
                         uint64_t maxBytes, LayerImage* reuse) {
    std::string why;
    ReadLimits limits;
    // Caps the count at 2^48, so the reader can refuse such a file early; the sides themselves are
    // tested in the overload below.
    limits.maxPixels = std::min<uint64_t>(maxPixels, static_cast<uint64_t>(MaxSide) * MaxSide);
    limits.maxBytes = maxBytes;
    std::unique_ptr<ImageFileReader> input = OpenImageFile(path, &why, limits);
    if (!input) throw ToolError("cannot read " + path + ": " + why);
    return ReadLayerImage(*input, path, depth, maxPixels, maxBytes, reuse);
}

ReadImage ReadLayerImage(ImageFileReader& reader, const std::string& path, std::optional<PixelDepth> depth,
                         uint64_t maxPixels, uint64_t maxBytes, LayerImage* reuse) {
    ImageFileReader* input = &reader;
    const FileHeader& header = input->header();
    if (header.width <= 0 || header.height <= 0 || header.channels <= 0) {
        throw ToolError("cannot read " + path + ": the image is empty");
    }
    if (header.depth > 1) throw ToolError("cannot read " + path + ": volume images are not supported");
    // Formed only after the sides are known to be positive. Very large sides could wrap the
    // product, which is why the next test also holds each side to MaxSide.
    const uint64_t pixels = static_cast<uint64_t>(header.width) * static_cast<uint64_t>(header.height);
    if (pixels > maxPixels || header.width > MaxSide || header.height > MaxSide) {
        throw ToolError("cannot read " + path + ": " + PixelLimitText(header.width, header.height, maxPixels));
    }

    ReadImage result;
    result.layout.channelType = header.type;
    result.layout.originX = header.x;
    result.layout.originY = header.y;
    result.layout.display = header.display;
    result.layout.iccProfile = header.iccProfile;
    const ChannelMap map = MapChannels(header);
    // Without a mapped alpha there is nothing to divide out, whatever the header says.
    result.layout.associatedAlpha = map.alpha >= 0 && header.associatedAlpha;
    // Left null when there is neither an attribute nor a compression to pass on; WriteLayerImage
    // tests for that.
    if (!header.metadata.attributes.empty() || !header.metadata.compression.empty()) {
        result.layout.metadata = std::make_shared<const FileMetadata>(header.metadata);
    }
    // Only the names are noted here; ReadExtraChannels fetches the values.
    for (const int c : ExtraChannelsOf(header, map)) result.layout.extraChannels.push_back(ChannelName(header, c));
    const PixelDepth renderDepth = depth.value_or(DefaultDepthFor(result.layout.channelType));
    // Held twice while the frame renders (here and in the host's input world), and
    // while reading, beside the reader's own buffers, a chunk of rows in the file's type.
    const uint64_t chunkBytes = static_cast<uint64_t>(header.width) * static_cast<uint64_t>(map.channelEnd) *
                                RowsPerChunk * ChannelBytes(header.type);
    // Tested before the layer is allocated. For an 8-bit file 1920 wide with four channels,
    // chunkBytes is 1920 * 4 * 64 * 1 = 491520.
    const uint64_t bytes = 2 * pixels * static_cast<uint64_t>(PixelSize(renderDepth)) + chunkBytes + header.readerBytes;
    if (bytes > maxBytes) {
        throw ToolError("cannot read " + path + ": " + MemoryLimitText(header.width, header.height, bytes, maxBytes));
    }
    // Every pixel is read, so the image is not cleared first.
    LayerImage none;
    // The sides fit int32_t because they passed the MaxSide test. A reuse image of the right size
    // is emptied by this; without one, the empty none stands in.
    result.image = LayerImage(renderDepth, static_cast<int32_t>(header.width), static_cast<int32_t>(header.height),
                              std::move(reuse != nullptr ? *reuse : none));
    // Only the type of channel matters: it selects the host's channel type.
    DispatchDepth(renderDepth, [&](auto channel) {
        ReadAs<decltype(channel)>(result.layout.channelType, *input, path, map, result.layout.associatedAlpha,
                                  result.image);
    });
    return result;
}

// Opens the file again, apart from ReadLayerImage, and reads it as float; a file with no extra
// channels gives empty names and values.
std::shared_ptr<const ExtraChannels> ReadExtraChannels(const std::string& path, uint64_t maxBytes) {
    std::string why;
    std::unique_ptr<ImageFileReader> input = OpenImageFile(path, &why);
    if (!input) throw ToolError("cannot read " + path + ": " + why);
    const FileHeader& header = input->header();
    const std::vector<int> extra = ExtraChannelsOf(header, MapChannels(header));
    const auto width = static_cast<size_t>(header.width), height = static_cast<size_t>(header.height);
    const auto channels = static_cast<size_t>(header.channels);
    auto read = std::make_shared<ExtraChannels>();
    read->width = header.width;
    read->height = header.height;
    const size_t chunk = RowsPerChunk;
    // The kept channels of the whole picture plus one chunk of all channels, as floats: 1000 x 500
    // with one extra among five is 1000 * (500 + 64 * 5) * 4 = 3280000 bytes.
    const uint64_t bytes = width * (height * extra.size() + chunk * channels) * sizeof(float);
    if (bytes > maxBytes) {
        throw ToolError("cannot read the extra channels of " + path + ": " +
                        MemoryLimitText(header.width, header.height, bytes, maxBytes));
    }
    for (const int c : extra) {
        read->names.push_back(ChannelName(header, c));
        const size_t at = static_cast<size_t>(c);
        // The values are held as float, so the stored type is noted for a writer; a header whose
        // channels share one type lists none.
        read->types.push_back(at < header.channelTypes.size() ? header.channelTypes[at] : header.type);
    }
    read->values.resize(width * height * extra.size());
    std::vector<float> rows(width * chunk * channels);
    for (size_t y = 0; y < height; y += chunk) {
        const size_t count = std::min(chunk, height - y);
        // All channels are read, since the extras may lie anywhere among them.
        if (!input->readRows(static_cast<int64_t>(y), static_cast<int64_t>(count), header.channels, ChannelType::Float,
                             rows.data())) {
            throw ToolError("cannot read " + path + ": " + input->error());
        }
        for (size_t p = 0; p < count * width; ++p) {
            for (size_t e = 0; e < extra.size(); ++e) {
                // Extras are interleaved pixel by pixel: with two of them and a width of 1000,
                // extra 1 of pixel 5 in row 64 is at (64000 + 5) * 2 + 1 = 128011.
                read->values[(y * width + p) * extra.size() + e] = rows[p * channels + static_cast<size_t>(extra[e])];
            }
        }
    }
    return read;
}

void WriteLayerImage(const std::string& path, const PixelBuffer& image, int32_t left, int32_t top, int32_t width,
                     int32_t height, const FileLayout& layout, FileWindow origin) {
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    // A bare file name has an empty parent and means the current directory. With the error code
    // passed, a path that cannot be examined counts as no directory instead of throwing another
    // exception type.
    if (!directory.empty() && !std::filesystem::is_directory(directory, ignored)) {
        throw ToolError("cannot write " + path + ": there is no directory " + directory.string());
    }
    // Declared in this order so that, on every way out, the writer lets go of its file
    // before the temporary file is removed.
    TemporaryFile file(path);
    std::string why;
    // The format comes from the final path, not from the temporary name.
    std::unique_ptr<ImageFileWriter> output = CreateImageFile(path, &why);
    if (!output) throw ToolError("cannot write " + path + ": " + why);
    WriteLayerImage(*output, file.path(), path, image, left, top, width, height, layout, origin);
    // The writer goes before the commit, which is reached only when nothing above has thrown.
    output.reset();
    file.commit();
}

void WriteLayerImage(ImageFileWriter& writer, const std::string& writtenPath, const std::string& path,
                     const PixelBuffer& image, int32_t left, int32_t top, int32_t width, int32_t height,
                     const FileLayout& layout, FileWindow origin) {
    ImageFileWriter* output = &writer;
    const std::string format = output->formatName();
    const bool withAlpha = output->supportsAlpha();
    // OpenEXR colour is written associated, TIFF as the layout says, and every other format
    // straight.
    const bool associated = withAlpha && (format == "openexr" || (format == "tiff" && layout.associatedAlpha));

    // The writer's messages name the file it was given: show the final name instead.
    auto failure = [&](std::string message) {
        for (size_t at = message.find(writtenPath); !writtenPath.empty() && at != std::string::npos;
             at = message.find(writtenPath, at)) {
            message.replace(at, writtenPath.size(), path);
        }
        return ToolError("cannot write " + path + ": " + message);
    };
    WriteHeader header;
    header.width = width;
    header.height = height;
    // Must agree with the channels WriteRows packs, which it also derives from withAlpha.
    header.channels = withAlpha ? 4 : 3;
    header.type = layout.channelType;
    header.associatedAlpha = associated;
    header.x = origin.x;
    header.y = origin.y;
    header.display = layout.display;
    header.iccProfile = layout.iccProfile;
    if (layout.metadata) {
        // This and extras are plain pointers into what layout holds, so layout must live until the
        // writer is done.
        header.attributes = &layout.metadata->attributes;
        // A compression name is carried over only within one format, as another may not know it.
        if (layout.metadata->format == format) header.compression = layout.metadata->compression;
    }
    // Set last, so an explicit choice wins over the source file's; with neither, the empty name
    // leaves it to the writer.
    if (!layout.compression.empty()) header.compression = layout.compression;
    header.extras = layout.extras.get();
    if (!output->open(writtenPath, header)) throw failure(output->error());
    DispatchDepth(image.depth, [&](auto channel) {
        WriteAs<decltype(channel)>(output->openedType(), *output, path, image, left, top, width, height, associated,
                                   withAlpha, layout.background);
    });
    // Writing can still fail while the file is being finished, so this result decides whether the
    // path overload goes on to commit.
    if (!output->close()) throw failure(output->error());
}

}  // namespace brevan::cli
