// The formats module: every image format but PNG, through OpenImageIO. Loaded by the
// tool only when such a file is met, so runs on PNG files do not pay OpenImageIO's
// start-up.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "standalone/media/image/CheckedFile.h"
#include "standalone/media/image/ImageCodec.h"
#include "standalone/modules/formats/FormatHeaders.h"
#include "standalone/modules/formats/OiioMetadata.h"

namespace brevan::cli {

namespace {

using OIIO::TypeDesc;

// Trims trailing newlines and spaces, so "bad strip \n" becomes "bad strip". Text that is empty or
// made only of those becomes "unknown error", so a failure is never reported with a blank message.
std::string OiioMessage(const std::string& text) {
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return message.empty() ? "unknown error" : message;
}

// Types outside the three named cases, such as 32-bit integers or double, come out as Float. Rows
// are then asked for as float and the library converts them.
ChannelType ChannelTypeOf(const TypeDesc& type) {
    switch (type.basetype) {
        case TypeDesc::UINT8: return ChannelType::UInt8;
        case TypeDesc::UINT16: return ChannelType::UInt16;
        case TypeDesc::HALF: return ChannelType::Half;
        default: return ChannelType::Float;
    }
}

// Rows of a scanline file are read as they are asked for; a tiled file cannot be read
// by rows, so a whole band of tiles is read at once and the rows are taken from it.
// Any failure the library records, even on a read it reports as done (a truncated or
// damaged file), fails the read.
class OiioReader final : public ImageFileReader {
public:
    // The input must already be open, because the header is filled here, once, from its spec. The
    // reader owns the input from here on.
    explicit OiioReader(std::unique_ptr<OIIO::ImageInput> input) : input_(std::move(input)) {
        const OIIO::ImageSpec& stored = input_->spec();
        header_.width = stored.width;
        header_.height = stored.height;
        header_.depth = stored.depth;
        header_.x = stored.x;
        header_.y = stored.y;
        // The display window is set only when it differs from the data window. Data of 100x50 at
        // (10, 5) inside a full 200x100 at (0, 0) gives display {0, 0, 200, 100}; identical
        // windows leave the field as it was.
        if (stored.full_width > 0 && stored.full_height > 0 &&
            (stored.full_x != stored.x || stored.full_y != stored.y || stored.full_width != stored.width ||
             stored.full_height != stored.height)) {
            header_.display = FileWindow{stored.full_x, stored.full_y, stored.full_width, stored.full_height};
        }
        header_.channels = stored.nchannels;
        // An alpha index outside the channels becomes -1, the value the associatedAlpha test below
        // takes as no alpha.
        header_.alphaChannel = (stored.alpha_channel >= 0 && stored.alpha_channel < stored.nchannels)
                                   ? stored.alpha_channel
                                   : -1;
        header_.type = ChannelTypeOf(stored.format);
        for (int c = 0; c < stored.nchannels; ++c) header_.channelNames.push_back(stored.channel_name(c));
        // The library fills channelformats only when channels differ in type, so an empty
        // channelTypes means that header_.type holds for them all.
        for (const TypeDesc& type : stored.channelformats) header_.channelTypes.push_back(ChannelTypeOf(type));
        header_.metadata = MetadataOf(stored, input_->format_name());
        header_.colourSpace = stored.get_string_attribute("oiio:ColorSpace");
        // A file without the attribute counts as associated. Without an alpha channel the flag is
        // false whatever the attribute says.
        header_.associatedAlpha = header_.alphaChannel >= 0 &&
                                  stored.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
        // Only a profile stored as bytes is taken. Its length is element size times array length
        // times value count, so one value of type UINT8[560] gives 1 * 560 * 1 = 560 bytes.
        if (const OIIO::ParamValue* profile = stored.find_attribute("ICCProfile");
            profile != nullptr && profile->type().basetype == TypeDesc::UINT8) {
            header_.iccProfile.assign(static_cast<const char*>(profile->data()),
                                      static_cast<size_t>(profile->type().basesize() * profile->type().numelements()) *
                                          static_cast<size_t>(profile->nvalues()));
        }
        // The library's copy of a strip or a band of tiles in the file's own type, and
        // for tiles the band kept here.
        const uint64_t pixelBytes = static_cast<uint64_t>(std::max(stored.nchannels, 0)) * ChannelBytes(header_.type);
        const uint64_t width = static_cast<uint64_t>(std::max(stored.width, 0));
        // This case comes first because the cost for WebP is the whole picture, not a strip:
        // 1000x500 pixels count as 4 * 1000 * 500 = 2,000,000 bytes, whatever the channel count.
        if (std::strcmp(input_->format_name(), "webp") == 0) {
            header_.readerBytes = WebpDecodedBytesPerPixel * width * static_cast<uint64_t>(std::max(stored.height, 0));
        } else if (tiled()) {
            // Tiles are decoded whole, so the width is rounded up to full tiles: 1000 pixels with
            // 256-wide tiles give (1000 + 255) / 256 = 4 tiles, or 1024 pixels. The factor 2 below
            // counts the library's copy and band_.
            const uint64_t tileWidth = static_cast<uint64_t>(stored.tile_width);
            const uint64_t bandWidth = (width + tileWidth - 1) / tileWidth * tileWidth;
            header_.readerBytes = 2 * bandWidth * static_cast<uint64_t>(stored.tile_height) * pixelBytes;
        } else {
            // A file that names no strip height is counted as 64 rows. The clamp keeps a strip
            // from counting for more than the image, so 1000 rows in a 300-row file count as 300,
            // and the inner max keeps the upper bound from falling below 1.
            const int strip = stored.get_int_attribute("tiff:RowsPerStrip", 64);
            const uint64_t rows = static_cast<uint64_t>(std::clamp(strip, 1, std::max(stored.height, 1)));
            header_.readerBytes = 2 * rows * width * pixelBytes;
        }
    }
    ~OiioReader() override { input_->close(); }

