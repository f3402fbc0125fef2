// Input files made to hurt the readers: tiled files, files cut short or pointing past
// their end, headers claiming gigabytes, and paths that are not regular files. Each is
// read correctly or refused with a message naming the file, without a crash, a hang,
// a large allocation, or an output file.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "standalone/media/image/ImageFile.h"
#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

std::string Bytes(const std::string& path) { return Slurp(path); }

void Store(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Values of every channel type that differ from pixel to pixel and channel to channel.
template <class T> std::vector<T> Ramp(int width, int height, int channels) {
    std::vector<T> values(static_cast<size_t>(width) * height * channels);
    std::mt19937 random(11);
    for (T& v : values) {
        const uint32_t r = random();
        if constexpr (std::is_integral_v<T>) v = static_cast<T>(r);
        else
            v = static_cast<T>((r % 1000) / 999.0f);
    }
    return values;
}

void WriteFile(const std::string& path, int width, int height, TypeDesc type, int tileWidth, int tileHeight) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << OIIO::geterror();
    OIIO::ImageSpec header(width, height, 4, type);
    header.alpha_channel = 3;
    header.attribute("oiio:UnassociatedAlpha", 1);
    if (tileWidth > 0) {
        header.tile_width = tileWidth;
        header.tile_height = tileHeight;
    }
    const std::vector<float> values = Ramp<float>(width, height, 4);
    ASSERT_TRUE(out->open(path, header)) << out->geterror();
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, values.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

std::vector<unsigned char> PixelsOf(const ReadImage& read) {
    const PixelBuffer view = read.image.view();
    const size_t rowBytes = static_cast<size_t>(view.width) * PixelSize(view.depth);
    std::vector<unsigned char> bytes;
    for (int32_t y = 0; y < view.height; ++y) {
        const unsigned char* row = RowAddress(view, y);
        bytes.insert(bytes.end(), row, row + rowBytes);
    }
    return bytes;
}

// Tiles that do not divide the image, so the last band and column are partial.
TEST(TiledFiles, ReadAsTheSameImageInScanlines) {
    TempDir dir;
    for (const char* extension : {"tif", "exr"}) {
        for (const TypeDesc type : {TypeDesc::UINT8, TypeDesc::UINT16, TypeDesc::HALF, TypeDesc::FLOAT}) {
            const std::string label = std::string(extension) + " " + type.c_str();
            SCOPED_TRACE(label);
            const std::string lines = dir.file("lines." + std::string(extension));
            const std::string tiles = dir.file("tiles." + std::string(extension));
            WriteFile(lines, 70, 45, type, 0, 0);
            WriteFile(tiles, 70, 45, type, 32, 16);
            ASSERT_GT(ReadStored<float>(tiles).width, 0);
            {
                auto in = OIIO::ImageInput::open(tiles);
                ASSERT_TRUE(in);
                ASSERT_EQ(in->spec().tile_width, 32) << "the fixture is not tiled";
            }
            try {
                const ReadImage fromLines = ReadLayerImage(lines, std::nullopt, 1u << 20);
                const ReadImage fromTiles = ReadLayerImage(tiles, std::nullopt, 1u << 20);
                EXPECT_EQ(fromTiles.image.width(), 70);
                EXPECT_EQ(fromTiles.image.height(), 45);
                EXPECT_EQ(fromTiles.image.depth(), fromLines.image.depth());
                EXPECT_EQ(fromTiles.layout.channelType, fromLines.layout.channelType);
                EXPECT_TRUE(PixelsOf(fromTiles) == PixelsOf(fromLines));
            } catch (const ToolError& error) {
                ADD_FAILURE() << error.what();
            }
        }
    }
    // And the tool renders one.
    WriteFile(dir.file("tiled.exr"), 40, 30, TypeDesc::HALF, 16, 16);
    const ToolRun run = RunTool({"render", dir.file("tiled.exr"), "-o", dir.file("out.exr"), "--blur-amount", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

// A baseline TIFF written field by field, its directory first and then its strips of
// 8-bit RGB: the reader meets the directory before any strip, as when a file is cut
// off while being written. stripOffset, when set, replaces the offset of strip 2.
std::string StripTiff(int width, int height, int rowsPerStrip, uint32_t stripOffset = 0) {
    auto u16 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    auto u32 = [&](uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); };
    const int strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    constexpr int Entries = 10;
    const uint32_t offsetsAt = 8 + 2 + Entries * 12 + 4;
    const uint32_t countsAt = offsetsAt + 4 * strips, bitsAt = countsAt + 4 * strips, dataAt = bitsAt + 6;
    std::string offsets, counts, data;
    for (int s = 0, at = static_cast<int>(dataAt); s < strips; ++s) {
        const int bytes = std::min(rowsPerStrip, height - s * rowsPerStrip) * width * 3;
        offsets += u32(s == 2 && stripOffset != 0 ? stripOffset : static_cast<uint32_t>(at));
        counts += u32(static_cast<uint32_t>(bytes));
        for (int b = 0; b < bytes; ++b) data += static_cast<char>((at + b) * 7);
        at += bytes;
    }
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        return u16(tag) + u16(type) + u32(count) + u32(value);
    };
    std::string file = std::string("II*\0", 4) + u32(8) + u16(Entries);
    file += entry(256, 4, 1, width) + entry(257, 4, 1, height) + entry(258, 3, 3, bitsAt) + entry(259, 3, 1, 1) +
            entry(262, 3, 1, 2) + entry(273, 4, strips, offsetsAt) + entry(277, 3, 1, 3) +
            entry(278, 4, 1, rowsPerStrip) + entry(279, 4, strips, countsAt) + entry(284, 3, 1, 1);
    file += u32(0) + offsets + counts + u16(8) + u16(8) + u16(8) + data;
    return file;
}

TEST(TruncatedFiles, FailNamingTheFileAndWriteNothing) {
    TempDir dir;
    WriteStored(dir.file("whole.jpg"), 64, 64, 3, TypeDesc::UINT8, Ramp<uint8_t>(64, 64, 3), true);
    WriteFile(dir.file("whole.exr"), 64, 64, TypeDesc::HALF, 0, 0);
    WriteFile(dir.file("tiled.exr"), 64, 64, TypeDesc::HALF, 16, 16);
    const std::string jpeg = Bytes(dir.file("whole.jpg")), exr = Bytes(dir.file("whole.exr")),
                      tiledExr = Bytes(dir.file("tiled.exr")), tiff = StripTiff(16, 16, 4);
    for (const char* name : {"whole.jpg", "whole.exr", "tiled.exr"}) fs::remove(dir.file(name));
    Store(dir.file("whole.tif"), tiff);
    ASSERT_EQ(RunTool({"render", dir.file("whole.tif"), "-o", dir.file("whole.png")}).exitCode, 0)
        << "the fixture TIFF is not readable whole";

    const std::vector<std::pair<std::string, std::string>> files = {
        {"half.jpg", jpeg.substr(0, jpeg.size() / 2)},
        {"strip-past-the-end.tif", StripTiff(16, 16, 4, 100000)},
        {"cut-in-the-strips.tif", tiff.substr(0, tiff.size() - 300)},
        {"cut-in-the-lines.exr", exr.substr(0, exr.size() * 2 / 3)},
        {"cut-in-the-tiles.exr", tiledExr.substr(0, tiledExr.size() * 2 / 3)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        Store(path, bytes);
        const ToolRun run = RunTool({"render", path, "-o", dir.file("out.png")});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("cannot read " + path + ": "), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.file("out.png")));
        fs::remove(path);
    }
}

// Paths that are no image file: refused at once, by what they are, before any byte
// is read (a device never ends, a FIFO blocks until a writer comes).
TEST(NotRegularFiles, AreRefusedSayingWhatTheyAre) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0) << std::strerror(errno);
    fs::create_directory(dir.file("folder"));
    fs::create_symlink(dir.file("loop-a"), dir.file("loop-b"));
    fs::create_symlink(dir.file("loop-b"), dir.file("loop-a"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/zero", "a device, not a regular file"},
        {"/dev/urandom", "a device, not a regular file"},
        {dir.file("fifo"), "a pipe or FIFO, not a regular file"},
        {dir.file("folder"), "a directory, not an image file"},
        {dir.file("loop-a"), "a loop of symbolic links"},
        {dir.file("absent.png"), "no such file"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        const ToolRun run = RunTool({"render", path, "-o", dir.file("out.png")}, 0, 60);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("cannot read " + path + ": " + message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.file("out.png")));
    }
}

