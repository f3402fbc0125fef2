// Checks on an output's path made before anything is read or written: not an input's
// file (reached by another spelling of its path, a symbolic link or a hard link), not a
// directory.
#pragma once

#include <string>
#include <vector>

namespace brevan::cli {

// True when a and b name one file: the same path once both are resolved (symbolic
// links, ".", ".." and relative names), or, where both exist, the same device and inode.
bool IsSameFile(const std::string& a, const std::string& b);

// Throws UsageError naming both files when output is the same file as input. For any
// input and output pair, whatever they hold (images, frames, video).
void RefuseOutputOverInput(const std::string& input, const std::string& output);

// The same for every output against every input, e.g. all the frames of a sequence:
// an output frame may not overwrite any input frame, its own or another's.
void RefuseOutputsOverInputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// Throws UsageError when output names a directory (or ends with '/'), which no file can
// be written as.
void RefuseDirectoryAsOutput(const std::string& output);

}  // namespace brevan::cli