    const FileHeader& header() const override { return header_; }
    // Here y counts from the top of the data window, whatever its origin in the file, and channels
    // 0 up to but not including channelEnd are read, packed without padding. Tiled and scanline
    // files give the same layout.
    bool readRows(int64_t y, int64_t count, int channelEnd, ChannelType type, void* rows) override {
        if (y < 0 || count < 0 || y + count > header_.height || channelEnd < 1 || channelEnd > header_.channels) {
            message_ = "rows were asked outside the image";
            return false;
        }
        // An empty request inside the image succeeds without calling the library or writing to
        // rows.
        if (count == 0) return true;
        const OIIO::ImageSpec& stored = input_->spec();
        bool done;
        if (tiled()) {
            done = readFromTiles(y, count, channelEnd, type, static_cast<unsigned char*>(rows));
        } else {
            // The library counts scanlines from the file's own origin and excludes the end row.
            // With stored.y = -10, y = 0 and count = 5, it reads scanlines -10 to -6.
            done = input_->read_scanlines(0, 0, static_cast<int>(stored.y + y), static_cast<int>(stored.y + y + count),
                                          stored.z, 0, channelEnd, TypeDescOf(type), rows);
        }
        return done && !input_->has_error();
    }
    // The reader's own message comes before the library's. Fetching the library's message also
    // clears it, and with it the state that has_error() reports.
    std::string error() override {
        if (!message_.empty()) return message_;
        return OiioMessage(input_->geterror());
    }

private:
    // Both tile sizes must be positive, which also keeps the divisions by tile width and tile
    // height from dividing by zero.
    bool tiled() const {
        const OIIO::ImageSpec& stored = input_->spec();
        return stored.tile_width > 0 && stored.tile_height > 0;
    }

