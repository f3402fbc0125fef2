/*
 * Settles the rectangle that a run's frames are written on. ParseCanvas turns the option's text
 * into a request, and ChooseCanvas walks the frames, has FrameCanvas make a rectangle for each and
 * merges them into one. Rectangles are in the layer's coordinates, with right and bottom just past
 * the last pixel, so a width is right minus left. ImageHeaders keeps the headers it has read, from
 * which it gives layer sizes by frame.
 */
#include "standalone/frames/Canvas.h"

#include <algorithm>
#include <charconv>
#include <memory>

namespace brevan::cli {

namespace {

// Far enough from the ends of 32 bits that a canvas's right and bottom edges fit too.
constexpr int64_t CanvasBound = int64_t{1} << 30;

// Digits from text[at], with a sign first when signed; moves at past them.
bool ReadNumber(const std::string& text, size_t& at, bool signed_, int64_t* value) {
    // On failure at may already be past the sign and value may be written, so a caller must give
    // up on the text rather than try another reading from there.
    if (at >= text.size()) return false;
    bool negative = false;
    if (signed_) {
        if (text[at] != '+' && text[at] != '-') return false;
        negative = text[at] == '-';
        ++at;
    }
    const char* begin = text.data() + at;
    // std::from_chars would itself take a minus sign, so the first character must be a digit: this
    // refuses "-5" as a width and "+-5" as an offset.
    if (at >= text.size() || *begin < '0' || *begin > '9') return false;
    const auto [stop, error] = std::from_chars(begin, text.data() + text.size(), *value);
    if (error != std::errc() || *value > CanvasBound) return false;
    if (negative) *value = -*value;
    at += static_cast<size_t>(stop - begin);
    return true;
}

PF_LRect Union(const PF_LRect& a, const PF_LRect& b) {
    return PF_LRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                    std::max(a.bottom, b.bottom)};
}

}  // namespace

std::optional<CanvasRequest> ParseCanvas(const std::string& text) {
    // The names are compared with CanvasKindName's own spelling, so parsing and printing cannot
    // drift apart. Given is left out: the word "given" is not a request.
    for (const CanvasKind kind : {CanvasKind::Union, CanvasKind::Layer, CanvasKind::First}) {
        if (text == CanvasKindName(kind)) return CanvasRequest{kind, {}};
    }
    int64_t width = 0, height = 0, x = 0, y = 0;
    size_t at = 0;
    // The && chain reads strictly left to right, each step starting where the last one left at.
    // The closing at == text.size() refuses trailing characters, as in "10x10+0+0px". Offsets need
    // their sign, which is also what separates them from the height.
    const bool read = ReadNumber(text, at, false, &width) && at < text.size() && text[at++] == 'x' &&
                      ReadNumber(text, at, false, &height) && ReadNumber(text, at, true, &x) &&
                      ReadNumber(text, at, true, &y) && at == text.size();
    if (!read || width < 1 || height < 1) return std::nullopt;
    // The size becomes edges: "1920x1080-100+0" gives left -100, top 0, right 1820, bottom 1080.
    return CanvasRequest{CanvasKind::Given, PF_LRect{static_cast<A_long>(x), static_cast<A_long>(y),
                                                     static_cast<A_long>(x + width), static_cast<A_long>(y + height)}};
}

std::string CanvasRefusal(const std::string& text) {
    return "takes union, layer, first or WxH+X+Y (a width and height in pixels, then the left and top edges from "
           "the layer's top-left corner, either may be negative: 1920x1080-100+0), not \"" +
           text + "\"";
}

const char* CanvasKindName(CanvasKind kind) {
    switch (kind) {
        case CanvasKind::Union: return "union";
        case CanvasKind::Layer: return "layer";
        case CanvasKind::First: return "first";
        case CanvasKind::Given: break;
    }
    return "given";
}

std::string CanvasText(const Canvas& canvas) {
    return "a " + std::to_string(canvas.width()) + " x " + std::to_string(canvas.height()) + " canvas from (" +
           std::to_string(canvas.rect.left) + ", " + std::to_string(canvas.rect.top) + ") of the layer (" +
           CanvasKindName(canvas.kind) + ")";
}

