#include "standalone/frames/FrameColour.h"

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/PoolRowScheduler.h"
#include "standalone/frames/ParameterOptions.h"
#include "standalone/media/video/MediaKind.h"

namespace brevan::cli {

namespace OCIO = OCIO_NAMESPACE;

class ColourConversion {
public:
    // A conversion whose channels do not mix (every one of the shipped configuration)
    // is tabled over 0..1: the curves cost a power a value, ten times a table's lookup.
    ColourConversion(OCIO::ConstCPUProcessorRcPtr processor, bool separable) : processor_(std::move(processor)) {
        if (!separable) return;
        table_.resize(3 * (TableSteps + 1));
        for (int i = 0; i <= TableSteps; ++i) {
            const float value = static_cast<float>(i) / TableSteps;
            for (size_t c = 0; c < 3; ++c) table_[3 * static_cast<size_t>(i) + c] = value;
        }
        OCIO::PackedImageDesc image(table_.data(), TableSteps + 1, 1, 3);
        processor_->apply(image);
    }

    // Converts rows [top, bottom) of a float picture in place: red, green and blue,
    // which follow alpha in each pixel; alpha is left as it is.
    void Apply(const PixelBuffer& picture, int32_t top, int32_t bottom) const {
        if (bottom <= top) return;
        if (table_.empty()) {
            OCIO::PackedImageDesc image(&PixelAt<PixelFloat>(picture, 0, top)->red, picture.width, bottom - top, 3,
                                        OCIO::BIT_DEPTH_F32, sizeof(float), sizeof(PixelFloat), picture.rowBytes);
            processor_->apply(image);
            return;
        }
        for (int32_t y = top; y < bottom; ++y) {
            PixelFloat* row = PixelAt<PixelFloat>(picture, 0, y);
            for (int32_t x = 0; x < picture.width; ++x) {
                float rgb[3] = {row[x].red, row[x].green, row[x].blue};
                const bool inside = Looked(rgb);
                if (!inside) processor_->applyRGB(rgb);  // beyond the table: the curve itself
                row[x].red = rgb[0];
                row[x].green = rgb[1];
                row[x].blue = rgb[2];
            }
        }
    }

private:
    static constexpr int TableSteps = 1 << 16;

    // Each channel looked up, linear between the table's steps; false, and rgb as it
    // was, when a channel lies outside 0..1.
    bool Looked(float rgb[3]) const {
        float looked[3];
        for (int c = 0; c < 3; ++c) {
            const float value = rgb[c];
            if (!(value >= 0.0f && value <= 1.0f)) return false;
            const float at = value * TableSteps;
            const int step = std::min(static_cast<int>(at), TableSteps - 1);
            const float fraction = at - static_cast<float>(step);
            const size_t at3 = 3 * static_cast<size_t>(step) + static_cast<size_t>(c);
            const float low = table_[at3], high = table_[at3 + 3];
            looked[c] = low + (high - low) * fraction;
        }
        for (int c = 0; c < 3; ++c) rgb[c] = looked[c];
        return true;
    }

    OCIO::ConstCPUProcessorRcPtr processor_;
    std::vector<float> table_;  // red, green, blue at each step; empty: not tabled
};

namespace {

// The configuration the tool ships: an installed tool's in its prefix, else the source tree's.
std::string ShippedConfig() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path installed = self.parent_path().parent_path() / "share/brevan/config.ocio";
        if (std::filesystem::exists(installed, error)) return installed.string();
    }
    return BREVAN_COLOUR_CONFIG;
}

bool OcioGiven() {
    const char* given = std::getenv("OCIO");
    return given != nullptr && *given != '\0';
}

struct LoadedConfig {
    OCIO::ConstConfigRcPtr config;
    std::string error;
};

// Read once, on first need.
const LoadedConfig& Loaded() {
    static LoadedConfig loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string path = OcioGiven() ? std::getenv("OCIO") : ShippedConfig();
        try {
            loaded.config = OCIO::Config::CreateFromFile(path.c_str());
        } catch (const OCIO::Exception& exception) {
            loaded.error = "cannot read the colour configuration " + path + ": " + exception.what();
        }
    });
    return loaded;
}

const OCIO::Config& Config() {
    const LoadedConfig& loaded = Loaded();
    if (!loaded.config) throw ToolError(loaded.error);
    return *loaded.config;
}

std::string KnownList() {
    std::string list;
    for (const std::string& name : KnownColourSpaces()) list += (list.empty() ? "" : ", ") + name;
    return list;
}

// The configuration's name of a space given by its name, an alias or a role.
std::string Resolve(const std::string& name, const std::string& option) {
    const OCIO::ConstColorSpaceRcPtr space = Config().getColorSpace(name.c_str());
    if (!space)
        throw UsageError(option + " " + name + ": no colour space is called so; the known ones are " + KnownList());
    return space->getName();
}