    // Serves rows from band_, which outlives the call, so a caller going down the image a few rows
    // at a time decodes each band once. Jumping back to an earlier band decodes it again.
    bool readFromTiles(int64_t y, int64_t count, int channelEnd, ChannelType type, unsigned char* out) {
        const OIIO::ImageSpec& stored = input_->spec();
        const int64_t tileHeight = stored.tile_height;
        const size_t rowBytes = static_cast<size_t>(header_.width) * channelEnd * ChannelBytes(type);
        for (int64_t row = y; row < y + count; ++row, out += rowBytes) {
            // The channel count and type belong to the test because band_ holds bytes in that
            // exact layout. Before the first read bandRows_ is 0, so no row matches and a band is
            // loaded.
            if (row < bandTop_ || row >= bandTop_ + bandRows_ || channelEnd != bandChannels_ || type != bandType_) {
                // Rounds down to a tile boundary and cuts the last band at the image's end, as
                // read_tiles needs. With 64-row tiles and 150 rows, row 130 gives bandTop_ = 128
                // and bandRows_ = min(64, 22) = 22.
                bandTop_ = row / tileHeight * tileHeight;
                bandRows_ = std::min(tileHeight, header_.height - bandTop_);
                bandChannels_ = channelEnd;
                bandType_ = type;
                band_.resize(rowBytes * static_cast<size_t>(bandRows_));
                const int top = static_cast<int>(stored.y + bandTop_);
                if (!input_->read_tiles(0, 0, stored.x, stored.x + stored.width, top, top + static_cast<int>(bandRows_),
                                        stored.z, stored.z + std::max(stored.depth, 1), 0, channelEnd, TypeDescOf(type),
                                        band_.data())) {
                    // Marks the band as empty, so a later call cannot take rows from a buffer that
                    // was only partly filled.
                    bandRows_ = 0;
                    return false;
                }
            }
            std::memcpy(out, band_.data() + static_cast<size_t>(row - bandTop_) * rowBytes, rowBytes);
        }
        return true;
    }

    std::unique_ptr<OIIO::ImageInput> input_;
    FileHeader header_;
    std::string message_;
    // Decoded rows bandTop_ to bandTop_ + bandRows_ - 1, relative to the data window, in the
    // layout given by bandChannels_ and bandType_.
    std::vector<unsigned char> band_;
    int64_t bandTop_ = 0, bandRows_ = 0;
    int bandChannels_ = 0;
    ChannelType bandType_ = ChannelType::UInt8;
};

// OpenImageIO's writers take their bytes through this where they can.
class CheckedProxy final : public OIIO::Filesystem::IOProxy {
public:
    explicit CheckedProxy(const std::string& path) : IOProxy(path, Write), file_(path) {}
    ~CheckedProxy() override { close(); }

    const char* proxytype() const override { return "checked-file"; }
    bool opened() const override { return file_.opened(); }
    // This can run twice, from OiioWriter::close() and again from the destructor, so file_.close()
    // has to accept a repeated call.
    void close() override {
        file_.close();
        m_mode = Closed;
    }
    // A negative offset is refused and leaves the position alone. An offset past the end is
    // accepted, since only m_pos changes here.
    bool seek(int64_t offset) override {
        if (offset < 0) return false;
        m_pos = offset;
        return true;
    }
    size_t read(void* buffer, size_t size) override {
        const size_t done = file_.read(buffer, size, m_pos);
        m_pos += static_cast<int64_t>(done);
        return done;
    }
    // Like pwrite, this works at the given offset and leaves m_pos untouched, unlike read and
    // write, which advance it.
    size_t pread(void* buffer, size_t size, int64_t offset) override { return file_.read(buffer, size, offset); }
    // Returns the full size whatever became of the bytes. A failure comes to light in
    // OiioWriter::close(), which asks file_ for its error, so that check must stay.
    size_t write(const void* buffer, size_t size) override {
        file_.write(buffer, size, m_pos);
        m_pos += static_cast<int64_t>(size);
        return size;
    }
    size_t pwrite(const void* buffer, size_t size, int64_t offset) override {
        file_.write(buffer, size, offset);
        return size;
    }
    size_t size() const override { return static_cast<size_t>(file_.size()); }

