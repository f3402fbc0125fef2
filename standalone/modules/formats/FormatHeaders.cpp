#include "standalone/modules/formats/FormatHeaders.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "standalone/media/image/LimitTexts.h"

namespace brevan::cli {

namespace {

// The bytes OpenEXR reads for a value of a fixed-size attribute type, whatever size the
// header gives it; 0 for the types read at the header's size.
int64_t ExrFixedSize(const std::string& type) {
    static const std::pair<const char*, int64_t> sizes[] = {{"box2i", 16},      {"box2f", 16},   {"chromaticities", 32},
                                                            {"compression", 1}, {"double", 8},   {"envmap", 1},
                                                            {"float", 4},       {"int", 4},      {"keycode", 28},
                                                            {"lineOrder", 1},   {"m33f", 36},    {"m33d", 72},
                                                            {"m44f", 64},       {"m44d", 128},   {"rational", 8},
                                                            {"tiledesc", 9},    {"timecode", 8}, {"v2i", 8},
                                                            {"v2f", 8},         {"v2d", 16},     {"v3i", 12},
                                                            {"v3f", 12},        {"v3d", 24},     {"deepImageState", 1}};
    for (const auto& [name, bytes] : sizes) {
        if (type == name) return bytes;
    }
    return 0;
}

// What OpenEXR allocates for one part as it opens the file, from the part's header:
// the buffers of as many lines as its compression packs together (or of one tile), all
// of the data window's width, before any pixel is read. A header of a few bytes may
// claim a width that makes them gigabytes.
struct ExrPart {
    int64_t width = 0, height = 0;
    int compression = 0;
    bool tiled = false;
    int64_t tileWidth = 0, tileHeight = 0;
    std::vector<std::pair<int, int64_t>> channels;  // bytes of a sample, x sampling
};

// Lines a block of each compression holds (none, RLE, ZIPS, ZIP, PIZ, PXR24, B44, B44A,
// DWAA, DWAB); an unknown one, which the library refuses, as the largest.
int64_t ExrLinesPerBlock(int compression) {
    static const int64_t lines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    return compression >= 0 && compression < 10 ? lines[compression] : 256;
}

// The part's claims held to the limits; "" when within them.
std::string ExrPartBeyondLimits(const ExrPart& part, const ReadLimits& limits) {
    if (part.width <= 0 || part.height <= 0) return "";  // the library refuses such a window itself
    if (static_cast<uint64_t>(part.width) > limits.maxPixels / static_cast<uint64_t>(part.height))
        return PixelLimitText(part.width, part.height, limits.maxPixels);
    // In doubles: a header may list any number of channels, and only the comparison
    // with the limit matters.
    double lineBytes = 0;
    for (const auto& [bytes, sampling] : part.channels) {
        const int64_t samples = (part.width + sampling - 1) / sampling;  // of a line, whole ones
        lineBytes += static_cast<double>(samples) * static_cast<double>(bytes);
    }
    const double buffer = part.tiled ? static_cast<double>(std::min(part.tileWidth, part.width)) *
                                           static_cast<double>(std::min(part.tileHeight, part.height)) *
                                           (lineBytes / static_cast<double>(part.width))
                                     : lineBytes * static_cast<double>(ExrLinesPerBlock(part.compression));
    if (buffer > static_cast<double>(limits.maxBytes)) {
        const uint64_t bytes = buffer < 0x1p63 ? static_cast<uint64_t>(buffer) : UINT64_MAX;
        return MemoryLimitText(part.width, part.height, bytes, limits.maxBytes);
    }
    return "";
}

// OpenEXR allocates a header's string, preview and unknown attributes at the size the
// header gives them, before reading them: a few bytes may claim gigabytes. The header
// is walked here as the library reads it, and every such size must lie within the
// file; each part's data window and blocks are held to the limits (ExrPart). "" when
// they are (or the file is no OpenEXR file), else why not.
std::string ExrHeaderBeyondLimits(const std::string& path, const ReadLimits& limits) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "";
    std::fseek(file, 0, SEEK_END);
    const int64_t end = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    unsigned char start[8] = {};
    std::string why;
    auto readName = [&](std::string* name) {
        name->clear();
        for (int c; (c = std::fgetc(file)) != EOF;) {
            if (c == 0) return true;
            if (name->size() >= 256) return false;
            name->push_back(static_cast<char>(c));
        }
        return false;
    };
    auto readInt = [&](int64_t* value) {
        unsigned char bytes[4];
        if (std::fread(bytes, 1, 4, file) != 4) return false;
        *value = static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                      static_cast<uint32_t>(bytes[3]) << 24);
        return true;
    };
    const std::string cut = "the OpenEXR header is cut short";
    if (std::fread(start, 1, 8, file) == 8 && start[0] == 0x76 && start[1] == 0x2f && start[2] == 0x31 &&
        start[3] == 0x01) {
        const bool multipart = (start[5] & 0x10) != 0;
        for (bool more = true; more && why.empty();) {
            int attributes = 0;
            ExrPart part;
            part.tiled = !multipart && (start[5] & 0x02) != 0;
            for (std::string name, type; why.empty(); ++attributes) {
                int64_t size = 0;
                if (!readName(&name)) {
                    why = cut;
                    break;
                }
                if (name.empty()) {  // the end of this part's header
                    if (attributes > 0) why = ExrPartBeyondLimits(part, limits);
                    break;
                }
                if (!readName(&type) || !readInt(&size)) {
                    why = cut;
                    break;
                }
                const int64_t left = end - std::ftell(file);
                if (const int64_t fixed = ExrFixedSize(type); fixed > 0) {
                    const long at = std::ftell(file);
                    int64_t values[4] = {};
                    if (name == "dataWindow" && type == "box2i" && readInt(&values[0]) && readInt(&values[1]) &&
                        readInt(&values[2]) && readInt(&values[3])) {
                        part.width = values[2] - values[0] + 1;
                        part.height = values[3] - values[1] + 1;
                    } else if (name == "compression" && type == "compression") {
                        part.compression = std::fgetc(file);
                    } else if (name == "tiles" && type == "tiledesc" && readInt(&values[0]) && readInt(&values[1])) {
                        part.tileWidth = static_cast<uint32_t>(values[0]);
                        part.tileHeight = static_cast<uint32_t>(values[1]);
                    }
                    std::fseek(file, at + static_cast<long>(std::min(fixed, left)), SEEK_SET);
                } else if (type == "chlist") {
                    // Channels until an empty name: name, type, linear, 3 reserved, 2 samplings.
                    for (std::string channel; readName(&channel) && !channel.empty();) {
                        int64_t sampleType = 0, flags = 0, xSampling = 0, ySampling = 0;
                        if (!readInt(&sampleType) || !readInt(&flags) || !readInt(&xSampling) || !readInt(&ySampling))
                            break;
                        part.channels.emplace_back(sampleType == 1 ? 2 : 4, std::max<int64_t>(xSampling, 1));
                    }
                } else if (multipart && name == "type" && type == "string" && size >= 0 && size <= left && size <= 64) {
                    std::string kind(static_cast<size_t>(size), '\0');
                    if (std::fread(kind.data(), 1, kind.size(), file) != kind.size()) {
                        why = cut;
                        break;
                    }
                    part.tiled = kind == "tiledimage";
                } else if (type == "preview") {
                    int64_t width = 0, height = 0;
                    if (!readInt(&width) || !readInt(&height)) {
                        why = cut;
                        break;
                    }
                    const int64_t bytes = uint32_t(width) * uint64_t(uint32_t(height)) * 4 > uint64_t(INT64_MAX / 2)
                                              ? INT64_MAX
                                              : int64_t(uint32_t(width) * uint64_t(uint32_t(height)) * 4);
                    if (bytes > end - std::ftell(file)) {
                        why = "the OpenEXR header's preview image claims more bytes than the file holds";
                        break;
                    }
                    std::fseek(file, static_cast<long>(bytes), SEEK_CUR);
                } else if (size < 0 || size > left) {
                    why = "the OpenEXR header's attribute \"" + name + "\" claims " + std::to_string(size) +
                          " bytes, more than the file holds";
                } else {
                    std::fseek(file, static_cast<long>(size), SEEK_CUR);
                }
            }
            more = multipart && attributes > 0;  // a multi-part file ends on an empty header
        }
    }
    std::fclose(file);
    return why;
}

