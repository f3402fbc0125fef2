/*
 * Holds two helpers for what a session's commands return: a borrowed pixel view of a HostImage and
 * a readable text for a host error code.
 */
#include "standalone/hostemu/HostCommands.h"

namespace brevan::hostemu {

// The view points into bytes, so it must not be used once the image is destroyed or its storage
// moves or is resized.
PixelBuffer HostImage::view() const {
    PixelBuffer buffer;
    // PixelBuffer carries a writable pointer, so constness is lost here; a const image's view is
    // for reading.
    buffer.data = const_cast<unsigned char*>(bytes.data());
    buffer.width = width;
    buffer.height = height;
    buffer.rowBytes = rowBytes;
    buffer.originX = originX;
    buffer.originY = originY;
    buffer.extentHint = Rect{0, 0, width, height};
    buffer.depth = depth;
    return buffer;
}

// A code outside the switch returns from the default branch, so name is set when the last line
// uses it.
std::string DescribeError(PF_Err error) {
    const char* name = nullptr;
    switch (error) {
        case PF_Err_NONE: name = "PF_Err_NONE"; break;
        case PF_Err_OUT_OF_MEMORY: name = "PF_Err_OUT_OF_MEMORY"; break;
        case PF_Err_INTERNAL_STRUCT_DAMAGED: name = "PF_Err_INTERNAL_STRUCT_DAMAGED"; break;
        case PF_Err_INVALID_INDEX: name = "PF_Err_INVALID_INDEX"; break;
        case PF_Err_UNRECOGNIZED_PARAM_TYPE: name = "PF_Err_UNRECOGNIZED_PARAM_TYPE"; break;
        case PF_Err_INVALID_CALLBACK: name = "PF_Err_INVALID_CALLBACK"; break;
        case PF_Err_BAD_CALLBACK_PARAM: name = "PF_Err_BAD_CALLBACK_PARAM"; break;
        default: return "host error " + std::to_string(error);
    }
    return std::string(name) + " (" + std::to_string(error) + ")";
}

}  // namespace brevan::hostemu
