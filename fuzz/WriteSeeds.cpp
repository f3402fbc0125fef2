// Writes the frame fuzzer's seed corpus: each depth with each blend style and blur type,
// the layer sizes at the edges, every kind of host failure, and parameter values and
// world geometries no host's ranges would give.
//   brevan_fuzz_seeds DIRECTORY
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "fuzz/FrameCase.h"

namespace {

using namespace brevan::fuzz;

constexpr int32_t Fixed(double value) { return static_cast<int32_t>(value * 65536.0); }

// Float channel bytes of ChannelFloat's plain kind: value / 255.
void PushFloat(std::vector<uint8_t>& bytes, uint8_t value) { bytes.insert(bytes.end(), {0, value, 0, 0}); }

// A few distinct pixels, repeated over the layer into a diagonal pattern.
std::vector<uint8_t> Pattern(uint8_t depth) {
    // Five pixels do not divide a row of 24 or 64, so each row starts four pixels further into the
    // list than the one above, which is what makes the diagonal. A width that is a multiple of
    // five would give plain vertical stripes instead. In ARGB order the alphas run from opaque to
    // zero, with full colour left under the zero alpha.
    static const uint8_t pixels[][4] = {
        {255, 200, 100, 50}, {128, 10, 20, 30}, {0, 255, 255, 255}, {255, 0, 128, 255}, {60, 1, 2, 3}};
    std::vector<uint8_t> bytes;
    for (const auto& pixel : pixels) {
        for (uint8_t channel : pixel) {
            switch (depth % 3) {
                case 0: bytes.push_back(channel); break;
                case 1: {
                    // LayerPixels takes the low byte first, so the two pushes must keep this
                    // order. A channel of 128 gives 128 * 32767 / 255 = 16447, or 0x403F, stored
                    // as 0x3F then 0x40.
                    const uint32_t word = channel * 32767u / 255u;  // Channel16 maps 32767 to 32768
                    bytes.push_back(static_cast<uint8_t>(word));
                    bytes.push_back(static_cast<uint8_t>(word >> 8));
                    break;
                }
                // Four bytes per channel, as LayerPixels consumes at this depth, so the pattern is
                // 80 bytes long against 20 at 8 bits and 40 at 16.
                default: PushFloat(bytes, channel); break;
            }
        }
    }
    return bytes;
}

// A 24 x 24 layer standing on its bottom edge, with every parameter at its default.
FrameCase Base(uint8_t depth) {
    FrameCase c;
    c.depth = depth;
    c.width = c.height = 24;
    // The floor point is the middle of the bottom edge of the 24 x 24 layer; a seed that changes
    // the size has to move it as well.
    c.floorX = Fixed(12);
    c.floorY = Fixed(24);
    c.pixels = Pattern(depth);
    return c;
}

// Enough blur for the blur pass to run on a 24-pixel layer.
FrameCase Blurred(uint8_t depth) {
    FrameCase c = Base(depth);
    c.blurAmount = DoubleChoice::RawValue(6.0);
    c.blurOffset = DoubleChoice::RawValue(10.0);
    return c;
}

// Stores each case under its name in the directory and counts the writes. Names must be unique
// within a run: a repeated name would replace the earlier seed yet still be counted.
class SeedWriter {
public:
    explicit SeedWriter(std::filesystem::path directory) : directory_(std::move(directory)) {}

    void operator()(const std::string& name, const FrameCase& c) {
        // The fuzz target turns these bytes back into a case with FrameCase::Decode, so a change
        // to the encoding means writing the corpus again.
        const std::vector<uint8_t> bytes = c.Encode();
        std::ofstream out(directory_ / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // One test covers both steps: when the file could not be opened, the write does nothing
        // and the stream stays failed. Exiting here keeps main from reporting a count for an
        // incomplete corpus.
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (directory_ / name).c_str());
            std::exit(1);
        }
        ++count_;
    }
    int count() const { return count_; }

private:
    std::filesystem::path directory_;
    int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    // Creates missing parent directories too and accepts one that already exists. Files already
    // there stay unless a seed has the same name, so seeds since renamed or dropped have to be
    // deleted by hand.
    std::filesystem::create_directories(argv[1]);
    SeedWriter write(argv[1]);
    const char* depthNames[] = {"d8", "d16", "d32"};
    // Blend styles and blur types are counted from 1 in the loops below, so entry 0 of both name
    // tables is only a placeholder.
    const char* blendNames[] = {"", "composite", "behind", "reflection-only"};
    const char* blurNames[] = {"", "directional", "falloff"};

