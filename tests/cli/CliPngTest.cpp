// PNG files, read and written without OpenImageIO: every kind of PNG reads as
// OpenImageIO reads it, written files read back exactly, damaged files are refused, and
// the formats module is loaded only for the other formats.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>

#include "tests/cli/CliTestSupport.h"
#include "standalone/media/image/ImageCodec.h"
#include "standalone/media/image/ImageFile.h"

namespace brevan::cli {
namespace {

using test::ReadStored;
using test::RunTool;
using test::Slurp;
using test::StoredImage;
using test::TempDir;
namespace fs = std::filesystem;

// A PNG as libpng writes it, of any colour type and bit depth. Samples are given per
// row, packed as the format stores them (16-bit big-endian).
struct PngKind {
    const char* label;
    int colourType;
    // Depths below 8 are read back widened to 8-bit channels, so the readers below need two value
    // types: 16 bits here means uint16_t, and the other depths mean uint8_t.
    int bitDepth;
    bool interlaced = false;
    bool transparencyChunk = false;  // tRNS: a palette's alphas, or one grey or RGB key
    int filters = 0;                 // the row filters libpng may choose (PNG_FILTER_*); 0: its own choice
};

// Gives the samples stored in the file, not the channels read back: a palette image stores one
// index per pixel whatever its colours and alphas, so it falls to the default.
int SamplesPerPixel(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY: return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 1;  // palette index
    }
}

// A pattern that reaches every value of the depth and keys some pixels with tRNS.
void WriteKind(const std::string& path, const PngKind& kind, int width, int height) {
    // An ASSERT in this helper leaves the helper alone. The calling test carries on and then
    // reports that the file could not be read or differs.
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this setjmp, which then returns non-zero and
    // fails the assertion. It has to be set before the first libpng call that can fail on writing,
    // and it holds only while this function is running.
    ASSERT_FALSE(setjmp(png_jmpbuf(png)));
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, kind.bitDepth, kind.colourType,
                 kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The filters must be chosen before the first row is written. The value is a set of flags, so
    // a single flag leaves libpng no other filter to pick and the file is sure to exercise that
    // one.
    if (kind.filters != 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, kind.filters);
    // The largest sample of the depth: 1 for 1 bit, 15 for 4 bits, 65535 for 16 bits.
    const int maxValue = (1 << kind.bitDepth) - 1;
    if (kind.colourType == PNG_COLOR_TYPE_PALETTE) {
        // The palette is filled to the full size of the depth, 4 entries for 2 bits and 256 for 8,
        // because the pattern below may produce any index from 0 to maxValue and each must name a
        // real entry.
        std::vector<png_color> palette(maxValue + 1);
        std::vector<png_byte> alphas(maxValue + 1);
        for (int i = 0; i <= maxValue; ++i) {
            // The casts wrap at 256, so entry 7 has red 259 - 256 = 3. The factors are odd, which
            // keeps the bytes of one component distinct over as many as 256 entries, so a wrong
            // index shows up as a wrong colour.
            palette[i] = png_color{static_cast<png_byte>(i * 37), static_cast<png_byte>(255 - i * 11),
                                   static_cast<png_byte>(i * 5 + 3)};
            // Entry 0 is opaque and the next ones fall by 13 each: the last of a 4-bit palette,
            // entry 15, gets 255 - 195 = 60. Partial alphas show that the table is applied by
            // value and not just as on or off.
            alphas[i] = static_cast<png_byte>(255 - i * 13);
        }
        png_set_PLTE(png, info, palette.data(), maxValue + 1);
        if (kind.transparencyChunk) png_set_tRNS(png, info, alphas.data(), maxValue + 1, nullptr);
    } else if (kind.transparencyChunk) {
        png_color_16 key{};
        // A grey image is keyed by gray and an RGB image by the three colours, so both are set and
        // libpng takes what the colour type needs. At 8 bits the grey key is 85 and the RGB key is
        // (85, 127, 51).
        key.gray = key.red = static_cast<png_uint_16>(maxValue / 3);
        key.green = static_cast<png_uint_16>(maxValue / 2);
        key.blue = static_cast<png_uint_16>(maxValue / 5);
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    const int samples = SamplesPerPixel(kind.colourType);
    // Rows start on a byte boundary, so the bit count is rounded up: 13 grey pixels take 2 bytes
    // at 1 bit, (13 + 7) / 8, and 7 bytes at 4 bits, (52 + 7) / 8.
    const size_t rowBytes = (static_cast<size_t>(width) * samples * kind.bitDepth + 7) / 8;
    // The bytes must start at zero, because samples smaller than a byte are combined into them
    // with OR.
    std::vector<png_byte> rows(rowBytes * height);
    std::vector<png_bytep> pointers(height);
    for (int y = 0; y < height; ++y) {
        pointers[y] = rows.data() + y * rowBytes;
        for (int i = 0; i < width * samples; ++i) {
            // The i * y term changes the step along a row from one row to the next. At 8 bits the
            // step is 239 + y modulo 256: sample 1 of row 0 is 239, sample 0 of row 1 is 25, and
            // sample 1 of row 1 is 265 - 256 = 9. A row taken for its neighbour therefore shows.
            // At the sizes used here the sum stays far inside an int.
            const int value = (i * 7919 + y * 104729 + i * y) % (maxValue + 1);
            if (kind.bitDepth == 16) {
                // PNG stores the high byte first, so the bytes are split by hand and the file
                // comes out the same on a machine of either byte order.
                pointers[y][2 * i] = static_cast<png_byte>(value >> 8);
                pointers[y][2 * i + 1] = static_cast<png_byte>(value & 0xff);
            } else if (kind.bitDepth == 8) {
                pointers[y][i] = static_cast<png_byte>(value);
            } else {
                const int perByte = 8 / kind.bitDepth;
                // The leftmost pixel lies in the highest bits. At 2 bits a byte holds four samples
                // with shifts 6, 4, 2 and 0, so sample 5 goes into byte 1 with shift 8 - 2 * 2 =
                // 4.
                const int shift = 8 - kind.bitDepth * (i % perByte + 1);
                pointers[y][i / perByte] |= static_cast<png_byte>(value << shift);
            }
        }
        // The keyed colour itself, so tRNS has pixels to make transparent.
        if (kind.transparencyChunk && kind.colourType != PNG_COLOR_TYPE_PALETTE && y == 1 && kind.bitDepth >= 8) {
            // This overwrites the first pixel of row 1 and works in whole bytes, hence the
            // condition on the depth. Palettes are left out because their alphas belong to the
            // entries and already reach the pixels through the indices.
            const int bytes = kind.bitDepth / 8;
            // These must stay equal to the key given to png_set_tRNS above: a pixel turns
            // transparent only if its samples all match the key exactly.
            const int key[3] = {maxValue / 3, maxValue / 2, maxValue / 5};
            for (int s = 0; s < samples; ++s) {
                const int value = samples == 1 ? maxValue / 3 : key[s];
                // The highest byte goes first here too. The 16-bit green key, 32767, is written as
                // 0x7F with a shift of 8 and then 0xFF with a shift of 0.
                for (int b = 0; b < bytes; ++b)
                    pointers[y][s * bytes + b] = static_cast<png_byte>(value >> (8 * (bytes - 1 - b)));
            }
        }
    }
    // libpng gets the whole image at once, so for an interlaced file it can walk the rows again
    // for each of the seven passes without help from this code.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // The file must be closed before the caller reads it, as buffered bytes may not have reached
    // the disk until then.
    std::fclose(file);
}

// T must be the type the file's header reports: the buffer is sized in values of T, while the rows
// are asked for in header->type.
template <class T> std::vector<T> ReadOurs(const std::string& path, FileHeader* header) {
    std::string why;
    std::unique_ptr<ImageFileReader> reader = OpenImageFile(path, &why);
    EXPECT_TRUE(reader) << why;
    // A function that returns a value cannot use ASSERT, so the missing reader is handled by hand.
    // The header then keeps the caller's defaults and the comparison that follows fails as well.
    if (!reader) return {};
    *header = reader->header();
    std::vector<T> values(static_cast<size_t>(header->width) * header->height * header->channels);
    // In two calls, as the tool reads in chunks of rows.
    const int64_t first = header->height / 2;
    // The second call starts at a row other than 0, and its rows must land right behind the first
    // ones. For 9 rows of 13 RGBA pixels the calls take 4 and 5 rows, and the second begins at
    // value 4 * 13 * 4 = 208.
    const size_t firstValues = static_cast<size_t>(first) * header->width * header->channels;
    EXPECT_TRUE(reader->readRows(0, first, header->channels, header->type, values.data())) << reader->error();
    EXPECT_TRUE(
        reader->readRows(first, header->height - first, header->channels, header->type, values.data() + firstValues))
        << reader->error();
    return values;
}

template <class T> void ExpectReadAsOpenImageIO(const std::string& path) {
    FileHeader header;
    const std::vector<T> ours = ReadOurs<T>(path, &header);
    const StoredImage<T> theirs = ReadStored<T>(path);
    EXPECT_EQ(header.width, theirs.width);
    EXPECT_EQ(header.height, theirs.height);
    // A difference in channels ends the check here, because the values would no longer line up and
    // the later messages would say nothing useful.
    ASSERT_EQ(header.channels, theirs.channels);
    // The type is checked against T, so 1, 2 and 4-bit files must announce themselves as 8-bit.
    EXPECT_EQ(header.type, sizeof(T) == 2 ? ChannelType::UInt16 : ChannelType::UInt8);
    EXPECT_EQ(sizeof(T) == 2, theirs.format == OIIO::TypeDesc::UINT16);
    // Alpha is the last channel of a 2 or 4 channel image, at index 1 or 3. Images of 1 or 3
    // channels must report -1.
    EXPECT_EQ(header.alphaChannel, header.channels == 2 || header.channels == 4 ? header.channels - 1 : -1);
    // PNG defines its colours as not multiplied by alpha.
    EXPECT_FALSE(header.associatedAlpha);
    ASSERT_EQ(ours.size(), theirs.values.size());
    // Differences are counted instead of checked one by one, so a broken decoder gives one line
    // with a total and not thousands of messages.
    size_t differing = 0;
    for (size_t i = 0; i < ours.size(); ++i) differing += ours[i] != theirs.values[i];
    EXPECT_EQ(differing, 0u) << "of " << ours.size() << " values";
}

TEST(PngFiles, EveryKindReadsAsOpenImageIOReadsIt) {
    // The values after the label are the colour type, the depth, interlacing and the tRNS chunk.
    // The filters are left at 0, so libpng chooses them.
    const std::vector<PngKind> kinds = {
        {"grey 1-bit", PNG_COLOR_TYPE_GRAY, 1},
        {"grey 2-bit", PNG_COLOR_TYPE_GRAY, 2},
        {"grey 4-bit", PNG_COLOR_TYPE_GRAY, 4},
        {"grey 8-bit", PNG_COLOR_TYPE_GRAY, 8},
        {"grey 16-bit", PNG_COLOR_TYPE_GRAY, 16},
        {"grey 8-bit keyed", PNG_COLOR_TYPE_GRAY, 8, false, true},
        {"grey 16-bit keyed", PNG_COLOR_TYPE_GRAY, 16, false, true},
        {"grey and alpha 8-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"grey and alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        {"RGB 8-bit", PNG_COLOR_TYPE_RGB, 8},
        {"RGB 16-bit", PNG_COLOR_TYPE_RGB, 16},
        {"RGB 8-bit keyed", PNG_COLOR_TYPE_RGB, 8, false, true},
        {"RGBA 8-bit", PNG_COLOR_TYPE_RGB_ALPHA, 8},
        {"RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16},
        {"RGBA 8-bit interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true},
        {"RGB 16-bit interlaced", PNG_COLOR_TYPE_RGB, 16, true},
        {"palette 2-bit", PNG_COLOR_TYPE_PALETTE, 2},
        {"palette 8-bit", PNG_COLOR_TYPE_PALETTE, 8},
        {"palette 4-bit with alphas", PNG_COLOR_TYPE_PALETTE, 4, false, true},
        {"palette 8-bit with alphas, interlaced", PNG_COLOR_TYPE_PALETTE, 8, true, true},
    };
    TempDir dir;
    for (const PngKind& kind : kinds) {
        SCOPED_TRACE(kind.label);
        const std::string path = dir.file("kind.png");
        WriteKind(path, kind, 13, 9);  // odd sides: partial bytes and every interlace pass
        // The value type has to be picked at compile time, so the depth is turned into a template
        // argument here.
        if (kind.bitDepth == 16) ExpectReadAsOpenImageIO<uint16_t>(path);
        else
            ExpectReadAsOpenImageIO<uint8_t>(path);
    }
}

TEST(PngFiles, WrittenFilesHoldWhatWasGivenAtEightAndSixteenBits) {
    TempDir dir;
    for (ChannelType type : {ChannelType::UInt8, ChannelType::UInt16, ChannelType::Float}) {
        SCOPED_TRACE(static_cast<int>(type));
        const std::string path = dir.file("out.PNG");  // the name chooses PNG in any case
        std::string why;
        std::unique_ptr<ImageFileWriter> writer = CreateImageFile(path, &why);
        ASSERT_TRUE(writer) << why;
        EXPECT_EQ(writer->formatName(), "png");
        WriteHeader header;
        header.width = 7;
        header.height = 5;
        header.type = type;
        std::ofstream{path};  // writers open the file the tool's TemporaryFile made
        ASSERT_TRUE(writer->open(path, header)) << writer->error();
        const bool wide = type != ChannelType::UInt8;  // no real channels in PNG: 16 bits
        // The opened type, not the requested one, decides the layout of the rows passed to
        // writeRows, so the buffer below is chosen by it.
        ASSERT_EQ(writer->openedType(), wide ? ChannelType::UInt16 : ChannelType::UInt8);
        // Four samples per pixel: the header's channel count is left at its default, and this
        // buffer relies on that being RGBA.
        std::vector<uint16_t> values(7 * 5 * 4);
        // Sample 1 is 4116, or 0x1014, at 16 bits, and its two bytes differ, so swapped bytes
        // would be noticed. At 8 bits the same sample is 20. Alpha is simply the fourth sample of
        // the pattern, so colours multiplied by it on the way would not come back equal.
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<uint16_t>((i * 4099 + 17) % (wide ? 65536 : 256));
        std::vector<uint8_t> bytes(values.begin(), values.end());
        const void* rows = wide ? static_cast<const void*>(values.data()) : bytes.data();
        const size_t rowBytes = 7 * 4 * (wide ? 2 : 1);
        ASSERT_TRUE(writer->writeRows(0, 2, rows)) << writer->error();
        // The rows continue where the first call stopped, 2 * rowBytes into the buffer: 56 bytes
        // at 8 bits and 112 at 16.
        ASSERT_TRUE(writer->writeRows(2, 3, static_cast<const char*>(rows) + 2 * rowBytes)) << writer->error();
        // The result of close counts as much as that of the writes, since a file can still fail
        // while it is being finished.
        ASSERT_TRUE(writer->close()) << writer->error();
        writer.reset();
        if (wide) {
            const StoredImage<uint16_t> back = ReadStored<uint16_t>(path);
            EXPECT_EQ(back.format, OIIO::TypeDesc::UINT16);
            EXPECT_EQ(back.values, values);
        } else {
            const StoredImage<uint8_t> back = ReadStored<uint8_t>(path);
            EXPECT_EQ(back.format, OIIO::TypeDesc::UINT8);
            EXPECT_EQ(back.values, bytes);
        }
    }
}

// Images of several deflated parts, their rows made on several threads at once, read
// back exactly: rows at the parts' edges filtered against the right rows above, 16-bit
// samples big-endian, the parts joined into one stream.
TEST(PngFiles, ImagesWrittenInPartsReadBackExactly) {
    TempDir dir;
    const struct {
        ChannelType type;
        int channels, width, height;
        bool throughRows;  // given through writeRows instead of a row source
    } cases[] = {{ChannelType::UInt16, 4, 611, 257, false},
                 {ChannelType::UInt8, 3, 611, 700, false},
                 {ChannelType::UInt8, 4, 300, 1100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + (c.type == ChannelType::UInt8 ? "8" : "16") +
                     " bits" + (c.throughRows ? ", through writeRows" : ""));
        const std::string path = dir.file("parts.png");
        std::string why;
        std::unique_ptr<ImageFileWriter> writer = CreateImageFile(path, &why);
        ASSERT_TRUE(writer) << why;
        WriteHeader header;
        header.width = c.width;
        header.height = c.height;
        header.channels = c.channels;
        header.type = c.type;
        std::ofstream{path};  // writers open the file the tool's TemporaryFile made
        ASSERT_TRUE(writer->open(path, header)) << writer->error();
        const bool wide = c.type == ChannelType::UInt16;
        const size_t rowValues = static_cast<size_t>(c.width) * c.channels;
        // Smooth and noisy stretches, so that rows differ from the rows above them.
        const auto value = [&](int64_t y, size_t i) {
            // Rows whose number divides by 7 step by 40503 from sample to sample and look like
            // noise, while the others step by 3. The XOR with i / 5 breaks up the even slope:
            // sample 5 of row 1 is (131 + 15) ^ 1 = 147.
            const uint32_t v = static_cast<uint32_t>((y * 131 + static_cast<int64_t>(i) * (y % 7 == 0 ? 40503 : 3)) ^
                                                     (i / 5));
            return wide ? v & 0xFFFF : v & 0xFF;
        };
        // Both depths are widened to 32 bits, so a single comparison at the end serves them.
        std::vector<uint32_t> expected;
        for (int64_t y = 0; y < c.height; ++y)
            for (size_t i = 0; i < rowValues; ++i) expected.push_back(value(y, i));
        // Several threads may call this at once for different rows. It reads captured values that
        // stay unchanged and writes nothing but the buffer it was given, and it must stay that
        // way. Row y + j of the image goes to row j of the buffer.
        const auto source = [&](int64_t y, int64_t count, void* rows) {
            for (int64_t j = 0; j < count; ++j) {
                for (size_t i = 0; i < rowValues; ++i) {
                    const size_t at = static_cast<size_t>(j) * rowValues + i;
                    if (wide) static_cast<uint16_t*>(rows)[at] = static_cast<uint16_t>(value(y + j, i));
                    else
                        static_cast<uint8_t*>(rows)[at] = static_cast<uint8_t>(value(y + j, i));
                }
            }
        };
        if (c.throughRows) {
            std::vector<unsigned char> rows(rowValues * (wide ? 2 : 1) * 100);
            for (int64_t y = 0; y < c.height; y += 100) {
                // The 1100 rows make eleven full batches. The minimum keeps a height that is not a
                // multiple of 100 from running past the last row.
                const int64_t count = std::min<int64_t>(100, c.height - y);
                source(y, count, rows.data());
                ASSERT_TRUE(writer->writeRows(y, count, rows.data())) << writer->error();
            }
        } else {
            ASSERT_TRUE(writer->takesRowSource());
            ASSERT_TRUE(writer->writeFromSource(source)) << writer->error();
        }
        ASSERT_TRUE(writer->close()) << writer->error();
        writer.reset();
        std::vector<uint32_t> back;
        if (wide) {
            const StoredImage<uint16_t> stored = ReadStored<uint16_t>(path);
            back.assign(stored.values.begin(), stored.values.end());
        } else {
            const StoredImage<uint8_t> stored = ReadStored<uint8_t>(path);
            // An RGB image must come back with three channels, without an alpha added.
            EXPECT_EQ(stored.channels, c.channels);
            back.assign(stored.values.begin(), stored.values.end());
        }
        // Compared as a plain bool, because EXPECT_EQ would try to print vectors of more than half
        // a million values.
        EXPECT_TRUE(back == expected) << "the pixels read back differ";
    }
}

// A writer closed before every row came leaves no file that looks whole.
TEST(PngFiles, AWriterClosedBeforeTheLastRowFails) {
    TempDir dir;
    const std::string path = dir.file("short.png");
    std::string why;
    std::unique_ptr<ImageFileWriter> writer = CreateImageFile(path, &why);
    ASSERT_TRUE(writer) << why;
    WriteHeader header;
    header.width = 4;
    header.height = 3;
    std::ofstream{path};  // writers open the file the tool's TemporaryFile made
    ASSERT_TRUE(writer->open(path, header)) << writer->error();
    // One row: 4 pixels of 4 channels, one byte each, under the header's default channels and
    // type.
    const std::vector<unsigned char> row(16, 7);
    ASSERT_TRUE(writer->writeRows(0, 1, row.data())) << writer->error();
    // One row of three has come, so close must report failure, and its message must speak of the
    // rows.
    EXPECT_FALSE(writer->close());
    EXPECT_NE(writer->error().find("row"), std::string::npos) << writer->error();
}

// Each row filter undone at each pixel size, over rows enough to use the rows above.
TEST(PngFiles, EveryRowFilterReadsAsOpenImageIOReadsIt) {
    const std::pair<const char*, int> filters[] = {{"None", PNG_FILTER_NONE},
                                                   {"Sub", PNG_FILTER_SUB},
                                                   {"Up", PNG_FILTER_UP},
                                                   {"Average", PNG_FILTER_AVG},
                                                   {"Paeth", PNG_FILTER_PAETH}};
    // Filters work on the byte one pixel to the left, so the bytes per pixel matter: these kinds
    // have 1, 4, 3, 4 and 8.
    const PngKind kinds[] = {
        {"grey 8-bit", PNG_COLOR_TYPE_GRAY, 8},        {"grey and alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        {"RGB 8-bit", PNG_COLOR_TYPE_RGB, 8},          {"RGBA 8-bit", PNG_COLOR_TYPE_RGB_ALPHA, 8},
        {"RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16},
    };
    TempDir dir;
    for (const auto& [filterName, filter] : filters) {
        for (PngKind kind : kinds) {
            SCOPED_TRACE(std::string(kind.label) + ", " + filterName);
            // The loop variable is a copy, so the filter can be set without touching the table.
            // PNG_FILTER_NONE is a flag of its own and not 0, so WriteKind does not take it for
            // libpng's free choice.
            kind.filters = filter;
            const std::string path = dir.file("filtered.png");
            WriteKind(path, kind, 37, 23);
            if (kind.bitDepth == 16) ExpectReadAsOpenImageIO<uint16_t>(path);
            else
                ExpectReadAsOpenImageIO<uint8_t>(path);
        }
    }
}

TEST(PngFiles, DamagedFilesAreRefusedWithTheirFileNamed) {
    TempDir dir;
    WriteKind(dir.file("whole.png"), {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8}, 64, 64);
    WriteKind(dir.file("laced.png"), {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8, true}, 64, 64);
    const std::string whole = Slurp(dir.file("whole.png"));
    const std::string laced = Slurp(dir.file("laced.png"));
    std::string badChecksum = whole;
    // The signature takes 8 bytes, the chunk's length and type 4 each and the IHDR data 13, so the
    // checksum starts at byte 29.
    badChecksum[29] ^= 0x5a;  // the IHDR chunk's CRC
    std::string badData = whole;
    // IHDR ends at byte 33 and the next chunk's length and type end at 41, so bytes 60 to 89 lie
    // inside the compressed pixels.
    for (size_t i = 60; i < 90 && i < badData.size(); ++i) badData[i] = static_cast<char>(0xff);
    std::string badDataChecksum = whole;
    const size_t idat = whole.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // find gives the position of the chunk's type. Its data starts 4 bytes later, so this is the
    // third byte of the data.
    badDataChecksum[idat + 6] ^= 0x01;  // in the data, where only the chunk's CRC shows it
    const std::vector<std::pair<const char*, std::string>> files = {
        {"signature only", whole.substr(0, 8)},
        {"cut in the header", whole.substr(0, 20)},
        {"cut in the pixels", whole.substr(0, whole.size() / 2)},
        {"interlaced, cut in the pixels", laced.substr(0, laced.size() / 2)},
        {"header checksum wrong", badChecksum},
        {"compressed data broken", badData},
        {"image data checksum wrong", badDataChecksum},
    };
    for (const auto& [label, bytes] : files) {
        SCOPED_TRACE(label);
        const std::string path = dir.file("damaged.png");
        // The temporary stream is closed at the end of this statement, so the damaged file is
        // complete on disk before it is read.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        try {
            ReadLayerImage(path, std::nullopt, 1u << 20);
            ADD_FAILURE() << "read without complaint";
        } catch (const ToolError& error) {
            const std::string message = error.what();
            // rfind with position 0 tests for a prefix: the message must begin with the path, and
            // the next check asks for a reason after it.
            EXPECT_EQ(message.rfind("cannot read " + path + ": ", 0), 0u) << message;
            EXPECT_GT(message.size(), ("cannot read " + path + ": ").size()) << message;
        }
    }
}

// The tool, copied into a directory with a broken formats module beside it, still
// renders PNG (the module is not loaded) and names the module for any other format.
TEST(PngFiles, OnlyOtherFormatsNeedTheFormatsModule) {
    TempDir dir;
    const std::string tool = dir.file("brevan");
    fs::copy_file(BREVAN_TOOL_PATH, tool);
    // The other module is copied whole under its own name, so the formats module is the one broken
    // piece in this directory.
    fs::copy_file(BREVAN_MODULE_PATH, dir.file(fs::path(BREVAN_MODULE_PATH).filename().string()));
    std::ofstream(dir.file("brevan-formats.so")) << "not a module";
    WriteKind(dir.file("layer.png"), {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8}, 16, 8);

    const std::string command = test::Quote(tool) + " render " + test::Quote(dir.file("layer.png")) + " -o ";
    EXPECT_EQ(std::system((command + test::Quote(dir.file("out.png")) + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_TRUE(fs::exists(dir.file("out.png")));

    const std::string errors = dir.file("errors.txt");
    const int status = std::system(
        (command + test::Quote(dir.file("out.tif")) + " >/dev/null 2>" + test::Quote(errors)).c_str());
    // std::system returns a wait status, in which an exit code of 1 is not stored as plain 1, so
    // it has to be unpacked first.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string message = Slurp(errors);
    EXPECT_NE(message.find("cannot write " + dir.file("out.tif") + ": the image formats module " +
                           dir.file("brevan-formats.so") + " cannot be loaded"),
              std::string::npos)
        << message;
    EXPECT_FALSE(fs::exists(dir.file("out.tif")));
}

}  // namespace
}  // namespace brevan::cli
