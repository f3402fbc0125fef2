// One zlib stream deflated in parts, so that the parts can be made on several threads.
// Every part but the last ends on a sync flush (an empty stored block: a byte boundary,
// no final block), and each is primed with the input just before it as its dictionary,
// so the parts joined compress about as well as one stream. The stream is the header,
// the parts in order, and the Adler-32 of the whole input combined from the parts'.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brevan::cli {

// How far back deflate looks: the most of a dictionary that counts.
constexpr size_t DeflateWindow = 32768;

struct DeflatedPart {
    std::vector<unsigned char> bytes;
    uint32_t adler = 1;  // of this part's input alone
    uint64_t inputSize = 0;
    bool ok = false;  // false: zlib failed (out of memory)
};

// Deflates size bytes of input as one part of a stream, at zlib's level and strategy.
// dictionary is the input just before this part (its last DeflateWindow bytes are used;
// none for the first part). last: the part that ends the stream.
DeflatedPart DeflatePart(const unsigned char* dictionary, size_t dictionarySize, const unsigned char* input,
                         size_t size, bool last, int level, int strategy);

// Readies the calling thread for parts of about partBytes at level and strategy: its
// stream and buffers allocated, so a frame's first parts do not map them beside every
// other thread's.
void PrepareDeflateThread(int level, int strategy, size_t partBytes);

// The two bytes that open a zlib stream of deflate data at level, window 32 KiB.
std::array<unsigned char, 2> ZlibHeader(int level);

// The Adler-32 of the parts' input, in order: the stream's trailer.
uint32_t CombinedAdler(const std::vector<DeflatedPart>& parts);

}  // namespace brevan::cli