    const CheckedFile& file() const { return file_; }

private:
    CheckedFile file_;
};

// Half falls under the default and ranks with Float at 32. The result serves only to tell whether
// the opened type is narrower than the one asked for.
int BitsOf(ChannelType type) {
    switch (type) {
        case ChannelType::UInt8: return 8;
        case ChannelType::UInt16: return 16;
        default: return 32;
    }
}

// The order is open, writeRows, close. Rows must be handed over in openedType(), which may differ
// from the type asked for, and a file counts as written only once close() has returned true.
class OiioWriter final : public ImageFileWriter {
public:
    explicit OiioWriter(std::unique_ptr<OIIO::ImageOutput> output) : output_(std::move(output)) {}
    // The writer lets go of its bytes before they close.
    ~OiioWriter() override {
        // output_ holds a plain pointer to the proxy in bytes_. Members are destroyed in reverse
        // order of declaration, which would free bytes_ first, so the order is forced here.
        output_.reset();
        bytes_.reset();
    }

    std::string formatName() const override { return output_->format_name(); }
    bool supportsAlpha() const override { return output_->supports("alpha") != 0; }
    bool supportsExtraChannels() const override { return output_->supports("channelformats") != 0; }

    bool open(const std::string& path, const WriteHeader& asked) override {
        OIIO::ImageSpec header(static_cast<int>(asked.width), static_cast<int>(asked.height), asked.channels,
                               TypeDescOf(asked.type));
        if (asked.channels == 4) header.alpha_channel = 3;
        // Tells the library that colours are not multiplied by alpha. Leaving the attribute out
        // means associated, the same default OiioReader uses.
        if (asked.channels == 4 && !asked.associatedAlpha) header.attribute("oiio:UnassociatedAlpha", 1);
        PlaceWindows(asked, header);
        PutMetadata(asked, header);
        if (asked.extras != nullptr && !asked.extras->names.empty()) {
            // The sizes must match because writeWithExtras finds extra values by the output's
            // width and row number, with no check of its own.
            if (!supportsExtraChannels() || asked.extras->width != asked.width ||
                asked.extras->height != asked.height) {
                message_ = "its extra channels cannot be written here";
                return false;
            }
            AddExtraChannels(asked, header);
            // Only the pointer is kept, so the caller's extra channels must stay alive until the
            // last writeRows. Setting it also switches writeRows to the interleaving path.
            extras_ = asked.extras;
            colourChannels_ = asked.channels;
        }
        if (!asked.iccProfile.empty()) {
            // Stored as one array of bytes, the shape OiioReader looks for. An empty profile is
            // skipped because an array length of 0 would describe a single byte instead.
            header.attribute("ICCProfile", TypeDesc(TypeDesc::UINT8, static_cast<int>(asked.iccProfile.size())),
                             asked.iccProfile.data());
        }
        if (!start(path, header)) return false;
        opened_ = ChannelTypeOf(output_->spec().format);
        // The library may open with another type than the one asked for. Float asked and UInt8
        // opened gives 8 < 32, so the file is opened again as 16-bit. A format with only 8 bits
        // then stays at UInt8, and opened_ is read back from the spec to say so.
        if (BitsOf(opened_) < BitsOf(asked.type) && opened_ == ChannelType::UInt8) {
            // The format has no float channels: take its 16-bit ones rather than 8 bits.
            output_->close();
            header.set_format(TypeDesc::UINT16);
            if (!start(path, header)) return false;
            opened_ = ChannelTypeOf(output_->spec().format);
        }
        return true;
    }
    ChannelType openedType() const override { return opened_; }
    bool writeRows(int64_t y, int64_t count, const void* rows) override {
        // Rows are numbered from 0 by the caller but from the data window's origin by the library:
        // with an origin of 20, y = 0 and count = 8 write scanlines 20 to 27.
        const int ybegin = output_->spec().y;
        if (extras_ != nullptr) return writeWithExtras(y, count, static_cast<const unsigned char*>(rows));
        return output_->write_scanlines(static_cast<int>(ybegin + y), static_cast<int>(ybegin + y + count), 0,
                                        TypeDescOf(opened_), rows);
    }
    bool close() override {
        // The library closes first because a format's writer may still put out bytes at that
        // point. Only after the proxy has closed too can its error state cover the whole file.
        if (!output_->close()) return false;
        if (bytes_) {
            bytes_->close();
            if (bytes_->file().error() != 0) {
                message_ = bytes_->file().message();
                return false;
            }
        }
        return true;
    }
    std::string error() override {
        if (!message_.empty()) return message_;
        return OiioMessage(output_->geterror());
    }

private:
    // Colour and extra channels interleaved as float, which the library turns into
    // each channel's own type.
    bool writeWithExtras(int64_t y, int64_t count, const unsigned char* rows) {
        const int64_t width = output_->spec().width;
        const size_t extraCount = extras_->names.size(), all = static_cast<size_t>(colourChannels_) + extraCount;
        const size_t colourValues = static_cast<size_t>(width) * static_cast<size_t>(colourChannels_);
        std::vector<float> colour(colourValues), row(static_cast<size_t>(width) * all);
        for (int64_t j = 0; j < count; ++j) {
            // Steps through the caller's rows by colour channels alone, in the opened type, since
            // the extra channels are not in that buffer.
            const unsigned char* source = rows + static_cast<size_t>(j) * colourValues * ChannelBytes(opened_);
            if (!OIIO::convert_pixel_values(TypeDescOf(opened_), source, TypeDesc::FLOAT, colour.data(),
                                            static_cast<int>(colourValues))) {
                return false;
            }
            // Extra values cover the whole image, so they are indexed by y + j, while rows starts
            // at y. With width 100 and 2 extras, image row 3 begins at value 3 * 100 * 2 = 600.
            const float* extra = extras_->values.data() + static_cast<size_t>((y + j) * width) * extraCount;
            for (int64_t x = 0; x < width; ++x) {
                // With 4 colour and 2 extra channels each pixel takes 6 floats: pixel 1 starts at
                // 6 and its extras at 10.
                float* pixel = row.data() + static_cast<size_t>(x) * all;
                std::copy_n(colour.data() + static_cast<size_t>(x) * colourChannels_, colourChannels_, pixel);
                std::copy_n(extra + static_cast<size_t>(x) * extraCount, extraCount, pixel + colourChannels_);
            }
            const int line = static_cast<int>(output_->spec().y + y + j);
            if (!output_->write_scanline(line, 0, TypeDesc::FLOAT, row.data())) return false;
        }
        return true;
    }

