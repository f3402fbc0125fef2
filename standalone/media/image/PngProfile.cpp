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

std::string PngColourSpace(png_structp png, png_infop info) {
    int intent = 0;
    if (png_get_sRGB(png, info, &intent) != 0) return "sRGB";
    png_fixed_point gamma = 0;
    // In units of 1/100000: a gamma of 1 stores linear light.
    if (png_get_gAMA_fixed(png, info, &gamma) != 0 && gamma == PNG_FP_1) return "Linear";
    return "";
}

void SetPngProfile(png_structp png, png_infop info, const std::string& profile) {
    if (profile.empty() || profile.size() > PNG_UINT_31_MAX) return;
    // The chunk names the profile; the name carries no meaning a reader uses.
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, reinterpret_cast<png_const_bytep>(profile.data()),
                 static_cast<png_uint_32>(profile.size()));
}

}  // namespace brevan::cli
