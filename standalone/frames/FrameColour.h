// Colour spaces through OpenColorIO: the input's space (from its file, or --colorspace),
// the working space the plug-in renders in (--working-space, by default the input's)
// and the output's (from its file, or --output-colorspace). Pixels are converted only
// where two of them differ: by default a file goes out in the space it came in, so no
// pixel is touched. The configuration is $OCIO's, else the one the tool ships.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "renderer/PixelBuffer.h"
#include "standalone/media/image/ImageFile.h"
#include "standalone/media/video/VideoCodec.h"

namespace brevan::cli {

// The spaces the shipped configuration names.
constexpr const char* LinearSpace = "linear Rec.709";
constexpr const char* SrgbSpace = "sRGB";
constexpr const char* VideoSpace = "Rec.709 video";
constexpr const char* RawSpace = "raw";

// --colorspace, --working-space and --output-colorspace, as given.
struct ColourOptions {
    std::optional<std::string> input, working, output;
};

// The space a file of path's kind holds by default: OpenEXR and Radiance HDR linear
// light, every other image sRGB.
std::string ImageSpaceFor(const std::string& path);
// The space an input image holds: the one its file says (PNG's sRGB or gamma chunk, the
// space OpenImageIO finds in its header, an ICC profile described as sRGB), else its
// kind's. A file that cannot be opened has its kind's: its reading says why later.
std::string InputImageSpaceFor(const std::string& path);
// The space a header's tags say, in the configuration's names; "" when they say none
// the tool knows.
std::string TaggedImageSpace(const FileHeader& header);
// The space a video's tags say: its transfer curve; untagged, sRGB (as an image).
std::string VideoSpaceFor(const VideoColour& colour);
// The tags a video output in space gets.
VideoColour VideoTagsFor(const std::string& space);

class ColourConversion;

// The spaces of one run and the conversions between them. Throws UsageError for a space
// the configuration does not know, listing those it does, and ToolError when the
// configuration cannot be read.
class FrameColour {
public:
    FrameColour(const ColourOptions& options, const std::string& inputDefault, const std::string& outputDefault);
    ~FrameColour();
    FrameColour(FrameColour&&) noexcept;
    FrameColour& operator=(FrameColour&&) noexcept;

    const std::string& input() const { return input_; }
    const std::string& working() const { return working_; }
    const std::string& output() const { return output_; }
    bool convertsInput() const { return toWorking_ != nullptr; }
    bool convertsOutput() const { return toOutput_ != nullptr; }

    // The layer in the working space, 32-bit float (the plug-in renders it so).
    LayerImage ToWorking(const PixelBuffer& layer) const;
    // A result in the output space, 32-bit float.
    LayerImage ToOutput(const PixelBuffer& result) const;

private:
    std::string input_, working_, output_;
    std::unique_ptr<ColourConversion> toWorking_, toOutput_;
};

// A picture of space as the configuration's default display shows it (its default
// view), for the eye: 32-bit float; null when it shows space as it is.
std::shared_ptr<const ColourConversion> DisplayConversion(const std::string& space);
LayerImage ConvertedPicture(const ColourConversion& conversion, const PixelBuffer& picture);

// The spaces the configuration knows, for messages.
std::vector<std::string> KnownColourSpaces();

}  // namespace brevan::cli
