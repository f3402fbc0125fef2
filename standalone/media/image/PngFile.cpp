#include "standalone/media/image/PngFile.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "standalone/media/image/CheckedFile.h"
#include "platform/KeptStates.h"
#include "platform/PoolRowScheduler.h"
#include "standalone/media/image/DeflateParts.h"
#include "platform/FrameMemory.h"
#include "standalone/media/image/PngInflate.h"
#include "standalone/media/image/PngProfile.h"

namespace brevan::cli {

namespace {

// Zlib level 3 with the Up filter writes a 1920 x 2160 reflection in a third of the
// time of the usual level 6 with adaptive filters, for files about a quarter larger.
constexpr int CompressionLevel = 3;
// Filtered bytes deflated as one part: a 1920 x 2160 RGBA result makes 64 parts, which
// leave 16 threads less idle at the end than 32 would, and each part's flush and fresh
// code tables cost a few hundred bytes (0.2% of that file).
constexpr size_t PartBytes = size_t{1} << 18;

// The Up filter: each byte less the one above it.
void FilterUp(unsigned char* __restrict out, const unsigned char* __restrict row, const unsigned char* __restrict above,
              size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(row[i] - above[i]);
}

// A part's rows, kept from part to part and frame to frame.
struct PartBuffers {
    platform::FrameBytes raw, filtered;
};
// Never destroyed: a thread of the pool may still be using it as the process exits.
platform::KeptStates<PartBuffers>& KeptPartBuffers() {
    static auto* kept = new platform::KeptStates<PartBuffers>;
    return *kept;
}

// libpng reports errors by calling this, which must not return: it keeps the message
// and jumps back to the setjmp of the call in progress. The frames it leaves hold no
// object with a destructor.
[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
    auto* kept = static_cast<std::string*>(png_get_error_ptr(png));
    if (kept != nullptr) *kept = message != nullptr ? message : "unknown error";
    png_longjmp(png, 1);
}
void OnPngWarning(png_structp, png_const_charp) {}

// What libpng's reading message means, in the user's words: libpng says only "Read
// Error" when the file ends early.
std::string DescribeReadFailure(const std::string& said, FILE* file) {
    if (said == "Read Error") {
        if (file != nullptr && std::ferror(file)) return "the file could not be read (an input/output error)";
        return "the file ends before its image does: it is cut short";
    }
    if (said == "Not a PNG file") return "not a PNG file: it does not begin with the PNG signature";
    return "the PNG file is damaged (libpng: " + said + ")";
}

// The largest chunk read whole; libpng's own default.
constexpr uint64_t MaxChunkBytes = 8000000;

// PNG stores 16-bit samples big-endian.
constexpr bool SwapSixteenBits = std::endian::native == std::endian::little;

class PngReader final : public ImageFileReader {
public:
    ~PngReader() override {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
        if (file_ != nullptr) std::fclose(file_);
    }

    // Reads the header, and only the header: the tool weighs the size it claims before
    // anything is allocated for its rows. False with message_ set.
    bool open(const std::string& path, const ReadLimits& limits) {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) {
            message_ = std::strerror(errno);
            return false;
        }
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &libpngMessage_, OnPngError, OnPngWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (png_ == nullptr || info_ == nullptr) {
            message_ = "out of memory";
            return false;
        }
        if (setjmp(png_jmpbuf(png_))) return false;
        // The tool's own limits on the size speak first, naming their option.
        png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
        // No chunk the tool needs is large (the image data is read in pieces): a chunk
        // claiming more than this is refused before its buffer is allocated, and the
        // text, profile and metadata chunks, which may claim gigabytes, are skipped.
        png_set_chunk_malloc_max(png_, static_cast<png_alloc_size_t>(
                                           std::clamp<uint64_t>(limits.maxBytes, uint64_t{1} << 20, MaxChunkBytes)));
        static const png_byte skipped[] = "tEXt\0zTXt\0iTXt\0eXIf\0sPLT\0pCAL\0sCAL\0hIST\0";
        png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, skipped, 8);
        png_init_io(png_, file_);
        png_read_info(png_, info_);
        header_.iccProfile = PngProfile(png_, info_);
        header_.colourSpace = PngColourSpace(png_, info_);

