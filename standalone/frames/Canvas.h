// The one rectangle every frame of a run is written on (--canvas). By default the union
// of the frames' result rectangles, known from their pre-renders alone, so that the
// frames of a sequence share one size and lie where a video's frames lie.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "standalone/frames/FramePattern.h"
#include "standalone/frames/FrameService.h"
#include "standalone/frames/ParameterOptions.h"
#include "standalone/media/image/ImageCodec.h"

namespace brevan::cli {

enum class CanvasKind {
    Union,  // every frame's result rectangle
    Layer,  // the layer's own rectangle
    First,  // the first frame's result rectangle
    Given,  // WxH+X+Y
};

// --canvas as given.
struct CanvasRequest {
    CanvasKind kind = CanvasKind::Union;
    PF_LRect given{};  // for Given, in the layer's coordinates: its top-left is (0, 0)
};

// "union", "layer", "first" or "1920x1080-100+0"; none for other text.
std::optional<CanvasRequest> ParseCanvas(const std::string& text);

// Why --canvas refuses text, naming the forms it takes.
std::string CanvasRefusal(const std::string& text);

// The canvas of a run: where it lies in the layer's coordinates, and how it was chosen.
struct Canvas {
    PF_LRect rect{};
    CanvasKind kind = CanvasKind::Union;
    int32_t width() const { return rect.right - rect.left; }
    int32_t height() const { return rect.bottom - rect.top; }
};

// "union", "layer", "first", "given".
const char* CanvasKindName(CanvasKind kind);

// "a 86 x 101 canvas from (-24, 0) of the layer (union)", as summaries say it.
std::string CanvasText(const Canvas& canvas);

bool SameRect(const PF_LRect& a, const PF_LRect& b);

struct LayerSize {
    int32_t width = 0, height = 0;
};

// The canvas request makes for one frame alone, whose result rectangle is result.
PF_LRect FrameCanvas(const CanvasRequest& request, const PF_LRect& result, LayerSize layer);

// The frames a canvas is chosen over, and how their layers and labels are had.
struct CanvasFrames {
    const FrameContext& context;
    const std::vector<ParameterTrack>& tracks;
    const std::vector<int64_t>& frames;  // the whole run's, in order
    std::function<LayerSize(int64_t frame)> layerSize;
    std::function<std::string(int64_t frame)> label;
};

// The canvas request makes for all of the frames: the union of what it makes for each
// (Union and Layer), the first frame's (First), or the given rectangle. Frames are
// pre-rendered only where their result rectangles are needed. Throws ToolError.
Canvas ChooseCanvas(const CanvasRequest& request, const CanvasFrames& frames);

// Throws ToolError naming output when the canvas holds more than maxPixels pixels.
void RefuseCanvasOverLimit(const Canvas& canvas, uint64_t maxPixels, const std::string& output);

// The headers of the files of an image input pattern, each file's read once. Throws
// ToolError for a file that cannot be read, or whose image is empty or too large.
class ImageHeaders {
public:
    explicit ImageHeaders(const std::string& pattern) : pattern_(pattern) {}
    const FileHeader& at(int64_t frame);
    LayerSize layerSize(int64_t frame);

private:
    const FramePattern pattern_;
    std::map<std::string, FileHeader> headers_;  // by file
};

}  // namespace brevan::cli
