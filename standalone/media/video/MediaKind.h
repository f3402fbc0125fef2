// Which paths name video files rather than images: the tool treats a video as a
// whole sequence in one file, which changes how frames are found and written.
#pragma once

#include <string>

namespace brevan::cli {

// True when path's extension is that of a video container (.mov, .mp4, .m4v, .mkv,
// .webm, .avi, .mxf, .nut), compared without regard to case.
bool IsVideoPath(const std::string& path);

// path's extension with its dot, in lower case: ".mov" for "Shot.MOV".
std::string LowerExtension(const std::string& path);

}  // namespace brevan::cli
