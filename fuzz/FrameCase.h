// One frame of hostile host behaviour, as the fuzzer's bytes describe it: the layer's
// depth, size, pixels and placement, the worlds' row padding, the output's rectangle,
// the twelve raw parameter values and the one host call that fails.
//
// The bytes are read front to back, field by field; bytes past the end read as zero,
// and whatever follows the fixed fields is the layer's pixel data, repeated over the
// layer as often as needed. FrameCase::Encode writes the same layout, for seeds.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace brevan::fuzz {

struct FuzzRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// A double parameter: a raw bit pattern, a value from a table of awkward numbers, or a
// point within the slider's valid range. The three kinds keep the fuzzer close to the
// values that matter while any double at all stays reachable.
struct DoubleChoice {
    enum Kind : uint8_t { Raw = 0, Special = 1, InRange = 2, Whole = 3 };
    uint8_t kind = InRange;
    uint8_t bytes[8] = {};

    static DoubleChoice RawValue(double value) {
        DoubleChoice c;
        c.kind = Raw;
        std::memcpy(c.bytes, &value, sizeof value);
        return c;
    }
    static DoubleChoice SpecialValue(uint8_t index) {
        DoubleChoice c;
        c.kind = Special;
        c.bytes[0] = index;
        return c;
    }
    // fraction 0 is the range's low end, 65535 its high end.
    static DoubleChoice InRangeValue(uint16_t fraction) {
        DoubleChoice c;
        c.kind = InRange;
        c.bytes[0] = static_cast<uint8_t>(fraction);
        c.bytes[1] = static_cast<uint8_t>(fraction >> 8);
        return c;
    }
    static DoubleChoice WholeValue(int8_t value) {
        DoubleChoice c;
        c.kind = Whole;
        c.bytes[0] = static_cast<uint8_t>(value);
        return c;
    }
};

inline const std::vector<double>& SpecialDoubles() {
    static const std::vector<double> values = {0.0,
                                               -0.0,
                                               1.0,
                                               -1.0,
                                               0.5,
                                               0.25,
                                               0.75,
                                               0.99,
                                               0.995,
                                               1e-7,
                                               100.0,
                                               1000.0,
                                               1e6,
                                               1e30,
                                               -1e30,
                                               1e300,
                                               -1e300,
                                               std::numeric_limits<double>::infinity(),
                                               -std::numeric_limits<double>::infinity(),
                                               std::numeric_limits<double>::quiet_NaN(),
                                               -std::numeric_limits<double>::quiet_NaN(),
                                               std::numeric_limits<double>::denorm_min(),
                                               std::numeric_limits<double>::min(),
                                               1e-40,
                                               89.9,
                                               90.0,
                                               -90.0,
                                               80.0,
                                               -80.0,
                                               160.0,
                                               6.4,
                                               10.0,
                                               70.0,
                                               -70.0,
                                               3.4028234663852886e38,
                                               3.5e38,
                                               2147483648.0,
                                               -2147483649.0,
                                               0.30000001192092896,
                                               1.0000001};
    return values;
}

inline double DecodeDouble(const DoubleChoice& c, double low, double high) {
    switch (c.kind % 4) {
        case DoubleChoice::Raw: {
            double value;
            std::memcpy(&value, c.bytes, sizeof value);
            return value;
        }
        case DoubleChoice::Special: return SpecialDoubles()[c.bytes[0] % SpecialDoubles().size()];
        case DoubleChoice::InRange: {
            const double fraction = static_cast<double>(c.bytes[0] | (c.bytes[1] << 8)) / 65535.0;
            return low + (high - low) * fraction;
        }
        default: return static_cast<double>(static_cast<int8_t>(c.bytes[0]));
    }
}

// Which host call misbehaves, and how.
enum class Fault : uint8_t {
    None = 0,
    PreRenderLayerCheckout,  // checkout_layer fails
    PreRenderParamCheckout,  // the Nth checkout_param of the pre-render fails
    LayerPixelsCheckout,     // checkout_layer_pixels fails
    OutputCheckout,          // checkout_output fails
    RenderParamCheckout,     // the Nth checkout_param of the render fails
    NewHandle,               // the Nth host_new_handle gives no handle
    LockHandle,              // the Nth host_lock_handle gives no address
    MissingInputWorld,       // checkout_layer_pixels succeeds without a world
    MissingOutputWorld,      // checkout_output succeeds without a world
    RefusedFloatSuite,       // "PF SamplingFloat Suite" cannot be acquired
    DamagedInputWorld,       // the input world's record is inconsistent
    DamagedOutputWorld,      // the output world's record is inconsistent
    MissingCallback,         // a callback or callback table of PF_InData is absent
    SetupFailure,            // global or parameter setup meets a refusal, before the frame
    StrayCommand,            // a command with no extra record, before the frame
    Count
};