// The first and the last bytes of a file, which name its format, and its size.
struct FileEnds {
    std::string first, last;
    int64_t size = 0;
};

FileEnds ReadEnds(const std::string& path) {
    FileEnds ends;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return ends;
    char bytes[64];
    ends.first.assign(bytes, std::fread(bytes, 1, sizeof bytes, file));
    constexpr long FooterBytes = 18;
    if (std::fseek(file, -FooterBytes, SEEK_END) == 0) ends.last.assign(bytes, std::fread(bytes, 1, FooterBytes, file));
    if (std::fseek(file, 0, SEEK_END) == 0) ends.size = std::ftell(file);
    std::fclose(file);
    return ends;
}

bool StartsWith(std::string_view text, std::string_view start, size_t at = 0) {
    return text.size() >= at + start.size() && text.substr(at, start.size()) == start;
}

std::string FormatOf(const std::string& path, const FileEnds& ends) {
    using namespace std::literals;
    static const std::pair<const char*, std::string_view> signatures[] = {
        {"tiff", "II*\0"sv},
        {"tiff", "MM\0*"sv},
        {"tiff", "II+\0"sv},  // BigTIFF
        {"tiff", "MM\0+"sv},
        {"openexr", "\x76\x2f\x31\x01"sv},
        {"jpeg", "\xff\xd8\xff"sv},
        {"bmp", "BM"sv},
        {"hdr", "#?"sv},
        {"dpx", "SDPX"sv},
        {"dpx", "XPDS"sv},
        {"cineon", "\x80\x2a\x5f\xd7"sv},
        {"cineon", "\xd7\x5f\x2a\x80"sv},
        {"sgi", "\x01\xda"sv},
    };
    const std::string_view first = ends.first;
    for (const auto& [format, signature] : signatures) {
        if (StartsWith(first, signature)) return format;
    }
    if (StartsWith(first, "RIFF") && StartsWith(first, "WEBP", 8)) return "webp";
    if (first.size() >= 3 && first[0] == 'P' && std::strchr("123456", first[1]) != nullptr &&
        std::isspace(static_cast<unsigned char>(first[2]))) {
        return "pnm";
    }
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ends.last == std::string_view("TRUEVISION-XFILE.\0", 18) || extension == ".tga" || extension == ".tpic") {
        return "targa";
    }
    return "";
}