// A file's own space under another configuration: its name there when it has it (linear
// light as its scene-linear role), else the name as it is, which converts to nothing.
std::string ResolveDefault(const std::string& name) {
    const OCIO::Config& config = Config();
    OCIO::ConstColorSpaceRcPtr space = config.getColorSpace(name.c_str());
    if (!space && name == LinearSpace) space = config.getColorSpace(OCIO::ROLE_SCENE_LINEAR);
    return space ? space->getName() : name;
}

std::unique_ptr<ColourConversion> Between(const std::string& from, const std::string& to) {
    const OCIO::Config& config = Config();
    if (!config.getColorSpace(from.c_str()) || !config.getColorSpace(to.c_str())) return nullptr;
    try {
        OCIO::ConstProcessorRcPtr processor = config.getProcessor(from.c_str(), to.c_str());
        if (processor->isNoOp()) return nullptr;
        return std::make_unique<ColourConversion>(processor->getDefaultCPUProcessor(),
                                                  !processor->hasChannelCrosstalk());
    } catch (const OCIO::Exception& exception) {
        throw ToolError("cannot convert colour from " + from + " to " + to + ": " + exception.what());
    }
}

// The picture as straight float, the host's 32-bit layout.
LayerImage AsFloat(const PixelBuffer& picture) {
    LayerImage converted(PixelDepth::Depth32, picture.width, picture.height, LayerImage());
    const PixelBuffer out = converted.view();
    DispatchDepth(picture.depth, [&](auto channel) {
        using Channel = decltype(channel);
        using Pixel = typename ChannelTraits<Channel>::Pixel;
        const float scale = 1.0f / static_cast<float>(ChannelTraits<Channel>::fullScale);
        for (int32_t y = 0; y < picture.height; ++y) {
            const Pixel* in = PixelAt<Pixel>(picture, 0, y);
            PixelFloat* row = PixelAt<PixelFloat>(out, 0, y);
            for (int32_t x = 0; x < picture.width; ++x) {
                row[x] = PixelFloat{static_cast<float>(in[x].alpha) * scale, static_cast<float>(in[x].red) * scale,
                                    static_cast<float>(in[x].green) * scale, static_cast<float>(in[x].blue) * scale};
            }
        }
    });
    return converted;
}

uint32_t BigEndian32(const std::string& bytes, size_t at) {
    if (at > bytes.size() || bytes.size() - at < 4) return 0;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The description of an ICC profile (its 'desc' tag, as ICC v2 or v4 stores it), as
// ASCII; "" when it has none that can be read.
std::string ProfileDescription(const std::string& profile) {
    constexpr size_t TagTable = 128;
    const uint32_t tags = BigEndian32(profile, TagTable);
    for (uint64_t i = 0; i < tags && TagTable + 4 + 12 * (i + 1) <= profile.size(); ++i) {
        const size_t entry = TagTable + 4 + 12 * static_cast<size_t>(i);
        if (profile.compare(entry, 4, "desc") != 0) continue;
        const size_t at = BigEndian32(profile, entry + 4), size = BigEndian32(profile, entry + 8);
        if (at >= profile.size() || size > profile.size() - at || size < 12) return "";
        const std::string tag = profile.substr(at, size);
        if (tag.compare(0, 4, "desc") == 0) {  // v2: a count, then ASCII
            const size_t length = std::min<size_t>(BigEndian32(tag, 8), tag.size() - 12);
            return tag.substr(12, length);
        }
        if (tag.compare(0, 4, "mluc") != 0 || BigEndian32(tag, 8) < 1) return "";
        // v4: the first record's UTF-16 text, its ASCII kept.
        const size_t length = BigEndian32(tag, 20), offset = BigEndian32(tag, 24);
        if (offset > tag.size() || length > tag.size() - offset) return "";
        std::string text;
        for (size_t c = 0; c + 1 < length; c += 2) {
            if (tag[offset + c] == 0) text += tag[offset + c + 1];
        }
        return text;
    }
    return "";
}

bool ProfileNamesSrgb(const std::string& profile) {
    return !profile.empty() && ProfileDescription(profile).find("sRGB") != std::string::npos;
}

}  // namespace

std::string ImageSpaceFor(const std::string& path) {
    const std::string extension = LowerExtension(path);
    return extension == ".exr" || extension == ".hdr" ? LinearSpace : SrgbSpace;
}

std::string InputImageSpaceFor(const std::string& path) {
    std::string why;
    if (const std::unique_ptr<ImageFileReader> image = OpenImageFile(path, &why)) {
        std::string tagged = TaggedImageSpace(image->header());
        if (!tagged.empty()) return tagged;
    }
    return ImageSpaceFor(path);
}

