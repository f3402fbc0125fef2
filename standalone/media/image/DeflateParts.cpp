#include "standalone/media/image/DeflateParts.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

#include "platform/FrameMemory.h"
#include "platform/KeptStates.h"

namespace brevan::cli {

namespace {

// A raw deflate stream kept from part to part and reset for each: its buffers are
// a few hundred KiB, not worth allocating and faulting in again for each part.
struct PartDeflater {
    z_stream stream{};
    bool ready = false;
    int level = 0, strategy = 0;

    ~PartDeflater() {
        if (ready) deflateEnd(&stream);
    }
    z_stream* get(int wantedLevel, int wantedStrategy) {
        if (ready && (level != wantedLevel || strategy != wantedStrategy)) {
            deflateEnd(&stream);
            ready = false;
        }
        if (!ready) {
            stream = z_stream{};
            if (deflateInit2(&stream, wantedLevel, Z_DEFLATED, -15, 8, wantedStrategy) != Z_OK) return nullptr;
            ready = true;
            level = wantedLevel;
            strategy = wantedStrategy;
        } else if (deflateReset(&stream) != Z_OK) {
            return nullptr;
        }
        return &stream;
    }
};

// At least bytes; what the buffer holds is kept.
void GrowScratch(platform::FrameBytes& buffer, size_t bytes) {
    if (buffer.size() < bytes) buffer.resize(bytes);
}

// What a part keeps for the next: a stream and its scratch buffer.
struct PartState {
    PartDeflater deflater;
    platform::FrameBytes scratch;
};
// Never destroyed: a thread of the pool may still be using it as the process exits.
platform::KeptStates<PartState>& KeptParts() {
    static auto* kept = new platform::KeptStates<PartState>;
    return *kept;
}

}  // namespace

void PrepareDeflateThread(int level, int strategy, size_t partBytes) {
    const auto state = KeptParts().take();
    if (z_stream* stream = state->deflater.get(level, strategy)) {
        GrowScratch(state->scratch, deflateBound(stream, static_cast<uLong>(partBytes)) + 16);
    }
}

DeflatedPart DeflatePart(const unsigned char* dictionary, size_t dictionarySize, const unsigned char* input,
                         size_t size, bool last, int level, int strategy) {
    DeflatedPart part;
    part.inputSize = size;
    const auto kept = KeptParts().take();
    PartState& state = *kept;
    z_stream* stream = state.deflater.get(level, strategy);
    if (stream == nullptr) return part;
    if (dictionarySize > 0) {
        const size_t used = std::min(dictionarySize, DeflateWindow);
        if (deflateSetDictionary(stream, dictionary + (dictionarySize - used), static_cast<uInt>(used)) != Z_OK)
            return part;
    }
    // Made in the kept scratch buffer, room for the worst case and the flush's few
    // bytes (grown should it still run out), then copied out at its own size: parts
    // wait for the last of their frame, and many frames may be written at once.
    platform::FrameBytes& out = state.scratch;
    GrowScratch(out, deflateBound(stream, static_cast<uLong>(size)) + 16);
    size_t produced = 0;
    const unsigned char* next = input;
    size_t left = size;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        // zlib counts in 32 bits: large inputs go in slices.
        const size_t slice = std::min<size_t>(left, 1u << 30);
        stream->next_in = const_cast<unsigned char*>(next);
        stream->avail_in = static_cast<uInt>(slice);
        if (out.size() - produced < 64) GrowScratch(out, out.size() * 2);
        const size_t room = std::min<size_t>(out.size() - produced, 1u << 30);
        stream->next_out = out.data() + produced;
        stream->avail_out = static_cast<uInt>(room);
        const int result = deflate(stream, slice == left ? flush : Z_NO_FLUSH);
        produced += room - stream->avail_out;
        const size_t consumed = slice - stream->avail_in;
        next += consumed;
        left -= consumed;
        if (result == Z_STREAM_ERROR) return part;
        if (last ? result == Z_STREAM_END : (left == 0 && stream->avail_out != 0)) break;
    }
    part.bytes.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(produced));
    // libdeflate's Adler-32 is vectorised, several times zlib's speed.
    part.adler = libdeflate_adler32(1, input, size);
    part.ok = true;
    return part;
}

std::array<unsigned char, 2> ZlibHeader(int level) {
    // Method 8 (deflate) with a 32 KiB window; the level's class in FLEVEL, as zlib sets it.
    const unsigned cmf = 0x78;
    const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned flg = flevel << 6;
    flg += (31 - (cmf * 256 + flg) % 31) % 31;
    return {static_cast<unsigned char>(cmf), static_cast<unsigned char>(flg)};
}

uint32_t CombinedAdler(const std::vector<DeflatedPart>& parts) {
    uLong adler = 1;
    for (const DeflatedPart& part : parts)
        adler = adler32_combine64(adler, part.adler, static_cast<z_off64_t>(part.inputSize));
    return static_cast<uint32_t>(adler);
}

}  // namespace brevan::cli