uint32_t Little(std::string_view bytes, size_t at, int count) {
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

uint32_t Big(std::string_view bytes, size_t at, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// OpenImageIO's DPX reader reads the user data, at the size the header gives, as it
// opens the file.
std::string DpxBeyondTheFile(const FileEnds& ends) {
    if (ends.first.size() < 36) return "the DPX header is cut short";
    const bool big = StartsWith(ends.first, "SDPX");
    const uint32_t user = big ? Big(ends.first, 32, 4) : Little(ends.first, 32, 4);
    if (user == 0xFFFFFFFFu || user <= static_cast<uint64_t>(ends.size)) return "";
    return "the DPX header's user data claims " + std::to_string(user) + " bytes, more than the file holds";
}

// OpenImageIO's SGI reader reads a run-length file's tables of where each row of each
// channel starts, and how long it is, as it opens the file.
std::string SgiBeyondTheFile(const FileEnds& ends) {
    if (ends.first.size() < 12) return "the SGI header is cut short";
    const bool runLength = ends.first[2] == 1;
    const uint64_t rows = Big(ends.first, 8, 2), channels = Big(ends.first, 10, 2);
    constexpr uint64_t HeaderBytes = 512, EntryBytes = 8;  // a start and a length of 4 bytes each
    if (!runLength || HeaderBytes + EntryBytes * rows * channels <= static_cast<uint64_t>(ends.size)) return "";
    return "the SGI header's row tables claim " + std::to_string(EntryBytes * rows * channels) +
           " bytes, more than the file holds";
}

// OpenImageIO's WebP reader decodes the whole picture, 8-bit RGBA, as it opens the
// file: the size its header claims is held to the limits before, with the least the
// tool then holds (the layer twice at 8 bits) beside it. "" when within them.
std::string WebpBeyondLimits(std::string_view first, const ReadLimits& limits) {
    const std::string_view chunk = first.substr(12, 4);
    if (first.size() < (chunk == "VP8L" ? 25u : 30u)) return "the WebP header is cut short";
    int64_t width = 0, height = 0;
    if (chunk == "VP8X") {
        width = int64_t{Little(first, 24, 3)} + 1;
        height = int64_t{Little(first, 27, 3)} + 1;
    } else if (chunk == "VP8L") {
        const uint32_t size = Little(first, 21, 4);
        width = (size & 0x3fff) + 1;
        height = (size >> 14 & 0x3fff) + 1;
    } else if (chunk == "VP8 ") {
        width = Little(first, 26, 2) & 0x3fff;
        height = Little(first, 28, 2) & 0x3fff;
    } else {
        return "the WebP file has no picture header";
    }
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (pixels > limits.maxPixels) return PixelLimitText(width, height, limits.maxPixels);
    const uint64_t bytes = (WebpDecodedBytesPerPixel + 2 * 4) * pixels;
    if (bytes > limits.maxBytes) return MemoryLimitText(width, height, bytes, limits.maxBytes);
    return "";
}

// OpenImageIO's JPEG reader decodes the IPTC block of a Photoshop APP13 segment as it
// opens the file, trusting the block's size and each record's: a size past the segment
// reads past its buffer. The segments before the picture are walked here as that
// reader takes them.
std::string JpegIptcBeyondItsSegment(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "";
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    std::string damaged = "the JPEG file's IPTC block claims more bytes than its segment holds";
    if (std::fseek(file, 2, SEEK_SET) != 0) return "";
    for (int type = 0;;) {
        // As libjpeg finds a marker: bytes before it are skipped, and so is its fill.
        int c = std::fgetc(file);
        if (c == EOF) break;
        if (c != 0xFF) continue;
        do c = std::fgetc(file);
        while (c == 0xFF);
        if (c == EOF) break;
        if (c == 0x00) continue;  // a zero after 0xFF is no marker
        type = c;
        if (type == 0xDA || type == 0xD9) break;  // the picture, or its end
        if (type == 0x01 || (type >= 0xD0 && type <= 0xD7)) continue;
        unsigned char size[2];
        if (std::fread(size, 1, 2, file) != 2) break;
        const size_t length = static_cast<size_t>(size[0] << 8 | size[1]);
        if (length < 2) break;
        std::string segment(length - 2, '\0');
        if (std::fread(segment.data(), 1, segment.size(), file) != segment.size()) break;
        constexpr std::string_view Photoshop("Photoshop 3.0\0", 14);
        if (type != 0xED || !StartsWith(segment, Photoshop)) continue;
        constexpr size_t BlockAt = 26;  // the signature, "8BIM", its type 1028, 4 bytes of padding, its size
        if (segment.size() < BlockAt) return damaged;
        if (!StartsWith(segment, "8BIM", 14) || Big(segment, 18, 2) != 1028) continue;
        const size_t end = BlockAt + Big(segment, 24, 2);
        if (end > segment.size()) return damaged;
        for (size_t at = BlockAt;
             at + 5 < end && segment[at] == 0x1C && (segment[at + 1] == 1 || segment[at + 1] == 2);) {
            at += 5 + Big(segment, at + 3, 2);
            if (at > end) return damaged;
        }
    }
    return "";
}

}  // namespace

std::string ReaderFor(const std::string& path) { return FormatOf(path, ReadEnds(path)); }

std::string HeaderBeyondTheFile(const std::string& path, const std::string& reader, const ReadLimits& limits) {
    if (reader == "openexr") return ExrHeaderBeyondLimits(path, limits);
    if (reader == "jpeg") return JpegIptcBeyondItsSegment(path);
    const FileEnds ends = ReadEnds(path);
    if (reader == "webp") return WebpBeyondLimits(ends.first, limits);
    if (reader == "dpx") return DpxBeyondTheFile(ends);
    if (reader == "sgi") return SgiBeyondTheFile(ends);
    return "";
}

}  // namespace brevan::cli
