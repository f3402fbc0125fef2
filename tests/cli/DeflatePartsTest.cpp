// A zlib stream deflated in parts: joined, the parts inflate to the input with the
// combined Adler-32, however the input is cut, and each part draws on the input before
// it as a single stream would.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "standalone/media/image/DeflateParts.h"

namespace brevan::cli {
namespace {

// Incompressible 20 KiB blocks, each repeated three times: parts shorter than the
// period find their matches only in what came before them.
std::vector<unsigned char> Input() {
    std::mt19937 random(7);
    std::vector<unsigned char> input;
    for (int block = 0; block < 6; ++block) {
        std::vector<unsigned char> bytes(20000);
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
        for (int copy = 0; copy < 3; ++copy) input.insert(input.end(), bytes.begin(), bytes.end());
    }
    return input;
}

// The input cut at the given ends, each part deflated, and the stream put together.
std::vector<unsigned char> Joined(const std::vector<unsigned char>& input, const std::vector<size_t>& ends) {
    std::vector<DeflatedPart> parts;
    size_t start = 0;
    for (size_t end : ends) {
        parts.push_back(
            DeflatePart(input.data(), start, input.data() + start, end - start, end == input.size(), 3, Z_FILTERED));
        EXPECT_TRUE(parts.back().ok);
        start = end;
    }
    const std::array<unsigned char, 2> header = ZlibHeader(3);
    std::vector<unsigned char> stream(header.begin(), header.end());
    for (const DeflatedPart& part : parts) stream.insert(stream.end(), part.bytes.begin(), part.bytes.end());
    const uint32_t adler = CombinedAdler(parts);
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<unsigned char>(adler >> shift));
    return stream;
}

std::vector<size_t> EvenEnds(size_t size, size_t part) {
    std::vector<size_t> ends;
    for (size_t end = part; end < size; end += part) ends.push_back(end);
    ends.push_back(size);
    return ends;
}

TEST(DeflateParts, JoinedPartsInflateToTheInputHoweverItIsCut) {
    const std::vector<unsigned char> input = Input();
    const struct {
        const char* what;
        std::vector<size_t> ends;
    } cuts[] = {
        {"one part", {input.size()}},
        {"parts of 8 KiB", EvenEnds(input.size(), 8192)},
        {"parts longer than the window", EvenEnds(input.size(), 50000)},
        {"uneven parts, one empty, one of a byte", {1, 1, 5000, 5001, 90000, input.size() - 3, input.size()}},
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.what);
        const std::vector<unsigned char> stream = Joined(input, cut.ends);
        std::vector<unsigned char> back(input.size() + 1);
        uLongf size = back.size();
        // uncompress checks the header and the Adler-32 too.
        ASSERT_EQ(uncompress(back.data(), &size, stream.data(), stream.size()), Z_OK);
        back.resize(size);
        EXPECT_EQ(back, input);
    }
}

TEST(DeflateParts, PartsCompressAsOneStreamDoes) {
    const std::vector<unsigned char> input = Input();
    const size_t whole = Joined(input, {input.size()}).size();
    const size_t cut = Joined(input, EvenEnds(input.size(), 8192)).size();
    // Each block is stored once (about 6 x 20 KiB) and its two copies found in the
    // dictionary; without it, every part of 8 KiB would be stored.
    EXPECT_LT(whole, input.size() / 2);
    EXPECT_LT(cut, whole + whole / 50);
}

TEST(DeflateParts, TheHeaderIsAValidZlibHeaderForEachLevel) {
    for (int level = 0; level <= 9; ++level) {
        SCOPED_TRACE(level);
        const std::array<unsigned char, 2> header = ZlibHeader(level);
        EXPECT_EQ(header[0], 0x78);
        EXPECT_EQ((header[0] * 256 + header[1]) % 31, 0);
        EXPECT_EQ(header[1] & 0x20, 0) << "no preset dictionary";
        // zlib's own header for the level.
        std::vector<unsigned char> out(64);
        uLongf size = out.size();
        const unsigned char byte = 0;
        ASSERT_EQ(compress2(out.data(), &size, &byte, 1, level), Z_OK);
        EXPECT_EQ(header[1], out[1]);
    }
}

}  // namespace
}  // namespace brevan::cli