    // Every depth, blend style and blur type; the styles also vary the skew (none, within
    // range, and beyond 80 degrees where the smoothing taps spread).
    const double skews[] = {0.0, 0.0, 20.0, -85.0};
    for (uint8_t depth = 0; depth < 3; ++depth) {
        for (int32_t blend = 1; blend <= 3; ++blend) {
            for (int32_t blur = 1; blur <= 2; ++blur) {
                FrameCase c = Blurred(depth);
                c.blendStyle = blend;
                c.blurType = blur;
                // The skew is indexed by style, not crossed with it: style 2 always gets 20
                // degrees here and style 3 gets -85. That keeps this block at 3 * 3 * 2 = 18
                // seeds, plus one unblurred seed per depth.
                c.skew = DoubleChoice::RawValue(skews[blend]);
                // RunFrame reads the low bit and, when it is set, refuses the threaded sampling
                // suite, so both ways of sampling are covered at every depth and style.
                c.hostThreads = static_cast<uint8_t>(blur == 2);  // samplers on the command's thread
                write(std::string(depthNames[depth]) + "-" + blendNames[blend] + "-" + blurNames[blur], c);
            }
        }
        write(std::string(depthNames[depth]) + "-no-blur", Base(depth));
    }

    // Layer sizes at the edges.
    const struct {
        const char* name;
        uint8_t width, height;
    } sizes[] = {
        {"size-0x0", 0, 0}, {"size-1x1", 1, 1}, {"size-0x24", 0, 24}, {"size-64x1", 64, 1}, {"size-64x64", 64, 64}};
    for (const auto& size : sizes) {
        FrameCase c = Blurred(2);
        // RunFrame takes sizes modulo 65, so 64 is the largest layer that can be asked for; 65
        // would wrap round to an empty one.
        c.width = size.width;
        c.height = size.height;
        // Keeps the floor at the middle of the bottom edge for each size: 64 x 1 puts it at (32,
        // 1) and 1 x 1 at (0.5, 1).
        c.floorX = Fixed(size.width / 2.0);
        c.floorY = Fixed(size.height);
        write(size.name, c);
    }

    // Every host failure, on a float frame that blurs, so every kind of call is made.
    for (uint8_t fault = 1; fault < static_cast<uint8_t>(Fault::Count); ++fault) {
        // The counts follow how RunFrame reduces faultCall for each fault: modulo 8 for the
        // missing callback, 5 for DamageWorld, 3 for the handle calls and for Setup. A case added
        // to one of those switches needs its count raised here, or no seed reaches it.
        const int variants = fault == static_cast<uint8_t>(Fault::MissingCallback) ? 8
                             : fault == static_cast<uint8_t>(Fault::DamagedInputWorld) ||
                                     fault == static_cast<uint8_t>(Fault::DamagedOutputWorld)
                                 ? 5
                             : fault == static_cast<uint8_t>(Fault::NewHandle) ||
                                     fault == static_cast<uint8_t>(Fault::LockHandle) ||
                                     fault == static_cast<uint8_t>(Fault::SetupFailure)
                                 ? 3
                             : fault == static_cast<uint8_t>(Fault::StrayCommand) ? 8
                                                                                  : 1;
        for (int variant = 0; variant < variants; ++variant) {
            FrameCase c = Blurred(2);
            c.skew = DoubleChoice::RawValue(5.0);
            c.fault = fault;
            c.faultCall = static_cast<uint8_t>(variant);
            // RunFrame fails call faultCall % 5 + 1, so 2 makes the third checkout fail, after
            // others have succeeded. In the same way, 6 % 12 + 1 picks the seventh checkout of the
            // render.
            if (fault == static_cast<uint8_t>(Fault::PreRenderParamCheckout)) c.faultCall = 2;
            if (fault == static_cast<uint8_t>(Fault::RenderParamCheckout)) c.faultCall = 6;
            // RunFrame replaces an error of 0 with PF_Err_INVALID_CALLBACK, so odd faults inject
            // that code and even ones inject 7.
            c.faultError = fault % 2 == 0 ? 7 : 0;
            if (fault == static_cast<uint8_t>(Fault::StrayCommand)) {
                // For a stray command faultError carries the selector instead of an error. The
                // table is indexed by variant, so its length must match the 8 variants given
                // above.
                static const int32_t commands[] = {0, 1, 3, 4, 11, 23, 24, -1};
                c.faultError = commands[variant];
            }
            // The name holds the fault's numeric value, so inserting an enumerator before others
            // renames their seeds.
            write("fault-" + std::to_string(fault) + "-" + std::to_string(variant), c);
        }
    }