struct FrameCase {
    uint8_t depth = 0;                 // % 3: 8 bits, 16 bits, float
    uint8_t toldBits = 0;              // bits per channel the render is told; 0: the depth's own
    uint8_t width = 16;                // % 65
    uint8_t height = 16;               // % 65
    int32_t originX = 0, originY = 0;  // the input world's origin
    uint8_t hintMode = 0;              // odd: the input's extent hint is `hint`; even: the whole layer
    FuzzRect hint;
    uint8_t inputPadding = 0, outputPadding = 0;  // bytes after each row, % 64
    uint8_t outputFill = 0;                       // every output byte before the render
    uint8_t requestMode = 0;                      // % 3: the whole layer, an empty rectangle, `request`
    FuzzRect request;
    uint8_t layerRectMode = 0;  // bit 0: checkout_layer reports `layerResult`; bit 1: `layerMaxResult`
    FuzzRect layerResult, layerMaxResult;
    uint8_t outputMode = 0;  // % 3: the pre-render's result, that moved and grown by `output`'s
                             // low bytes taken as signed, or `output` itself
    FuzzRect output;
    int32_t floorX = 8 << 16, floorY = 16 << 16;  // 16.16
    int32_t angle = 0;                            // 16.16 degrees
    DoubleChoice distance = DoubleChoice::InRangeValue(65535);
    DoubleChoice falloff = DoubleChoice::InRangeValue(32768);
    DoubleChoice skew = DoubleChoice::InRangeValue(32768);
    uint8_t tint[4] = {255, 255, 255, 255};  // alpha, red, green, blue
    DoubleChoice opacity = DoubleChoice::InRangeValue(65535);
    int32_t blurType = 1;
    DoubleChoice blurAmount = DoubleChoice::InRangeValue(0);
    DoubleChoice blurOffset = DoubleChoice::InRangeValue(0);
    DoubleChoice blurFalloff = DoubleChoice::InRangeValue(32768);
    int32_t blendStyle = 1;
    uint8_t fault = 0;            // Fault, % Fault::Count
    uint8_t faultCall = 0;        // which call, or which damage
    int32_t faultError = 0;       // the failing call's code; 0: PF_Err_INVALID_CALLBACK
    uint8_t hostThreads = 0;      // odd: the host keeps its samplers to the command's thread
    std::vector<uint8_t> pixels;  // repeated over the layer; none: all zero

    // The field order of the byte layout, for reading and writing alike.
    template <class IO> void Visit(IO& io) {
        io(depth), io(toldBits), io(width), io(height), io(originX), io(originY);
        io(hintMode), io(hint), io(inputPadding), io(outputPadding), io(outputFill);
        io(requestMode), io(request), io(layerRectMode), io(layerResult), io(layerMaxResult);
        io(outputMode), io(output);
        io(floorX), io(floorY), io(angle), io(distance), io(falloff), io(skew);
        io(tint[0]), io(tint[1]), io(tint[2]), io(tint[3]);
        io(opacity), io(blurType), io(blurAmount), io(blurOffset), io(blurFalloff), io(blendStyle);
        io(fault), io(faultCall), io(faultError), io(hostThreads);
    }

    static FrameCase Decode(const uint8_t* data, size_t size);
    std::vector<uint8_t> Encode() const;
};

namespace detail {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    void operator()(uint8_t& v) { v = Byte(); }
    void operator()(int32_t& v) {
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(Byte()) << (8 * i);
        v = static_cast<int32_t>(u);
    }
    void operator()(FuzzRect& r) { (*this)(r.left), (*this)(r.top), (*this)(r.right), (*this)(r.bottom); }
    void operator()(DoubleChoice& c) {
        c.kind = Byte();
        for (uint8_t& b : c.bytes) b = Byte();
    }
};

struct Writer {
    std::vector<uint8_t> bytes;
    void operator()(uint8_t v) { bytes.push_back(v); }
    void operator()(int32_t v) {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
    void operator()(const FuzzRect& r) { (*this)(r.left), (*this)(r.top), (*this)(r.right), (*this)(r.bottom); }
    void operator()(const DoubleChoice& c) {
        bytes.push_back(c.kind);
        for (uint8_t b : c.bytes) bytes.push_back(b);
    }
};

}  // namespace detail

inline FrameCase FrameCase::Decode(const uint8_t* data, size_t size) {
    FrameCase c;
    detail::Reader reader{data, size};
    c.Visit(reader);
    c.pixels.assign(data + reader.at, data + size);
    return c;
}

inline std::vector<uint8_t> FrameCase::Encode() const {
    detail::Writer writer;
    const_cast<FrameCase&>(*this).Visit(writer);
    writer.bytes.insert(writer.bytes.end(), pixels.begin(), pixels.end());
    return writer.bytes;
}

// Channel values from the pixel data. 16-bit words with the top bit of their second
// byte clear stay within 0..32768; with it set they are any word. Float channels take
// four bytes: two low bits choose a plain value, a value from a table of awkward
// numbers (NaN, infinities, huge, negative), a signed value beyond 0..1, or the raw bits.
inline uint16_t Channel16(uint8_t low, uint8_t high) {
    const uint32_t word = low | (static_cast<uint32_t>(high) << 8);
    if (high & 0x80) return static_cast<uint16_t>(word);
    return static_cast<uint16_t>(word * 32768u / 32767u);
}

inline float ChannelFloat(uint32_t bits) {
    static const float extremes[] = {std::numeric_limits<float>::quiet_NaN(),
                                     -std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::max(),
                                     -std::numeric_limits<float>::max(),
                                     std::numeric_limits<float>::denorm_min(),
                                     -0.0f,
                                     0.0f,
                                     1.0f,
                                     -1.0f,
                                     2.5f,
                                     1e30f,
                                     -1e30f,
                                     1e-30f,
                                     0.0004f,
                                     1000.0f};
    switch (bits & 3u) {
        case 0: return static_cast<float>((bits >> 8) & 0xFFu) / 255.0f;
        case 1: return extremes[((bits >> 8) & 0xFFu) % (sizeof extremes / sizeof extremes[0])];
        case 2: return static_cast<float>(static_cast<int16_t>(bits >> 16)) / 4096.0f;
        default: {
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
    }
}

}  // namespace brevan::fuzz