        // The layout after the transforms start() sets up: palette to RGB, grey below
        // 8 bits to 8, a transparency chunk to an alpha channel.
        header_.width = png_get_image_width(png_, info_);
        header_.height = png_get_image_height(png_, info_);
        const int colour = png_get_color_type(png_, info_);
        const bool transparency = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
        switch (colour) {
            case PNG_COLOR_TYPE_GRAY: header_.channels = transparency ? 2 : 1; break;
            case PNG_COLOR_TYPE_GRAY_ALPHA: header_.channels = 2; break;
            case PNG_COLOR_TYPE_RGB_ALPHA: header_.channels = 4; break;
            default: header_.channels = transparency ? 4 : 3; break;  // RGB, palette
        }
        header_.alphaChannel = header_.channels % 2 == 0 ? header_.channels - 1 : -1;
        header_.type = png_get_bit_depth(png_, info_) == 16 ? ChannelType::UInt16 : ChannelType::UInt8;
        header_.associatedAlpha = false;
        // libpng's two row buffers and ours, and for an interlaced file the whole image.
        const uint64_t rowBytes = static_cast<uint64_t>(header_.width) * static_cast<uint64_t>(header_.channels) *
                                  (header_.type == ChannelType::UInt16 ? 2 : 1);
        const bool interlaced = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
        header_.readerBytes = 3 * rowBytes + (interlaced ? rowBytes * static_cast<uint64_t>(header_.height) : 0);
        // The image data (at most the rest of the file) and the filtered rows are held at
        // once to inflate them whole; only while that stays a small part of what may be used.
        const int bitDepth = png_get_bit_depth(png_, info_);
        if (!interlaced && !transparency && colour != PNG_COLOR_TYPE_PALETTE && (bitDepth == 8 || bitDepth == 16)) {
            const long here = std::ftell(file_);
            struct stat status {};
            if (here >= 8 && fstat(fileno(file_), &status) == 0 && status.st_size >= here) {
                wholeFrom_ = here - 8;
                wholeBytes_ = static_cast<uint64_t>(status.st_size) - static_cast<uint64_t>(wholeFrom_);
                const uint64_t extra = wholeBytes_ + InflatedPngRows::BytesFor(header_.height, rowBytes);
                if (extra <= limits.maxBytes / 4 && extra <= (uint64_t{1} << 40)) {
                    inflateWhole_ = true;
                    header_.readerBytes += extra;
                }
            }
        }
        return true;
    }

    const FileHeader& header() const override { return header_; }

    bool readRows(int64_t y, int64_t count, int channelEnd, ChannelType type, void* rows) override {
        if (!started_ && !start()) return false;
        if (type != header_.type || channelEnd < 1 || channelEnd > header_.channels || y != nextRow_ || count < 0 ||
            y + count > header_.height) {
            message_ = "rows were asked out of order or in another type";
            return false;
        }
        const size_t channelBytes = header_.type == ChannelType::UInt16 ? 2 : 1;
        const size_t pixelBytes = channelBytes * static_cast<size_t>(header_.channels);
        const size_t rowBytes = pixelBytes * static_cast<size_t>(header_.width);
        if (passes_ > 1 && whole_.empty()) {
            // Interlaced rows are complete only after the last pass: read all at once.
            whole_.resize(rowBytes * static_cast<size_t>(header_.height));
            if (!readInterlaced(rowBytes)) return false;
        }
        if (row_.size() < rowBytes) row_.resize(rowBytes);
        unsigned char* out = static_cast<unsigned char*>(rows);
        const size_t outPixel = channelBytes * static_cast<size_t>(channelEnd);
        for (int64_t j = 0; j < count; ++j) {
            const unsigned char* in;
            if (passes_ > 1) {
                in = whole_.data() + static_cast<size_t>(y + j) * rowBytes;
            } else {
                in = takeRow(y + j, rowBytes, channelBytes);
                if (in == nullptr) return false;
            }
            if (outPixel == pixelBytes) {
                std::memcpy(out, in, rowBytes);
                out += rowBytes;
            } else {
                for (int64_t i = 0; i < header_.width; ++i, in += pixelBytes, out += outPixel) {
                    std::memcpy(out, in, outPixel);
                }
            }
        }
        nextRow_ = y + count;
        return true;
    }