// Caps this process's address space a little above what it holds now, so a reader
// that allocates for a size it has only been told fails here.
void CapMemory(uint64_t headroom) {
    std::ifstream status("/proc/self/status");
    uint64_t heldKiB = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) heldKiB = std::stoull(line.substr(7));
    }
    rlimit cap{};
    ::getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = std::min<rlim_t>(heldKiB * 1024 + headroom, cap.rlim_max);
    if (::setrlimit(RLIMIT_AS, &cap) != 0) std::abort();
}

std::string Be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

std::string PngChunk(const std::string& type, const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : type + data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return Be32(static_cast<uint32_t>(data.size())) + type + data + Be32(crc ^ 0xFFFFFFFFu);
}

// A PNG of 8-bit RGBA whose header claims width x height, with no image data behind it.
std::string PngClaiming(uint32_t width, uint32_t height, bool interlaced) {
    return "\x89PNG\r\n\x1a\n" +
           PngChunk("IHDR", Be32(width) + Be32(height) + std::string{8, 6, 0, 0, static_cast<char>(interlaced)}) +
           PngChunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + PngChunk("IEND", "");
}

std::string Le32(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// 36 bytes of lossless WebP whose header claims width x height, with no picture behind it.
std::string WebpClaiming(uint32_t width, uint32_t height) {
    const std::string payload = "\x2f" + Le32((width - 1) | (height - 1) << 14 | 1u << 28) + std::string(11, '\0');
    const std::string chunk = "VP8L" + Le32(static_cast<uint32_t>(payload.size())) + payload;
    return "RIFF" + Le32(static_cast<uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

// The header of a scanline OpenEXR file of width x height float RGBA pixels, compressed
// by the given method, with nothing behind it: the library sizes its buffers of one
// block of lines (16 for ZIP, 256 for DWAB) by the width as it opens such a file.
std::string ExrHeaderClaiming(uint32_t width, uint32_t height, char compression) {
    auto attribute = [](const std::string& name, const std::string& type, const std::string& value) {
        return name + std::string(1, '\0') + type + std::string(1, '\0') + Le32(static_cast<uint32_t>(value.size())) +
               value;
    };
    std::string channels;
    for (const char* name : {"A", "B", "G", "R"})
        channels += name + std::string(1, '\0') + Le32(2) + std::string(4, '\0') + Le32(1) + Le32(1);
    channels += std::string(1, '\0');
    const std::string window = Le32(0) + Le32(0) + Le32(width - 1) + Le32(height - 1);
    return std::string("\x76\x2f\x31\x01\x02\x00\x00\x00", 8) + attribute("channels", "chlist", channels) +
           attribute("compression", "compression", std::string(1, compression)) +
           attribute("dataWindow", "box2i", window) + attribute("displayWindow", "box2i", window) +
           attribute("lineOrder", "lineOrder", std::string(1, '\0')) +
           attribute("pixelAspectRatio", "float", std::string("\x00\x00\x80\x3f", 4)) +
           attribute("screenWindowCenter", "v2f", std::string(8, '\0')) +
           attribute("screenWindowWidth", "float", std::string("\x00\x00\x80\x3f", 4)) + std::string(1, '\0');
}

// The header says how large the work is: anything beyond the limits is refused before
// a buffer of that size is asked for, so a few bytes cannot take gigabytes. Each read
// runs in a child process allowed 256 MiB more than it started with.
TEST(HeaderLimitsDeathTest, ClaimsAreRefusedBeforeTheirMemoryIsTaken) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string small = PngClaiming(16, 16, false);
    auto chunkClaiming = [&](const char* type) { return small.substr(0, 33) + Be32(0x7fffffff) + type + "abc"; };
    Store(dir.file("widest.png"), PngClaiming(0x7fffffff, 0x7fffffff, false));
    Store(dir.file("wide.png"), PngClaiming(0x7fffffff, 1, false));
    Store(dir.file("big.png"), PngClaiming(12000, 12000, false));
    // Interlaced: the reader's copy of the whole image counts too.
    Store(dir.file("laced.png"), PngClaiming(12000, 12000, true));
    for (const char* type : {"tEXt", "zTXt", "iTXt", "iCCP", "eXIf", "abCd"}) {
        Store(dir.file(std::string("chunk-") + type + ".png"), chunkClaiming(type));
    }
    std::string hugeTiff = StripTiff(16, 16, 16);
    hugeTiff.replace(10 + 8, 4, "\xa0\x86\x01\x00");           // width 100000
    hugeTiff.replace(10 + 12 + 8, 4, "\xa0\x86\x01\x00");      // height 100000
    hugeTiff.replace(10 + 7 * 12 + 8, 4, "\xa0\x86\x01\x00");  // in one strip
    Store(dir.file("huge.tif"), hugeTiff);
    // An OpenEXR header attribute of a type the library does not know, claiming 1 GiB.
    Store(dir.file("attribute.exr"), std::string("\x76\x2f\x31\x01\x02\x00\x00\x00", 8) + "note" +
                                         std::string(1, '\0') + "mystery" + std::string(1, '\0') +
                                         std::string("\x00\x00\x00\x40", 4) + "abcd");

    // Few pixels, but blocks of lines as wide as 1.6 and 1.2 GB: ZIP's 16 lines, DWAB's 256.
    Store(dir.file("wide-zip.exr"), ExrHeaderClaiming(6291476, 18, 3));
    Store(dir.file("wide-dwab.exr"), ExrHeaderClaiming(300000, 1, 9));

    // Read by what they hold, whatever their names: no reader of another format is tried.
    for (const char* name : {"webp.tif", "webp.jpg"}) Store(dir.file(name), WebpClaiming(14960, 14960));
    Store(dir.file("text.tif"), "neither a TIFF nor any image");
    // A JPEG whose IPTC block claims 200 bytes of a segment that holds 10.
    const std::string app13(
        "\xff\xd8\xff\xed\x00\x26Photoshop 3.0\x00"
        "8BIM\x04\x04\0\0\0\0\x00\xc8",
        32);
    Store(dir.file("iptc.jpg"), app13 + std::string("\x1c\x02\x78\x00\x05hello\xff\xd9", 12));
    // DPX user data of 3 GB; an SGI file of 65535 run-length rows in each of 65535 channels.
    Store(dir.file("user.dpx"), "SDPX" + std::string(28, '\0') + Be32(0xBC36FFFF) + std::string(2012, '\0'));
    Store(dir.file("rows.sgi"),
          std::string("\x01\xda\x01\x01\x00\x03\x00\x10\xff\xff\xff\xff", 12) + std::string(564, '\0'));

    struct Case {
        std::string file;
        uint64_t maxBytes;
        std::string message;  // a pattern the refusal matches
    };
    const std::vector<Case> cases = {
        {"widest.png", UINT64_MAX, "\\(--max-pixels\\)"},
        {"wide.png", UINT64_MAX, "\\(--max-pixels\\)"},
        {"big.png", uint64_t{1} << 30, "\\(--max-memory\\)"},
        {"laced.png", uint64_t{1300} << 20, "\\(--max-memory\\)"},
        {"chunk-tEXt.png", UINT64_MAX, "cannot read"},
        {"chunk-zTXt.png", UINT64_MAX, "cannot read"},
        {"chunk-iTXt.png", UINT64_MAX, "cannot read"},
        {"chunk-iCCP.png", UINT64_MAX, "cannot read"},
        {"chunk-eXIf.png", UINT64_MAX, "cannot read"},
        {"chunk-abCd.png", UINT64_MAX, "cannot read"},
        {"huge.tif", UINT64_MAX, "cannot read"},
        {"attribute.exr", UINT64_MAX, "\"note\" claims 1073741824 bytes, more than the file holds"},
        {"wide-zip.exr", uint64_t{1} << 30, "6291476 x 18 pixels need .*\\(--max-memory\\)"},
        {"wide-dwab.exr", uint64_t{1} << 30, "300000 x 1 pixels need .*\\(--max-memory\\)"},
        {"webp.tif", uint64_t{1} << 30, "14960 x 14960 pixels need .*\\(--max-memory\\)"},
        {"webp.jpg", uint64_t{1} << 30, "14960 x 14960 pixels need .*\\(--max-memory\\)"},
        {"text.tif", UINT64_MAX, "not an image file of a format the tool reads"},
        {"iptc.jpg", UINT64_MAX, "the JPEG file's IPTC block claims more bytes than its segment holds"},
        {"user.dpx", UINT64_MAX, "the DPX header's user data claims 3157721087 bytes, more than the file holds"},
        {"rows.sgi", UINT64_MAX, "the SGI header's row tables claim [0-9]+ bytes, more than the file holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.file(c.file);
        // The interlaced claim is within the limit but for the reader's own copy.
        if (c.file == "laced.png") {
            EXPECT_LT(2 * uint64_t{12000} * 12000 * 4, c.maxBytes);
        }
        EXPECT_EXIT(
            {
                CapMemory(uint64_t{256} << 20);
                try {
                    ReadLayerImage(path, std::nullopt, uint64_t{1} << 28, c.maxBytes);
                    std::fprintf(stderr, "read without complaint\n");
                } catch (const ToolError& error) {
                    // libpng's word for a failed allocation
                    const bool allocated = std::strstr(error.what(), "Out of memory") != nullptr;
                    std::fprintf(stderr, "%s\n", allocated ? "out of memory" : error.what());
                } catch (const std::bad_alloc&) {
                    std::fprintf(stderr, "out of memory\n");
                }
                std::fflush(stderr);
                dir.Remove();
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), c.message);
    }
}

}  // namespace
}  // namespace brevan::cli::test