bool SameRect(const PF_LRect& a, const PF_LRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

PF_LRect FrameCanvas(const CanvasRequest& request, const PF_LRect& result, LayerSize layer) {
    switch (request.kind) {
        case CanvasKind::Union:
        case CanvasKind::First: return result;
        case CanvasKind::Layer: return PF_LRect{0, 0, layer.width, layer.height};
        case CanvasKind::Given: break;
    }
    return request.given;
}

Canvas ChooseCanvas(const CanvasRequest& request, const CanvasFrames& frames) {
    Canvas canvas;
    canvas.kind = request.kind;
    // Neither case needs a frame's size or pre-render. With no frames, the named kinds get the
    // rectangle ParseCanvas left at zero.
    if (request.kind == CanvasKind::Given || frames.frames.empty()) {
        canvas.rect = request.given;
        return canvas;
    }
    // Layer needs sizes alone, so the cost of pre-rendering each frame is spared.
    const bool preRendered = request.kind != CanvasKind::Layer;
    FrameResources preRendering;
    bool first = true;
    for (const int64_t frame : frames.frames) {
        const LayerSize layer = frames.layerSize(frame);
        PF_LRect result{0, 0, layer.width, layer.height};
        if (preRendered) {
            result = FrameRenderer(frames.context, frames.tracks, frame, layer.width, layer.height, frames.label(frame))
                         .PreRender(preRendering);
        }
        const PF_LRect rect = FrameCanvas(request, result, layer);
        // The first rectangle is taken as it is. Merging it into the zeroed canvas.rect would
        // stretch the canvas to the layer's corner: a lone result from (50, 50) to (80, 80) would
        // become (0, 0) to (80, 80).
        canvas.rect = first ? rect : Union(canvas.rect, rect);
        first = false;
        if (request.kind == CanvasKind::First) break;
    }
    return canvas;
}

void RefuseCanvasOverLimit(const Canvas& canvas, uint64_t maxPixels, const std::string& output) {
    // The product is taken in 64 bits, since 70000 x 70000 is 4.9 billion and would not fit in 32.
    // A canvas of exactly maxPixels passes.
    const uint64_t pixels = static_cast<uint64_t>(canvas.width()) *
                            static_cast<uint64_t>(std::max<int32_t>(canvas.height(), 0));
    if (pixels > maxPixels) {
        throw ToolError("cannot write " + output + ": the canvas holding every frame, " +
                        std::to_string(canvas.width()) + " x " + std::to_string(canvas.height()) +
                        " pixels, is more than the limit of " + std::to_string(maxPixels) + " pixels (--max-pixels)");
    }
}

const FileHeader& ImageHeaders::at(int64_t frame) {
    // Headers are kept by path, not by frame number, so frames that the pattern maps to one file
    // share a single read.
    const std::string path = pattern_.fileFor(frame);
    auto found = headers_.find(path);
    if (found != headers_.end()) return found->second;
    std::string why;
    const std::unique_ptr<ImageFileReader> image = OpenImageFile(path, &why);
    if (!image) throw ToolError("cannot read " + path + ": " + why);
    const FileHeader& header = image->header();
    // Besides refusing empty images, this bound is what lets layerSize narrow both sides to
    // int32_t without loss.
    if (header.width <= 0 || header.height <= 0 || header.width > INT32_MAX / 4 || header.height > INT32_MAX / 4) {
        throw ToolError("cannot read " + path + ": the image is empty or too large");
    }
    // The map takes a copy because image, which owns header, is gone on return. References into a
    // std::map survive later insertions, so a caller may keep this one while asking for other
    // frames.
    return headers_.emplace(path, header).first->second;
}

LayerSize ImageHeaders::layerSize(int64_t frame) {
    const FileHeader& header = at(frame);
    return LayerSize{static_cast<int32_t>(header.width), static_cast<int32_t>(header.height)};
}

}  // namespace brevan::cli