    // Rows of every channel straight from libpng's decoding into the sink.
    bool readRowsTo(int64_t y, int64_t count, int channelEnd, ChannelType type,
                    const std::function<void(int64_t y, const void* row)>& sink) override {
        if (!started_ && !start()) return false;
        const size_t channelBytes = header_.type == ChannelType::UInt16 ? 2 : 1;
        if (passes_ > 1 || type != header_.type || channelEnd != header_.channels)
            return ImageFileReader::readRowsTo(y, count, channelEnd, type, sink);
        if (y != nextRow_ || count < 0 || y + count > header_.height) {
            message_ = "rows were asked out of order or in another type";
            return false;
        }
        const size_t rowBytes = channelBytes * static_cast<size_t>(header_.channels) *
                                static_cast<size_t>(header_.width);
        if (row_.size() < rowBytes) row_.resize(rowBytes);
        for (int64_t j = 0; j < count; ++j) {
            const unsigned char* row = takeRow(y + j, rowBytes, channelBytes);
            if (row == nullptr) return false;
            sink(y + j, row);
        }
        nextRow_ = y + count;
        return true;
    }

    std::string error() override {
        return libpngMessage_.empty() ? message_ : DescribeReadFailure(libpngMessage_, file_);
    }

private:
    // Sets up the transforms, which allocates libpng's row buffers.
    bool start() {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_expand(png_);  // palette to RGB, grey under 8 bits to 8, tRNS to alpha
        if (png_get_bit_depth(png_, info_) == 16 && SwapSixteenBits) png_set_swap(png_);
        passes_ = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        if (png_get_channels(png_, info_) != header_.channels) {
            message_ = "the image's channels are not those its header describes";
            return false;
        }
        started_ = true;
        return true;
    }
    // The data of the IDAT chunks from the first on, read and inflated at once, each
    // chunk checked against its CRC; on any doubt the file is left where libpng stopped,
    // for libpng to read and name what is wrong.
    bool inflateWhole(size_t rowBytes, size_t pixelBytes) {
        const long resume = std::ftell(file_);
        std::vector<unsigned char> stream;
        bool read = std::fseek(file_, wholeFrom_, SEEK_SET) == 0;
        try {
            unsigned char head[8];
            while (read && std::fread(head, 1, sizeof head, file_) == sizeof head &&
                   std::memcmp(head + 4, "IDAT", 4) == 0) {
                const uint32_t length = png_get_uint_32(head);
                // More than the rest of the file: cut short, which libpng names.
                if (length > 0x7fffffffu || length > wholeBytes_ - stream.size()) {
                    read = false;
                    break;
                }
                const size_t at = stream.size();
                stream.resize(at + length + 4);
                read = std::fread(stream.data() + at, 1, size_t{length} + 4, file_) == size_t{length} + 4;
                if (!read) break;
                uint32_t crc = libdeflate_crc32(0, head + 4, 4);
                crc = libdeflate_crc32(crc, stream.data() + at, length);
                read = crc == png_get_uint_32(stream.data() + at + length);
                stream.resize(at + length);
            }
        } catch (const std::bad_alloc&) {
            read = false;
        }
        if (read && inflated_.inflate(stream.data(), stream.size(), header_.height, rowBytes, pixelBytes)) return true;
        std::clearerr(file_);
        std::fseek(file_, resume, SEEK_SET);
        return false;
    }
    // Row y of a file that is not interlaced, the rows taken in order: null on a failure.
    // Big-endian samples are swapped in row_, as the next row unfilters against the
    // bytes as they are.
    const unsigned char* takeRow(int64_t y, size_t rowBytes, size_t channelBytes) {
        if (y == 0 && inflateWhole_)
            inflatedWhole_ = inflateWhole(rowBytes, channelBytes * static_cast<size_t>(header_.channels));
        if (!inflatedWhole_) return readRow() ? row_.data() : nullptr;
        const unsigned char* row = inflated_.row(y);
        if (channelBytes == 1 || !SwapSixteenBits) return row;
        for (size_t i = 0; i + 1 < rowBytes; i += 2) {
            row_[i] = row[i + 1];
            row_[i + 1] = row[i];
        }
        return row_.data();
    }
    bool readRow() {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_read_row(png_, row_.data(), nullptr);
        return true;
    }
    bool readInterlaced(size_t rowBytes) {
        if (setjmp(png_jmpbuf(png_))) return false;
        for (int pass = 0; pass < passes_; ++pass) {
            for (int64_t y = 0; y < header_.height; ++y) {
                png_read_row(png_, whole_.data() + static_cast<size_t>(y) * rowBytes, nullptr);
            }
        }
        return true;
    }

