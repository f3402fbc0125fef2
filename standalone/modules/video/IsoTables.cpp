#include "standalone/modules/video/IsoTables.h"

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace brevan::video {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

class Boxes {
public:
    explicit Boxes(std::FILE* file, int64_t size) : file_(file), size_(size) {}

    // Why a table of [begin, end) or of a box inside it claims more than it holds, or "".
    std::string Walk(int64_t begin, int64_t end, int depth) {
        for (int64_t at = begin; at + 8 <= end;) {
            uint8_t head[16];
            if (!Read(at, head, 8)) return "";
            uint64_t size = Big(head, 4);
            int64_t header = 8;
            if (size == 1) {
                if (at + 16 > end || !Read(at + 8, head + 8, 8)) return "";
                size = Big(head + 8, 8);
                header = 16;
            } else if (size == 0) {
                size = static_cast<uint64_t>(end - at);
            }
            if (size < static_cast<uint64_t>(header)) return "";  // the reader stops here too
            // A box reaching past its parent is read as far as the parent goes.
            const int64_t boxEnd = size > static_cast<uint64_t>(end - at) ? end : at + static_cast<int64_t>(size);
            std::string type(reinterpret_cast<const char*>(head + 4), 4);
            // A meta box is a full box: its children follow its version and flags.
            const int64_t children = at + header + (type == "meta" ? 4 : 0);
            std::string why = depth < MaxDepth && (IsContainer(type) || type == "meta")
                                  ? Walk(children, boxEnd, depth + 1)
                                  : Table(type, at + header, boxEnd);
            if (!why.empty()) return why;
            at = boxEnd;
        }
        return "";
    }

private:
    static constexpr int MaxDepth = 16;

    static bool IsContainer(const std::string& type) {
        // FFmpeg reads any box it knows inside any of these, wherever it lies.
        for (const char* container : {"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf", "udta", "moof", "traf",
                                      "mvex", "mfra", "tref", "sinf", "schi", "ilst"}) {
            if (type == container) return true;
        }
        return false;
    }

    static uint64_t Big(const uint8_t* bytes, int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
        return value;
    }

    bool Read(int64_t at, uint8_t* bytes, size_t count) {
        return at >= 0 && at + static_cast<int64_t>(count) <= size_ &&
               std::fseek(file_, static_cast<long>(at), SEEK_SET) == 0 && std::fread(bytes, 1, count, file_) == count;
    }

    // A table's entries, counted at countAt bytes into its box's body, of entryBytes
    // each from entriesAt on (0: entries that take no room of their own, which may not
    // outnumber the file's bytes).
    std::string Claim(const std::string& type, int64_t body, int64_t end, int64_t countAt, int64_t entriesAt,
                      uint64_t entryBytes, int countBytes = 4) {
        uint8_t bytes[4];
        if (!Read(body + countAt, bytes, static_cast<size_t>(countBytes))) return "";
        const uint64_t count = Big(bytes, countBytes);
        const uint64_t room = end > body + entriesAt ? static_cast<uint64_t>(end - body - entriesAt) : 0;
        const bool fits = entryBytes == 0 ? count <= static_cast<uint64_t>(size_) : count <= room / entryBytes;
        if (fits) return "";
        return "its \"" + type + "\" table claims " + std::to_string(count) + " entries, more than the file holds";
    }

    std::string Table(const std::string& type, int64_t body, int64_t end) {
        uint8_t head[12] = {};
        if (!Read(body, head, static_cast<size_t>(std::min<int64_t>(12, std::max<int64_t>(end - body, 0))))) return "";
        const uint8_t version = head[0];
        const uint32_t flags = static_cast<uint32_t>(Big(head + 1, 3));
        if (type == "stts" || type == "ctts") return Claim(type, body, end, 4, 8, 8);
        if (type == "stsc") return Claim(type, body, end, 4, 8, 12);
        if (type == "stco" || type == "stss" || type == "stps") return Claim(type, body, end, 4, 8, 4);
        if (type == "co64" || type == "sbgp") {
            const int64_t extra = type == "sbgp" ? 4 + (version == 1 ? 4 : 0) : 0;
            return Claim(type, body, end, 4 + extra, 8 + extra, 8);
        }
        if (type == "elst") return Claim(type, body, end, 4, 8, version == 1 ? 20 : 12);
        if (type == "stsz") {
            // Samples of one size: each of them lies in the file.
            const uint64_t sampleSize = Big(head + 4, 4);
            return Claim(type, body, end, 8, 12, sampleSize == 0 ? 4 : 0);
        }
        if (type == "stz2") return Claim(type, body, end, 8, 12, 0);
        if (type == "trun") {
            const uint64_t fields = std::bitset<4>(flags >> 8).count();
            return Claim(type, body, end, 4, 8 + ((flags & 1) ? 4 : 0) + ((flags & 4) ? 4 : 0), 4 * fields);
        }
        if (type == "tfra") {
            uint8_t lengths[4];
            if (!Read(body + 8, lengths, 4)) return "";
            const uint64_t entry = (version == 1 ? 16 : 8) + ((lengths[3] >> 4 & 3) + 1) + ((lengths[3] >> 2 & 3) + 1) +
                                   ((lengths[3] & 3) + 1);
            return Claim(type, body, end, 12, 16, entry);
        }
        if (type == "saio") {
            const int64_t extra = (flags & 1) ? 8 : 0;  // the information's type and parameter
            return Claim(type, body, end, 4 + extra, 8 + extra, version == 0 ? 4 : 8);
        }
        if (type == "senc") return Claim(type, body, end, 4, 8, 0);
        return "";
    }

    std::FILE* file_;
    int64_t size_;
};

}  // namespace

std::string IsoTablesBeyondTheFile(const std::string& path) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return "";
    const int64_t size = std::ftell(file.get());
    const std::string why = Boxes(file.get(), size).Walk(0, size, 0);
    return why.empty() ? "" : "its QuickTime or MP4 header is damaged: " + why;
}

}  // namespace brevan::video