    // Parameter values beyond every range the host would give.
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each one edits a
        // blurred case that is already complete, so it sets only the fields it is about.
        void (*apply)(FrameCase&);
    } hostile[] = {
        {"distance-nan",
         [](FrameCase& c) { c.distance = DoubleChoice::RawValue(std::numeric_limits<double>::quiet_NaN()); }},
        {"distance-zero-blurred", [](FrameCase& c) { c.distance = DoubleChoice::RawValue(0.0); }},
        {"floor-off-layer-blurred",
         [](FrameCase& c) {
             c.floorX = Fixed(40);
             c.angle = Fixed(90);
         }},
        {"floor-far", [](FrameCase& c) { c.floorY = Fixed(9000); }},
        {"floor-extreme",
         [](FrameCase& c) {
             // These are -32768 and just under 32768 in fixed point. INT32_MIN also has no
             // positive counterpart in 32 bits, so negating it or taking a difference without
             // widening would overflow.
             c.floorX = INT32_MIN;
             c.floorY = INT32_MAX;
         }},
        {"angle-extreme", [](FrameCase& c) { c.angle = INT32_MIN; }},
        {"angle-45",
         [](FrameCase& c) {
             c.angle = Fixed(45);
             c.skew = DoubleChoice::RawValue(160.0);
         }},
        {"skew-nan", [](FrameCase& c) { c.skew = DoubleChoice::RawValue(std::numeric_limits<double>::quiet_NaN()); }},
        {"skew-90", [](FrameCase& c) { c.skew = DoubleChoice::RawValue(90.0); }},
        {"skew-huge", [](FrameCase& c) { c.skew = DoubleChoice::RawValue(1e30); }},
        {"blur-amount-inf",
         [](FrameCase& c) { c.blurAmount = DoubleChoice::RawValue(std::numeric_limits<double>::infinity()); }},
        {"blur-amount-huge",
         [](FrameCase& c) {
             c.blurAmount = DoubleChoice::RawValue(1e9);
             c.blurType = 2;
         }},
        {"blur-falloff-nan",
         [](FrameCase& c) { c.blurFalloff = DoubleChoice::RawValue(std::numeric_limits<double>::quiet_NaN()); }},
        {"blur-falloff-zero", [](FrameCase& c) { c.blurFalloff = DoubleChoice::RawValue(0.0); }},
        {"blur-offset-huge", [](FrameCase& c) { c.blurOffset = DoubleChoice::RawValue(-1e38); }},
        {"opacity-huge", [](FrameCase& c) { c.opacity = DoubleChoice::RawValue(1e30); }},
        {"falloff-negative",
         [](FrameCase& c) {
             c.falloff = DoubleChoice::RawValue(-1.0);
             c.opacity = DoubleChoice::RawValue(-50.0);
         }},
        {"blur-type-0", [](FrameCase& c) { c.blurType = 0; }},
        {"blur-type-7",
         [](FrameCase& c) {
             c.blurType = 7;
             c.blendStyle = 2;
         }},
        {"blend-style-0", [](FrameCase& c) { c.blendStyle = 0; }},
        {"blend-style-negative", [](FrameCase& c) { c.blendStyle = -5; }},
        {"nonfinite-doubles",
         [](FrameCase& c) {
             c.distance = DoubleChoice::SpecialValue(17);
             c.falloff = DoubleChoice::SpecialValue(19);
             c.blurFalloff = DoubleChoice::SpecialValue(21);
         }},
    };
    // Each at one depth, the depths taken in turn.
    uint8_t turn = 0;
    for (const auto& h : hostile) {
        // The turn runs on into the geometry table: 22 entries here leave it at 22, so that table
        // starts at 22 % 3 = 1, the 16-bit depth. Adding an entry shifts the depth, and so the
        // file name, of every later one.
        const uint8_t depth = turn++ % 3;
        FrameCase c = Blurred(depth);
        h.apply(c);
        write(std::string(h.name) + "-" + depthNames[depth], c);
    }

    // Geometries no host would give.
    const struct {
        const char* name;
        void (*apply)(FrameCase&);
    } geometry[] = {
        {"padding-odd",
         [](FrameCase& c) {
             c.inputPadding = 3;
             c.outputPadding = 5;
         }},
        {"padding-even",
         [](FrameCase& c) {
             c.inputPadding = 16;
             c.outputPadding = 24;
             // CheckOutputPadding compares the padding with this byte, so a nonzero fill also
             // reveals a render that clears whole rows to zero.
             c.outputFill = 0x5A;
         }},
        {"origin-extreme",
         [](FrameCase& c) {
             c.originX = INT32_MAX;
             c.originY = INT32_MIN;
         }},
        {"origin-shifted",
         [](FrameCase& c) {
             c.originX = -7;
             c.originY = 5;
         }},
        {"hint-extreme",
         [](FrameCase& c) {
             c.hintMode = 1;
             // The width, INT32_MAX - INT32_MIN, is 4294967295 and does not fit in 32 signed bits.
             c.hint = FuzzRect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
         }},
        {"hint-inverted",
         [](FrameCase& c) {
             c.hintMode = 1;
             c.hint = FuzzRect{30, 30, -4, -4};
         }},
        {"told-bits-12", [](FrameCase& c) { c.toldBits = 12; }},
        {"told-bits-other-depth", [](FrameCase& c) { c.toldBits = c.depth % 3 == 0 ? 32 : 8; }},
        {"output-apart",
         [](FrameCase& c) {
             c.outputMode = 2;
             c.output = FuzzRect{-100, -100, -40, -60};
         }},
        {"output-shrunk",
         [](FrameCase& c) {
             // Mode 1 adds these offsets to the edges of the pre-render's result: (0, 0, 24, 24)
             // would become (5, 3, 18, 15).
             c.outputMode = 1;
             c.output = FuzzRect{5, 3, -6, -9};
         }},
        {"output-grown",
         [](FrameCase& c) {
             c.outputMode = 1;
             c.output = FuzzRect{-9, -9, 9, 9};
         }},
        {"output-empty",
         [](FrameCase& c) {
             c.outputMode = 2;
             c.output = FuzzRect{3, 3, 3, 40};
         }},
        {"request-empty", [](FrameCase& c) { c.requestMode = 1; }},
        {"request-partial",
         [](FrameCase& c) {
             c.requestMode = 2;
             c.request = FuzzRect{4, 4, 10, 10};
         }},
        {"layer-rects-extreme",
         [](FrameCase& c) {
             c.layerRectMode = 3;
             c.layerResult = FuzzRect{INT32_MIN, 0, INT32_MAX, 24};
             c.layerMaxResult = FuzzRect{0, INT32_MIN, 24, INT32_MAX};
         }},
        {"layer-rects-small",
         [](FrameCase& c) {
             // The layer reports a 4 x 4 result inside an 8 x 8 maximum, both smaller than the 24
             // x 24 that the request states as its size.
             c.layerRectMode = 3;
             c.layerResult = FuzzRect{2, 2, 6, 6};
             c.layerMaxResult = FuzzRect{0, 0, 8, 8};
         }},
    };
    for (const auto& g : geometry) {
        const uint8_t depth = turn++ % 3;
        FrameCase c = Blurred(depth);
        c.skew = DoubleChoice::RawValue(10.0);
        c.blendStyle = 2;
        g.apply(c);
        write(std::string(g.name) + "-" + depthNames[depth], c);
    }
    // Odd row padding matters most where channels are wider than a byte.
    for (uint8_t depth = 1; depth < 3; ++depth) {
        FrameCase c = Blurred(depth);
        c.skew = DoubleChoice::RawValue(10.0);
        c.inputPadding = 2;
        // At 32 bits, 6 extra bytes put every second output row 2 bytes off a float's 4-byte
        // alignment. At 16 bits the channels stay aligned but the 8-byte pixels do not.
        c.outputPadding = 6;
        write(std::string("padding-unaligned-") + depthNames[depth], c);
    }

    // Pixels beyond the channels' ranges: 16-bit words above 32768, float NaN,
    // infinities, negatives and values above 1.
    {
        FrameCase c = Blurred(1);
        c.skew = DoubleChoice::RawValue(100.0);
        // Eight words, low byte first, make two pixels: 0xFFFF, 0xFFFF, 0x8000, 0xC012, then
        // 0x7FFF, 0x0000, 0xFFFF, 0x9034.
        c.pixels = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0x12, 0xC0, 0xFF, 0x7F, 0x00, 0x00, 0xFF, 0xFF, 0x34, 0x90};
        write("pixels-d16-above-full-scale", c);
        c.blendStyle = 2;
        write("pixels-d16-above-full-scale-behind", c);
    }
    for (int32_t blend = 1; blend <= 3; ++blend) {
        FrameCase c = Blurred(2);
        c.blendStyle = blend;
        c.skew = DoubleChoice::RawValue(100.0);
        c.pixels.clear();
        // Kind 1 (a table value) for alphas and colours, kind 2 (signed, beyond 0..1) and raw bits.
        for (uint8_t special = 0; special < 17; ++special) c.pixels.insert(c.pixels.end(), {1, special, 0, 0});
        // The 17 table channels and these 4 make 21, which shares no factor with the 4 channels of
        // a pixel, so as the data repeats each value lands in alpha and in every colour. Joined
        // lowest byte first, the last two are 0x7FFFFF03 and 0xFF800003, both NaN bit patterns.
        c.pixels.insert(c.pixels.end(), {2, 0, 0x00, 0x80, 2, 0, 0xFF, 0x7F, 3, 0xFF, 0xFF, 0x7F, 3, 0, 0x80, 0xFF});
        write("pixels-d32-nan-inf-" + std::string(blendNames[blend]), c);
    }

    std::printf("%d seeds written to %s\n", write.count(), argv[1]);
    return 0;
}