    // The data window where the format keeps one (a negative origin only where it may
    // be negative), the display window where it keeps that.
    void PlaceWindows(const WriteHeader& asked, OIIO::ImageSpec& header) const {
        const bool negative = asked.x < 0 || asked.y < 0 || asked.display.x < 0 || asked.display.y < 0;
        // Gives up both windows, not just the negative one, so the spec keeps its default origin
        // of 0, 0 and a display window equal to the image.
        if (negative && output_->supports("negativeorigin") == 0) return;
        if (output_->supports("origin") != 0) {
            header.x = static_cast<int>(asked.x);
            header.y = static_cast<int>(asked.y);
            // The display origin moves with the data, so without a display window of its own the
            // two still coincide.
            header.full_x = header.x;
            header.full_y = header.y;
        }
        if (asked.display.width > 0 && output_->supports("displaywindow") != 0) {
            header.full_x = static_cast<int>(asked.display.x);
            header.full_y = static_cast<int>(asked.display.y);
            header.full_width = static_cast<int>(asked.display.width);
            header.full_height = static_cast<int>(asked.display.height);
        }
    }

    // Where the format's writer takes its bytes through a proxy, they go through one
    // that keeps every failure; the others write the file themselves and report what
    // they find.
    bool start(const std::string& path, const OIIO::ImageSpec& header) {
        // The proxy has to be set before open. The library does not own it, so bytes_ must live as
        // long as output_ may write.
        if (output_->supports("ioproxy") != 0) {
            bytes_ = std::make_unique<CheckedProxy>(path);
            output_->set_ioproxy(bytes_.get());
        }
        return output_->open(path, header);
    }

