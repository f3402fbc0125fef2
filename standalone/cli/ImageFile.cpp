/*
 * Reads an image file into a LayerImage at the host's depth and writes a rectangle of a
 * PixelBuffer to a file, both through OpenImageIO. The file's channel type and the host's depth
 * are known only at run time; switches turn them into one template instance of ReadPixels or
 * WriteRows, which works through the image in chunks of rows. Colour is straight in memory, so
 * reading divides associated alpha out and writing multiplies it in where the file needs that.
 * Output goes to a temporary name and takes its final one only after the format writer and the
 * byte writer have closed without an error.
 */
#include "ImageFile.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/half.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

namespace brevan::cli {

namespace {

using OIIO::TypeDesc;

// The layer's sides are limited so every row and offset the renderer forms fits its
// 32-bit integers with room to grow by the reflection.
constexpr int64_t MaxSide = int64_t{1} << 24;
// Bounds the conversion buffer by width instead of image size: 4000 pixels of four float channels
// take 4000 * 16 * 64 = 4096000 bytes, however tall the image is.
constexpr int RowsPerChunk = 64;

// Trailing newlines and spaces go, so the text can end a one-line error; a text of nothing else
// counts as empty.
std::string OiioMessage(const std::string& text) {
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return message.empty() ? "unknown error" : message;
}

// Declared without a body, so using a channel type that has no specialisation below fails the
// build at link time.
template <class Channel> TypeDesc TypeOf();
template <> TypeDesc TypeOf<uint8_t>() { return TypeDesc::UINT8; }
template <> TypeDesc TypeOf<uint16_t>() { return TypeDesc::UINT16; }
template <> TypeDesc TypeOf<half>() { return TypeDesc::HALF; }
template <> TypeDesc TypeOf<float>() { return TypeDesc::FLOAT; }

// Other types, such as 32-bit integers and doubles, count as Float; OpenImageIO converts them when
// the read asks for a float buffer.
ChannelType ChannelTypeOf(TypeDesc type) {
    switch (type.basetype) {
        case TypeDesc::UINT8: return ChannelType::UInt8;
        case TypeDesc::UINT16: return ChannelType::UInt16;
        case TypeDesc::HALF: return ChannelType::Half;
        default: return ChannelType::Float;
    }
}

TypeDesc TypeDescOf(ChannelType type) {
    switch (type) {
        case ChannelType::UInt8: return TypeDesc::UINT8;
        case ChannelType::UInt16: return TypeDesc::UINT16;
        case ChannelType::Half: return TypeDesc::HALF;
        case ChannelType::Float: break;
    }
    return TypeDesc::FLOAT;
}

// ---- Straight and associated colour, in a file's own channel values ----

template <class Channel> Channel Unassociate(Channel colour, Channel alpha) {
    // Works in 64 bits because 2 * 65535 * 65535 does not fit in 32. In 8 bits, colour 64 under
    // alpha 128 gives (2 * 64 * 255 + 128) / 256 = 128, and Associate turns 128 back into 64.
    if constexpr (std::is_integral_v<Channel>) {
        constexpr uint64_t full = std::numeric_limits<Channel>::max();
        // With no alpha there is nothing to divide by, so the stored colour is kept as it is.
        if (alpha == 0) return colour;
        // Rounded to nearest, so associating again gives back the stored value.
        const uint64_t straight = (2 * uint64_t{colour} * full + alpha) / (2 * uint64_t{alpha});
        // A colour larger than its alpha would come out above full: 200 under alpha 100 gives 510,
        // which is capped at 255.
        return static_cast<Channel>(std::min(straight, full));
    } else {
        // Reals are not capped, so straight values above 1 survive.
        return alpha == 0.0f ? colour : colour / alpha;
    }
}

template <class Channel> Channel Associate(Channel colour, Channel alpha) {
    // Adding full / 2 rounds to nearest: 200 under alpha 128 is (25600 + 127) / 255 = 100. Half
    // values are multiplied in float and rounded to half once, at the end.
    if constexpr (std::is_integral_v<Channel>) {
        constexpr uint64_t full = std::numeric_limits<Channel>::max();
        return static_cast<Channel>((uint64_t{colour} * alpha + full / 2) / full);
    } else {
        return static_cast<Channel>(static_cast<float>(colour) * static_cast<float>(alpha));
    }
}

// ---- Host channel values to a file's ----

uint8_t UnitToByte(double value, double full) {
    if (!(value > 0.0)) return 0;  // NaN too
    // Values from 1 up, infinity included, are settled here, so the cast below sees only numbers
    // that fit: 0.5 gives 127.5 + 0.5 = 128.
    if (value >= 1.0) return static_cast<uint8_t>(full);
    return static_cast<uint8_t>(value * full + 0.5);
}

template <class File> File FromHost(uint8_t v) {
    // 65535 is 255 * 257, so widening a byte by 257 is exact at both ends: 0 stays 0 and 255
    // becomes 65535.
    if constexpr (std::is_same_v<File, uint8_t>) return v;
    else if constexpr (std::is_same_v<File, uint16_t>) return static_cast<uint16_t>(v * 257);
    else return static_cast<File>(static_cast<float>(v) / 255.0f);
}
template <class File> File FromHost(uint16_t v) {
    // The host's 16-bit white is 32768, not 65535. Anything above it is clamped before going to an
    // integer file.
    const uint32_t host = std::min<uint32_t>(v, 32768);
    // 16384 is half the divisor, for rounding to nearest: a host value of 16384 gives 4194304 /
    // 32768 = 128.
    if constexpr (std::is_same_v<File, uint8_t>) return static_cast<uint8_t>((host * 255 + 16384) / 32768);
    else if constexpr (std::is_same_v<File, uint16_t>) return HostToFile16(host);
    else return static_cast<File>(static_cast<float>(v) / 32768.0f);
}
template <class File> File FromHost(float v) {
    if constexpr (std::is_same_v<File, uint8_t>) {
        return UnitToByte(v, 255.0);
    } else if constexpr (std::is_same_v<File, uint16_t>) {
        // Written as a negation so that NaN becomes 0 too; casting it to an integer would be
        // undefined.
        if (!(v > 0.0f)) return 0;
        if (v >= 1.0f) return 65535;
        return static_cast<uint16_t>(static_cast<double>(v) * 65535.0 + 0.5);
    } else {
        // Values below 0 and above 1 are kept for real-valued files; those too large for half
        // become infinity there.
        return static_cast<File>(v);
    }
}

// ---- Reading ----

struct ChannelMap {
    // Indices into one pixel's channels as the file stores them. For a grey image all three
    // colours name the same channel.
    int red = 0, green = 0, blue = 0;
    int alpha = -1;     // -1: the file has none
    int channelEnd = 1; // channels 0 .. channelEnd-1 are read
};

ChannelMap MapChannels(const OIIO::ImageSpec& header) {
    ChannelMap map;
    // An alpha index outside the file's channels is treated as no alpha.
    map.alpha = (header.alpha_channel >= 0 && header.alpha_channel < header.nchannels) ? header.alpha_channel : -1;
    std::vector<int> colour;
    // Takes the first three channels that are not alpha, in file order, without looking at their
    // names. Further channels are ignored.
    for (int c = 0; c < header.nchannels && colour.size() < 3; ++c) {
        if (c != map.alpha) colour.push_back(c);
    }
    // One or two colour channels are shown as grey from the first. Grey plus alpha gives red,
    // green and blue 0, alpha 1 and channelEnd 2; a file with alpha alone uses channel 0 as its
    // grey as well.
    if (colour.size() < 3) colour.assign(3, colour.empty() ? 0 : colour[0]);  // grey
    map.red = colour[0];
    map.green = colour[1];
    map.blue = colour[2];
    map.channelEnd = std::max({map.red, map.green, map.blue, map.alpha}) + 1;
    return map;
}

// A file's channel value as the host's. Integers round to nearest; reals clamp to
// 0..1 on their way to integers.
template <class Host, class File> Host ToHost(File v) {
    if constexpr (std::is_same_v<File, uint8_t>) {
        // For the 16-bit host, 255 becomes exactly 32768 and 128 becomes (4194304 + 127) / 255 =
        // 16448; adding 127, about half the divisor, rounds to nearest.
        if constexpr (std::is_same_v<Host, uint8_t>) return v;
        else if constexpr (std::is_same_v<Host, uint16_t>) return static_cast<uint16_t>((v * 32768u + 127u) / 255u);
        else return static_cast<float>(v) / 255.0f;
    } else if constexpr (std::is_same_v<File, uint16_t>) {
        // The largest product, 65535 * 255 + 32767, is about 16.7 million, so 32-bit unsigned
        // arithmetic is enough here.
        if constexpr (std::is_same_v<Host, uint8_t>) return static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
        else if constexpr (std::is_same_v<Host, uint16_t>) return FileToHost16(v);
        else return static_cast<float>(v) / 65535.0f;
    } else {
        const float real = static_cast<float>(v);
        if constexpr (std::is_same_v<Host, uint8_t>) {
            return UnitToByte(real, 255.0);
        } else if constexpr (std::is_same_v<Host, uint16_t>) {
            // NaN and negatives become 0, and values from 1 up become host white, so the last cast
            // stays within 0..32768.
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
void ReadPixels(OIIO::ImageInput& input, const std::string& path, const ChannelMap& map, bool associated,
                const LayerImage& image) {
    using Pixel = typename ChannelTraits<Host>::Pixel;
    const int32_t width = image.width();
    const int32_t height = image.height();
    const int channels = map.channelEnd;
    // Alpha for files that have none: full for integers, 1 for reals.
    File opaque;
    if constexpr (std::is_integral_v<File>) opaque = std::numeric_limits<File>::max();
    else opaque = static_cast<File>(1.0f);

    // The cast comes first so the product is formed in size_t: at the largest width, 2^24 * 4 * 64
    // is 2^32, too much for an int. One buffer serves all chunks.
    std::vector<File> rows(static_cast<size_t>(width) * channels * RowsPerChunk);
    const PixelBuffer view = image.view();
    // Scanlines are numbered from the image's own origin, which OpenEXR files may place away from
    // 0, while the rows of the view start at 0.
    const int ybegin = input.spec().y;
    for (int32_t top = 0; top < height; top += RowsPerChunk) {
        const int32_t count = std::min(RowsPerChunk, height - top);
        // Asks for channels 0 up to channelEnd, packed without gaps, which the row and pixel steps
        // below rely on. On the last chunk only count rows are filled.
        if (!input.read_scanlines(0, 0, ybegin + top, ybegin + top + count, 0, 0, channels, TypeOf<File>(),
                                  rows.data())) {
            throw ToolError("cannot read " + path + ": " + OiioMessage(input.geterror()));
        }
        for (int32_t j = 0; j < count; ++j) {
            Pixel* out = PixelAt<Pixel>(view, 0, top + j);
            const File* in = rows.data() + static_cast<size_t>(j) * width * channels;
            for (int32_t i = 0; i < width; ++i, in += channels) {
                const File alpha = map.alpha >= 0 ? in[map.alpha] : opaque;
                // Integer channels are made straight in the file's own type, before any conversion
                // to the host's, so a 16-bit file loses no precision ahead of the division.
                if constexpr (std::is_integral_v<File>) {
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
        }
    }
}

// Turns the run-time channel type into a template argument. Float leaves the switch and is handled
// by the last line.
template <class Host>
void ReadAs(ChannelType type, OIIO::ImageInput& input, const std::string& path, const ChannelMap& map,
            bool associated, const LayerImage& image) {
    switch (type) {
        case ChannelType::UInt8: return ReadPixels<uint8_t, Host>(input, path, map, associated, image);
        case ChannelType::UInt16: return ReadPixels<uint16_t, Host>(input, path, map, associated, image);
        case ChannelType::Half: return ReadPixels<half, Host>(input, path, map, associated, image);
        case ChannelType::Float: break;
    }
    ReadPixels<float, Host>(input, path, map, associated, image);
}

// ---- Writing ----

// The temporary files being written, for an interrupted run to remove.
std::mutex pendingMutex;
// A path is listed from the constructor of its TemporaryFile to the destructor. pendingMutex must
// be held for any access, as several files may be written at once.
std::set<std::string> pendingFiles;

// A file being written under a temporary name; removed unless committed.
class TemporaryFile {
public:
    // For "out/a.png" the name is "out/.a.png.brevan-", then the process id, a dash and the
    // counter. Sharing the directory keeps the later rename within one file system. The extension
    // is no longer last, so a format has to be chosen from the final path.
    explicit TemporaryFile(const std::string& finalPath) : finalPath_(finalPath) {
        // Process id and counter together keep names apart between processes and between threads;
        // the counter is atomic for the latter.
        static std::atomic<unsigned> counter{0};
        const std::filesystem::path target(finalPath);
        std::string name(1, '.');
        name += target.filename().string();
        name += ".brevan-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        path_ = (target.parent_path() / name).string();
        std::lock_guard<std::mutex> lock(pendingMutex);
        pendingFiles.insert(path_);
    }
    ~TemporaryFile() {
        // The file goes before its entry does, so an interruption in between still finds the path
        // listed. Removing a file that was not yet created simply fails.
        if (!committed_) std::remove(path_.c_str());
        std::lock_guard<std::mutex> lock(pendingMutex);
        pendingFiles.erase(path_);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    // Call it after the file's bytes are closed. The rename replaces an existing file in one step;
    // if it fails, committed_ stays false and the destructor deletes the temporary file.
    void commit() {
        std::error_code error;
        std::filesystem::rename(path_, finalPath_, error);
        if (error) throw ToolError("cannot write " + finalPath_ + ": " + error.message());
        committed_ = true;
    }

private:
    std::string finalPath_;
    std::string path_;
    bool committed_ = false;
};

// The bytes of an image writer, through a file descriptor whose every failure (a full
// disk, an I/O error) is kept: some formats' writers ignore a short write and report
// success over a cut-off file, and some leave the process on one. Each write is
// reported to the writer as whole; what failed is reported by error() once closed.
class CheckedFileWriter final : public OIIO::Filesystem::IOProxy {
public:
    explicit CheckedFileWriter(const std::string& path) : IOProxy(path, Write) {
        // Opened for reading as well, because pread would fail on a write-only descriptor. A
        // failure to open is recorded, not thrown, and shows in opened() and error().
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) Fail(errno);
    }
    ~CheckedFileWriter() override { close(); }
    CheckedFileWriter(const CheckedFileWriter&) = delete;
    CheckedFileWriter& operator=(const CheckedFileWriter&) = delete;

    const char* proxytype() const override { return "checked-file"; }
    bool opened() const override { return fd_ >= 0; }
    // The data reaches the disk before the file can take its final name: a disk that
    // fills up late says so here.
    void close() override {
        // Makes a second close do nothing, which the destructor relies on after an explicit close.
        // error() stays readable afterwards.
        if (fd_ < 0) return;
        if (::fsync(fd_) != 0) Fail(errno);
        if (::close(fd_) != 0) Fail(errno);
        fd_ = -1;
        m_mode = Closed;
    }
    // Only moves m_pos; the descriptor's own position is not used. Seeking past the end is
    // allowed, and a later write there leaves a gap.
    bool seek(int64_t offset) override {
        if (offset < 0) return false;
        m_pos = offset;
        return true;
    }
    size_t read(void* buffer, size_t size) override {
        const size_t done = pread(buffer, size, m_pos);
        m_pos += static_cast<int64_t>(done);
        return done;
    }
    size_t pread(void* buffer, size_t size, int64_t offset) override {
        if (fd_ < 0) return 0;
        const ssize_t done = ::pread(fd_, buffer, size, offset);
        return done > 0 ? static_cast<size_t>(done) : 0;
    }
    // pwrite reports the full size even after a failure, so m_pos advances as the format writer
    // expects.
    size_t write(const void* buffer, size_t size) override {
        const size_t done = pwrite(buffer, size, m_pos);
        m_pos += static_cast<int64_t>(done);
        return done;
    }
    size_t pwrite(const void* buffer, size_t size, int64_t offset) override {
        const char* bytes = static_cast<const char*>(buffer);
        // Carries on after a short write: if 60 of 100 bytes go out, the next call writes 40 at
        // offset + 60. Once an error is kept, nothing more is written.
        for (size_t done = 0; done < size && fd_ >= 0 && error_ == 0;) {
            const ssize_t n = ::pwrite(fd_, bytes + done, size - done, offset + static_cast<int64_t>(done));
            // A signal arriving before any byte was written is no failure; the same piece is tried
            // again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write of 0 bytes sets no errno, so it is recorded as a full disk instead of
                // looping forever.
                Fail(n < 0 ? errno : ENOSPC);
                break;
            }
            done += static_cast<size_t>(n);
        }
        // Counts the bytes as written even when they failed, so that size() agrees with what
        // write() reported.
        end_ = std::max(end_, offset + static_cast<int64_t>(size));
        return size;
    }
    size_t size() const override { return static_cast<size_t>(end_); }

    // errno of the first failure, or 0.
    int error() const { return error_; }

private:
    void Fail(int error) {
        // Keeps the first error, since later ones may only follow from it. A zero errno becomes
        // EIO, so a failure cannot read as success.
        if (error_ == 0) error_ = error != 0 ? error : EIO;
    }
    int fd_ = -1;
    int error_ = 0;
    int64_t end_ = 0;
};

// Copies the rectangle at left, top out of image, converting to File before alpha is applied. The
// rectangle must lie within image, as rows are addressed straight from these numbers.
template <class HostChannel, class File>
void WriteRows(OIIO::ImageOutput& output, const std::string& path, const PixelBuffer& image, int32_t left,
               int32_t top, int32_t width, int32_t height, bool associated, bool withAlpha) {
    using Pixel = typename ChannelTraits<HostChannel>::Pixel;
    const int channels = withAlpha ? 4 : 3;
    std::vector<File> rows(static_cast<size_t>(width) * channels * RowsPerChunk);
    for (int32_t y = 0; y < height; y += RowsPerChunk) {
        const int32_t count = std::min(RowsPerChunk, height - y);
        File* out = rows.data();
        for (int32_t j = 0; j < count; ++j) {
            const Pixel* in = PixelAt<Pixel>(image, left, top + y + j);
            for (int32_t i = 0; i < width; ++i, out += channels) {
                const File alpha = FromHost<File>(in[i].alpha);
                File red = FromHost<File>(in[i].red), green = FromHost<File>(in[i].green),
                     blue = FromHost<File>(in[i].blue);
                // A red of 200 under alpha 128 in 8 bits is written as 100 in both cases; the
                // difference is whether alpha follows it.
                if (associated || !withAlpha) {  // without alpha: flattened over black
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
        // Rows are numbered from 0, because the header was made without an origin. The last chunk
        // may hold fewer than RowsPerChunk rows.
        if (!output.write_scanlines(y, y + count, 0, TypeOf<File>(), rows.data())) {
            throw ToolError("cannot write " + path + ": " + OiioMessage(output.geterror()));
        }
    }
}

// The counterpart of ReadAs: picks the file's channel type, while HostChannel is already fixed by
// the image's depth.
template <class HostChannel>
void WriteAs(ChannelType type, OIIO::ImageOutput& output, const std::string& path, const PixelBuffer& image,
             int32_t left, int32_t top, int32_t width, int32_t height, bool associated, bool withAlpha) {
    switch (type) {
        case ChannelType::UInt8:
            return WriteRows<HostChannel, uint8_t>(output, path, image, left, top, width, height, associated,
                                                   withAlpha);
        case ChannelType::UInt16:
            return WriteRows<HostChannel, uint16_t>(output, path, image, left, top, width, height, associated,
                                                    withAlpha);
        case ChannelType::Half:
            return WriteRows<HostChannel, half>(output, path, image, left, top, width, height, associated,
                                                withAlpha);
        case ChannelType::Float: break;
    }
    WriteRows<HostChannel, float>(output, path, image, left, top, width, height, associated, withAlpha);
}

// Half counts as 32 like float, so a format that drops either of them to bytes is noticed in the
// same way.
int BitsOf(ChannelType type) {
    switch (type) {
        case ChannelType::UInt8: return 8;
        case ChannelType::UInt16: return 16;
        default: return 32;
    }
}

}  // namespace

// Takes the mutex, so it must not run in a signal handler or while the mutex is held. A writer
// still at work on another thread then fails at its rename, as its temporary file is gone.
void RemovePendingFiles() {
    std::lock_guard<std::mutex> lock(pendingMutex);
    for (const std::string& path : pendingFiles) std::remove(path.c_str());
    pendingFiles.clear();
}

// The empty parentheses after new[] zero the memory, so a new image is transparent black. The cast
// makes the size product size_t from its first factor.
LayerImage::LayerImage(PixelDepth depth, int32_t width, int32_t height)
    : depth_(depth), width_(width), height_(height),
      pixels_(new unsigned char[static_cast<size_t>(width) * height * PixelSize(depth)]()) {}

// The view does not own the pixels and is valid only as long as this image. Although the method is
// const, the data can be written through it, and ReadPixels fills the image that way.
PixelBuffer LayerImage::view() const {
    PixelBuffer buffer;
    buffer.data = pixels_.get();
    buffer.width = width_;
    buffer.height = height_;
    // Rows are packed with no padding, matching the allocation in the constructor.
    buffer.rowBytes = width_ * PixelSize(depth_);
    buffer.extentHint = Rect{0, 0, width_, height_};
    buffer.depth = depth_;
    return buffer;
}

std::string DescribeBytes(uint64_t bytes) {
    char text[32];
    if (bytes >= (uint64_t{1} << 30)) {
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    } else if (bytes >= (uint64_t{1} << 20)) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    } else {
        // Rounds up, so a single byte is shown as 1 KiB rather than 0.
        std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>((bytes + 1023) / 1024));
    }
    return text;
}

// Half and float both render at 32 bits, so values beyond 0..1 are kept.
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
                         uint64_t maxBytes) {
    // Keep associated and unassociated alpha as stored: PNG and unassociated TIFF
    // then come in untouched, and the header says which of the two it is.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto input = OIIO::ImageInput::open(path, &config);
    if (!input) {
        std::error_code ignored;
        if (!std::filesystem::exists(path, ignored)) throw ToolError("cannot read " + path + ": no such file");
        throw ToolError("cannot read " + path + ": " + OiioMessage(OIIO::geterror()));
    }
    const OIIO::ImageSpec& header = input->spec();
    // Must come before the casts to unsigned below, where a negative side would turn into a huge
    // number.
    if (header.width <= 0 || header.height <= 0 || header.nchannels <= 0) {
        throw ToolError("cannot read " + path + ": the image is empty");
    }
    if (header.depth > 1) throw ToolError("cannot read " + path + ": volume images are not supported");
    const uint64_t pixels = static_cast<uint64_t>(header.width) * static_cast<uint64_t>(header.height);
    // The side limit holds however high --max-pixels is set: an image of 20000000 x 1 is refused
    // because a side exceeds 16777216.
    if (pixels > maxPixels || header.width > MaxSide || header.height > MaxSide) {
        throw ToolError("cannot read " + path + ": " + std::to_string(header.width) + " x " +
                        std::to_string(header.height) + " pixels is more than the limit of " +
                        std::to_string(maxPixels) + " pixels (--max-pixels)");
    }

    ReadImage result;
    result.layout.channelType = ChannelTypeOf(header.format);
    const ChannelMap map = MapChannels(header);
    // The attribute is present when the file's colour is straight; without it, alpha that exists
    // is taken as associated and ReadPixels divides it out.
    result.layout.associatedAlpha = map.alpha >= 0 && header.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
    const PixelDepth renderDepth = depth.value_or(DefaultDepthFor(result.layout.channelType));
    // Held twice while the frame renders: here and in the host's input world.
    const uint64_t bytes = 2 * pixels * static_cast<uint64_t>(PixelSize(renderDepth));
    // Tested before the image is allocated. 4000 x 3000 pixels at 32-bit float, 16 bytes each,
    // need 2 * 12000000 * 16 = 384000000 bytes, shown as 366.2 MiB.
    if (bytes > maxBytes) {
        throw ToolError("cannot read " + path + ": " + std::to_string(header.width) + " x " +
                        std::to_string(header.height) + " pixels need " + DescribeBytes(bytes) +
                        ", more than the " + DescribeBytes(maxBytes) + " a frame may use (--max-memory)");
    }
    result.image = LayerImage(renderDepth, header.width, header.height);
    // Only the type of channel matters: it becomes the Host argument of ReadAs.
    DispatchDepth(renderDepth, [&](auto channel) {
        ReadAs<decltype(channel)>(result.layout.channelType, *input, path, map, result.layout.associatedAlpha,
                                  result.image);
    });
    input->close();
    return result;
}

void WriteLayerImage(const std::string& path, const PixelBuffer& image, int32_t left, int32_t top, int32_t width,
                     int32_t height, const FileLayout& layout) {
    // Declared in this order so that, on every way out, the writer lets go of its bytes
    // before they close, and they close before the temporary file is removed.
    TemporaryFile file(path);
    // Stays null for formats that write the file themselves.
    std::unique_ptr<CheckedFileWriter> bytes;
    // Chosen from the final name, because the temporary one does not end in the format's
    // extension.
    auto output = OIIO::ImageOutput::create(path);
    if (!output) throw ToolError("cannot write " + path + ": no image format is known for this file name");
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    // An empty directory means the current one. Testing here lets the message name the directory
    // instead of reporting a failed open.
    if (!directory.empty() && !std::filesystem::is_directory(directory, ignored)) {
        throw ToolError("cannot write " + path + ": there is no directory " + directory.string());
    }
    const std::string format = output->format_name();
    const bool withAlpha = output->supports("alpha") != 0;
    // OpenEXR stores associated colour; a TIFF follows the layout it was given; other formats with
    // alpha get straight colour.
    const bool associated = withAlpha && (format == "openexr" || (format == "tiff" && layout.associatedAlpha));

    OIIO::ImageSpec header(width, height, withAlpha ? 4 : 3, TypeDescOf(layout.channelType));
    if (withAlpha) header.alpha_channel = 3;
    // Without this mark OpenImageIO takes the colour as associated and would divide it by alpha
    // again for a format such as PNG.
    if (withAlpha && !associated) header.attribute("oiio:UnassociatedAlpha", 1);

    // Where the format's writer takes its bytes through a proxy, they go through one that
    // keeps every failure; the others write the file themselves and report what they find.
    const bool checked = output->supports("ioproxy") != 0;
    // The writer's messages name the file it was given: show the final name instead.
    auto failure = [&](std::string message) {
        // A message may hold the temporary path more than once, so the search goes on after a
        // replacement.
        for (size_t at = message.find(file.path()); at != std::string::npos; at = message.find(file.path(), at)) {
            message.replace(at, file.path().size(), path);
        }
        return ToolError("cannot write " + path + ": " + OiioMessage(message));
    };
    auto open = [&] {
        if (checked) {
            bytes = std::make_unique<CheckedFileWriter>(file.path());
            // The proxy has to be set before open. When open() runs a second time, a fresh writer
            // truncates the file and replaces the first, along with any error that one kept.
            output->set_ioproxy(bytes.get());
        }
        if (!output->open(file.path(), header)) throw failure(output->geterror());
    };
    open();
    // A format that lacks the requested type settles on another, so the type is read back from the
    // opened writer and the rows are converted to that.
    ChannelType written = ChannelTypeOf(output->spec().format);
    // A float layout written to PNG may open as 8 bits and is then reopened with 16. A format with
    // 8 bits only, such as JPEG, settles on 8 again, and that is used.
    if (BitsOf(written) < BitsOf(layout.channelType) && written == ChannelType::UInt8) {
        // The format has no float channels: take its 16-bit ones rather than 8 bits.
        output->close();
        header.set_format(TypeDesc::UINT16);
        open();
        written = ChannelTypeOf(output->spec().format);
    }
    DispatchDepth(image.depth, [&](auto channel) {
        WriteAs<decltype(channel)>(written, *output, path, image, left, top, width, height, associated, withAlpha);
    });
    // Some formats write their last data on closing, so a failure here counts like one in the
    // rows.
    if (!output->close()) throw failure(output->geterror());
    // The format writer must be gone before its proxy closes, so that it cannot write to a closed
    // file.
    output.reset();
    if (bytes) {
        bytes->close();
        // The format writer was told that its writes succeeded, so a full disk comes to light only
        // here. Throwing before commit() leaves an existing file at path untouched.
        if (bytes->error() != 0) {
            const std::error_code error(bytes->error(), std::system_category());
            throw ToolError("cannot write " + path + ": " + error.message());
        }
    }
    file.commit();
}

}  // namespace brevan::cli