std::string TaggedImageSpace(const FileHeader& header) {
    std::string said = header.colourSpace;
    std::transform(said.begin(), said.end(), said.begin(), [](unsigned char c) { return std::tolower(c); });
    if (said == "linear" || said == "lin_rec709" || said == "lin_srgb" || said == "scene_linear" ||
        said == "linear rec.709") {
        return LinearSpace;
    }
    if (said == "srgb" || said == "srgb_rec709_scene" || said == "srgb_texture") return SrgbSpace;
    if (ProfileNamesSrgb(header.iccProfile)) return SrgbSpace;
    return "";
}

std::string VideoSpaceFor(const VideoColour& colour) {
    switch (colour.transfer) {
        case 1:                      // BT.709
        case 6:                      // SMPTE 170M
        case 14:                     // BT.2020, 10 bits
        case 15: return VideoSpace;  // BT.2020, 12 bits
        case 8: return LinearSpace;
        default: return SrgbSpace;  // sRGB (13), or untagged: as images are
    }
}

VideoColour VideoTagsFor(const std::string& space) {
    VideoColour tags;  // untagged
    if (space == VideoSpace) tags = VideoColour{1, 1, 1, 1};
    if (space == SrgbSpace) tags = VideoColour{1, 13, 1, 1};
    if (space == LinearSpace) tags = VideoColour{1, 8, 1, 1};
    return tags;
}

FrameColour::FrameColour(const ColourOptions& options, const std::string& inputDefault,
                         const std::string& outputDefault) {
    if (!options.input && !options.working && !options.output && !OcioGiven()) {
        // The shipped configuration's own names: nothing to read when they match.
        input_ = working_ = inputDefault;
        output_ = outputDefault;
        if (output_ == working_) return;
    } else {
        input_ = options.input ? Resolve(*options.input, "--colorspace") : ResolveDefault(inputDefault);
        working_ = options.working ? Resolve(*options.working, "--working-space") : input_;
        output_ = options.output ? Resolve(*options.output, "--output-colorspace") : ResolveDefault(outputDefault);
    }
    if (input_ != working_) toWorking_ = Between(input_, working_);
    if (working_ != output_) toOutput_ = Between(working_, output_);
}

FrameColour::~FrameColour() = default;
FrameColour::FrameColour(FrameColour&&) noexcept = default;
FrameColour& FrameColour::operator=(FrameColour&&) noexcept = default;

LayerImage ConvertedPicture(const ColourConversion& conversion, const PixelBuffer& picture) {
    LayerImage converted = AsFloat(picture);
    const PixelBuffer view = converted.view();
    // Rows in bands on the tool's pool: a 1080p frame's curve costs tens of milliseconds alone.
    const PoolRowScheduler pool;
    const int32_t bands = std::clamp<int32_t>(pool.workerCount(), 1, std::max<int32_t>(1, view.height / 32));
    pool.run(bands, [&](int b) { conversion.Apply(view, view.height * b / bands, view.height * (b + 1) / bands); });
    return converted;
}

LayerImage FrameColour::ToWorking(const PixelBuffer& layer) const { return ConvertedPicture(*toWorking_, layer); }
LayerImage FrameColour::ToOutput(const PixelBuffer& result) const { return ConvertedPicture(*toOutput_, result); }

std::shared_ptr<const ColourConversion> DisplayConversion(const std::string& space) {
    // The shipped display is sRGB: nothing to read for a picture in it.
    if (!OcioGiven() && space == SrgbSpace) return nullptr;
    const OCIO::Config& config = Config();
    const char* display = config.getDefaultDisplay();
    const char* view = config.getDefaultView(display);
    if (!config.getColorSpace(space.c_str()) || display == nullptr || view == nullptr) return nullptr;
    try {
        OCIO::DisplayViewTransformRcPtr transform = OCIO::DisplayViewTransform::Create();
        transform->setSrc(space.c_str());
        transform->setDisplay(display);
        transform->setView(view);
        OCIO::ConstProcessorRcPtr processor = config.getProcessor(transform);
        if (processor->isNoOp()) return nullptr;
        return std::make_shared<const ColourConversion>(processor->getDefaultCPUProcessor(),
                                                        !processor->hasChannelCrosstalk());
    } catch (const OCIO::Exception& exception) {
        throw ToolError("cannot show colour of " + space + ": " + exception.what());
    }
}

std::vector<std::string> KnownColourSpaces() {
    const OCIO::Config& config = Config();
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(std::max(config.getNumColorSpaces(), 0)));
    for (int i = 0; i < config.getNumColorSpaces(); ++i) names.emplace_back(config.getColorSpaceNameByIndex(i));
    return names;
}

}  // namespace brevan::cli