    std::unique_ptr<OIIO::ImageOutput> output_;
    std::unique_ptr<CheckedProxy> bytes_;
    ChannelType opened_ = ChannelType::UInt8;
    const ExtraChannels* extras_ = nullptr;
    int colourChannels_ = 4;
    std::string message_;
};

// Checks run from cheap to costly: the content names a format, the header is held to the limits,
// and only then does the library open the file. A failure returns null with *error set, so error
// must not be null.
std::unique_ptr<ImageFileReader> OpenReader(const std::string& path, const ReadLimits& limits, std::string* error) {
    const std::string format = ReaderFor(path);
    if (format.empty()) {
        *error =
            "not an image file of a format the tool reads (PNG, TIFF, OpenEXR, JPEG, DPX, Cineon, BMP, Targa, "
            "Radiance HDR, PNM, SGI or WebP)";
        return nullptr;
    }
    *error = HeaderBeyondTheFile(path, format, limits);
    if (!error->empty()) return nullptr;
    // Keep associated and unassociated alpha as stored: unassociated TIFF then comes in
    // untouched, and the header says which of the two it is.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    // Created from the format's name, not the path, and without opening (the false), so no other
    // reader is tried and the open below is explicit.
    std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::create(format, false, &config);
    OIIO::ImageSpec opened;
    // Without an input there is no object to ask, so the message comes from the library's global
    // error instead.
    if (!input || !input->open(path, opened, config)) {
        *error = OiioMessage(input ? input->geterror() : OIIO::geterror());
        return nullptr;
    }
    return std::make_unique<OiioReader>(std::move(input));
}

// Chooses the format by the file name alone and does not create the file; that waits for
// OiioWriter::open().
std::unique_ptr<ImageFileWriter> CreateWriter(const std::string& path, std::string* error) {
    auto output = OIIO::ImageOutput::create(path);
    if (!output) {
        OIIO::geterror();  // not kept: the name alone says what is wrong
        *error = "no image format is known for this file name";
        return nullptr;
    }
    return std::make_unique<OiioWriter>(std::move(output));
}

// Serves two kinds of call: with a null coverage it only measures the text and sets *width,
// otherwise it also draws. *width is set before drawing, so it holds the measured width even when
// drawing fails.
bool DrawTextWithOiio(const TextRequest& request, int* width, std::string* error) {
    std::error_code missing;
    // Taking an error code keeps is_regular_file from throwing; a path that cannot be examined
    // counts as no font file.
    if (!std::filesystem::is_regular_file(request.font, missing)) {
        *error = "there is no font file " + request.font;
        return false;
    }
    const OIIO::ROI size = OIIO::ImageBufAlgo::text_size(request.text, request.size, request.font);
    if (!size.defined()) {
        *error = "cannot draw text in " + request.font + ": " + OiioMessage(OIIO::geterror());
        return false;
    }
    *width = size.width();
    if (request.coverage == nullptr) return true;
    // Wraps the caller's memory without copying, so coverage must hold width * height floats. Text
    // is blended over what is already there, and a zeroed buffer ends up with the glyphs'
    // coverage.
    OIIO::ImageBuf canvas(OIIO::ImageSpec(request.width, request.height, 1, TypeDesc::FLOAT), request.coverage);
    const float white = 1.0f;
    if (!OIIO::ImageBufAlgo::render_text(canvas, request.x, request.y, request.text, request.size, request.font,
                                         OIIO::cspan<float>(&white, 1))) {
        *error = "cannot draw text in " + request.font + ": " + OiioMessage(canvas.geterror());
        return false;
    }
    return true;
}

// The values are matched to fields by position, so their order must follow the declaration of
// FormatsModuleEntry.
const FormatsModuleEntry entry{FormatsModuleVersion, OpenReader, CreateWriter, DrawTextWithOiio};

}  // namespace

}  // namespace brevan::cli

// C linkage keeps the symbol's name unmangled, so it can be looked up by that name after loading,
// and default visibility keeps it exported even when the build hides symbols. The entry is static:
// the caller must not free it or use it after unloading the module.
extern "C" __attribute__((visibility("default"))) const brevan::cli::FormatsModuleEntry* BrevanImageFormats() {
    return &brevan::cli::entry;
}
