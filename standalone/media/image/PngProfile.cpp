#include "standalone/media/image/PngProfile.h"

namespace brevan::cli {

std::string PngProfile(png_structp png, png_infop info) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) == 0 || profile == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(profile), length);
}

void SetPngProfile(png_structp png, png_infop info, const std::string& profile) {
    if (profile.empty() || profile.size() > PNG_UINT_31_MAX) return;
    // The chunk names the profile; the name carries no meaning a reader uses.
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, reinterpret_cast<png_const_bytep>(profile.data()),
                 static_cast<png_uint_32>(profile.size()));
}

}  // namespace brevan::cli