    FILE* file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    int passes_ = 1;
    bool started_ = false;
    int64_t nextRow_ = 0;
    FileHeader header_;
    std::vector<unsigned char> row_, whole_;
    std::string message_;
    std::string libpngMessage_;  // what libpng said
    bool inflateWhole_ = false, inflatedWhole_ = false;
    long wholeFrom_ = 0;       // where the first IDAT chunk starts
    uint64_t wholeBytes_ = 0;  // from there to the end of the file
    InflatedPngRows inflated_;
};

// Rows are filtered (Up, the first row None) and deflated in parts on all cores, each
// part primed with the filtered bytes before it, into one zlib stream written as one
// IDAT chunk per part; libpng writes the signature, the header and the chunks.
class PngWriter final : public ImageFileWriter {
public:
    ~PngWriter() override {
        if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
    }

    std::string formatName() const override { return "png"; }
    bool supportsAlpha() const override { return true; }

    bool open(const std::string& path, const WriteHeader& header) override {
        if (header.width < 1 || header.height < 1 || header.width > 0x7fffffff || header.height > 0x7fffffff ||
            (header.channels != 3 && header.channels != 4)) {
            message_ = "PNG cannot hold an image of this shape";
            return false;
        }
        file_ = std::make_unique<CheckedFile>(path);
        if (!file_->opened()) {
            message_ = file_->message();
            return false;
        }
        // PNG stores 8 and 16 bits: real channels become 16-bit.
        opened_ = header.type == ChannelType::UInt8 ? ChannelType::UInt8 : ChannelType::UInt16;
        height_ = header.height;
        rowBytes_ = static_cast<size_t>(header.width) * static_cast<size_t>(header.channels) *
                    (opened_ == ChannelType::UInt16 ? 2 : 1);
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message_, OnPngError, OnPngWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (png_ == nullptr || info_ == nullptr) {
            message_ = "out of memory";
            return false;
        }
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_write_fn(png_, this, OnWrite, OnFlush);
        png_set_IHDR(png_, info_, static_cast<png_uint_32>(header.width), static_cast<png_uint_32>(header.height),
                     opened_ == ChannelType::UInt16 ? 16 : 8,
                     header.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        SetPngProfile(png_, info_, header.iccProfile);
        png_write_info(png_, info_);
        return true;
    }
    ChannelType openedType() const override { return opened_; }

    // Rows given in order are kept until the last, then written as from a source.
    bool writeRows(int64_t y, int64_t count, const void* rows) override {
        if (imageWritten_ || y != rowsKept_ || count < 0 || y + count > height_) {
            message_ = "rows were given out of order";
            return false;
        }
        const auto* bytes = static_cast<const unsigned char*>(rows);
        kept_.insert(kept_.end(), bytes, bytes + static_cast<size_t>(count) * rowBytes_);
        rowsKept_ += count;
        if (rowsKept_ < height_) return true;
        const bool written = writeFromSource([this](int64_t from, int64_t n, void* out) {
            std::memcpy(out, kept_.data() + static_cast<size_t>(from) * rowBytes_, static_cast<size_t>(n) * rowBytes_);
        });
        kept_ = {};
        return written;
    }

    bool takesRowSource() const override { return true; }

    bool writeFromSource(const RowSource& source) override {
        if (png_ == nullptr || file_ == nullptr || imageWritten_) {
            message_ = "the image was written already";
            return false;
        }
        imageWritten_ = true;
        const size_t line = rowBytes_ + 1;  // the filter type byte, then the row
        const PoolRowScheduler pool;
        // Parts of a fixed size, whatever the threads: the file is the same on every machine.
        const int64_t rowsPerPart = std::max<int64_t>(1, static_cast<int64_t>(PartBytes / line));
        const size_t parts = static_cast<size_t>((height_ + rowsPerPart - 1) / rowsPerPart);
        const std::array<unsigned char, 2> start = ZlibHeader(CompressionLevel);
        std::vector<DeflatedPart> deflated(parts);
        std::vector<uint32_t> checksums(parts);  // of each IDAT chunk, the last one's trailer aside
        // On the module's kind of pool, which does without the threads it cannot start.
        pool.run(static_cast<int>(parts), [&](int task) {
            const size_t part = static_cast<size_t>(task);
            const int64_t top = static_cast<int64_t>(part) * rowsPerPart;
            deflated[part] = DeflateRows(source, top, std::min(height_, top + rowsPerPart), part + 1 == parts);
            uint32_t crc = libdeflate_crc32(0, "IDAT", 4);
            if (part == 0) crc = libdeflate_crc32(crc, start.data(), start.size());
            checksums[part] = libdeflate_crc32(crc, deflated[part].bytes.data(), deflated[part].bytes.size());
        });
        for (const DeflatedPart& part : deflated) {
            if (!part.ok) {
                message_ = "out of memory";
                return false;
            }
        }
        const uint32_t adler = CombinedAdler(deflated);
        unsigned char end[4];
        png_save_uint_32(end, adler);
        checksums.back() = libdeflate_crc32(checksums.back(), end, sizeof end);
        // The chunks go straight to the file: libpng would only checksum them again, on one thread.
        for (size_t part = 0; part < parts; ++part) {
            const std::vector<unsigned char>& bytes = deflated[part].bytes;
            const size_t before = part == 0 ? start.size() : 0, after = part + 1 == parts ? sizeof end : 0;
            unsigned char head[8], tail[4];
            png_save_uint_32(head, static_cast<uint32_t>(before + bytes.size() + after));
            std::memcpy(head + 4, "IDAT", 4);
            png_save_uint_32(tail, checksums[part]);
            writeBytes(head, sizeof head);
            writeBytes(start.data(), before);
            writeBytes(bytes.data(), bytes.size());
            writeBytes(end, after);
            writeBytes(tail, sizeof tail);
            deflated[part] = {};
        }
        return true;
    }

    bool close() override {
        if (png_ == nullptr || file_ == nullptr) return false;
        if (!imageWritten_) {
            message_ = "not every row was written";
            return false;
        }
        if (setjmp(png_jmpbuf(png_))) return false;
        png_write_chunk(png_, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
        file_->close();  // error() tells what failed
        return file_->error() == 0;
    }
    std::string error() override {
        if (file_ != nullptr && file_->error() != 0) return file_->message();
        return message_.empty() ? "unknown error" : message_;
    }

private:
    // Rows [top, bottom) filtered and deflated, with the filtered rows before them (as
    // many as fill the window) as the dictionary.
    DeflatedPart DeflateRows(const RowSource& source, int64_t top, int64_t bottom, bool last) const {
        const size_t line = rowBytes_ + 1;
        const int64_t primed = std::max<int64_t>(0, top - static_cast<int64_t>((DeflateWindow + line - 1) / line));
        const int64_t first = std::max<int64_t>(0, primed - 1);  // the row above the first filtered one
        const auto buffers = KeptPartBuffers().take();
        platform::FrameBytes& raw = buffers->raw;
        platform::FrameBytes& filtered = buffers->filtered;
        raw.resize(static_cast<size_t>(bottom - first) * rowBytes_);
        filtered.resize(static_cast<size_t>(bottom - primed) * line);
        source(first, bottom - first, raw.data());
        // Locals, not members: a store through a byte pointer may alias the writer itself,
        // and a member read again after every store keeps these loops from vectorising.
        const size_t rowBytes = rowBytes_;
        unsigned char* const rawBytes = raw.data();
        const size_t rawSize = raw.size();
        if (opened_ == ChannelType::UInt16 && SwapSixteenBits) {
            for (size_t i = 0; i + 1 < rawSize; i += 2) std::swap(rawBytes[i], rawBytes[i + 1]);
        }
        for (int64_t y = primed; y < bottom; ++y) {
            unsigned char* const out = filtered.data() + static_cast<size_t>(y - primed) * line;
            const unsigned char* const row = rawBytes + static_cast<size_t>(y - first) * rowBytes;
            if (y == 0) {
                out[0] = PNG_FILTER_VALUE_NONE;
                std::memcpy(out + 1, row, rowBytes);
                continue;
            }
            const unsigned char* const above = row - rowBytes;
            out[0] = PNG_FILTER_VALUE_UP;
            FilterUp(out + 1, row, above, rowBytes);
        }
        const size_t dictionary = static_cast<size_t>(top - primed) * line;
        return DeflatePart(filtered.data(), dictionary, filtered.data() + dictionary,
                           static_cast<size_t>(bottom - top) * line, last, CompressionLevel, Z_FILTERED);
    }

    void writeBytes(const void* bytes, size_t size) {
        if (size == 0) return;
        file_->write(bytes, size, written_);
        written_ += static_cast<int64_t>(size);
    }
    static void OnWrite(png_structp png, png_bytep bytes, size_t size) {
        static_cast<PngWriter*>(png_get_io_ptr(png))->writeBytes(bytes, size);
    }
    static void OnFlush(png_structp) {}

    std::unique_ptr<CheckedFile> file_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    ChannelType opened_ = ChannelType::UInt8;
    int64_t height_ = 0;
    size_t rowBytes_ = 0;
    int64_t written_ = 0;
    std::vector<unsigned char> kept_;  // rows given through writeRows
    int64_t rowsKept_ = 0;
    bool imageWritten_ = false;
    std::string message_;
};

}  // namespace

bool HasPngSignature(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    unsigned char signature[8] = {};
    const size_t got = std::fread(signature, 1, sizeof signature, file);
    std::fclose(file);
    return got == sizeof signature && png_sig_cmp(signature, 0, sizeof signature) == 0;
}

bool HasPngName(const std::string& path) {
    if (path.size() < 4) return false;
    std::string extension = path.substr(path.size() - 4);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png";
}

std::unique_ptr<ImageFileReader> OpenPngFile(const std::string& path, const ReadLimits& limits, std::string* error) {
    auto reader = std::make_unique<PngReader>();
    if (!reader->open(path, limits)) {
        *error = reader->error();
        return nullptr;
    }
    return reader;
}

std::unique_ptr<ImageFileWriter> CreatePngFile() { return std::make_unique<PngWriter>(); }

void StartPngWriterThreads() noexcept {
    // Only a head start: what cannot be had now is had, or found missing, when written.
    try {
        const PoolRowScheduler pool;
        pool.run(pool.workerCount(), [](int) {
            PrepareDeflateThread(CompressionLevel, Z_FILTERED, PartBytes);
            const auto buffers = KeptPartBuffers().take();
            // A part with its dictionary and the rows that round both up, for rows up to a
            // quarter of a part: grown later, a buffer is freed under the other threads' feet.
            for (platform::FrameBytes* buffer : {&buffers->raw, &buffers->filtered}) buffer->reserve(2 * PartBytes);
        });
    } catch (const std::exception&) {
    }
}

bool PngWrittenInParts(int64_t width, int64_t height) {
    return width > 0 && height > 0 && static_cast<uint64_t>(width) * 4 * static_cast<uint64_t>(height) > PartBytes;
}

bool PngImageSize(const std::string& path, int64_t* width, int64_t* height) {
    // Not blocking on a pipe or a device: only a regular file is looked into.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status {};
    unsigned char start[24] = {};
    const bool read = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                      ::read(descriptor, start, sizeof start) == static_cast<ssize_t>(sizeof start);
    ::close(descriptor);
    if (!read || png_sig_cmp(start, 0, 8) != 0 || std::memcmp(start + 12, "IHDR", 4) != 0) return false;
    *width = png_get_uint_32(start + 16);
    *height = png_get_uint_32(start + 20);
    return true;
}

}  // namespace brevan::cli
