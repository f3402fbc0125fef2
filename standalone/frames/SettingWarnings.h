// What a frame's settings leave out of its picture: a reflection that draws nothing
// (the whole layer on the reflection's side of the floor line, a distance, falloff or
// opacity of 0), a frame that comes out empty, a Directional blur at an angle at which
// it does not blur. Each is said once a run, on standard error; the exit status stays.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "renderer/ReflectionSettings.h"

namespace brevan::cli {

struct SettingWarning {
    std::string kind;  // one warning of each kind a run
    std::string text;
};

// The warnings for a width x height layer rendered with settings.
std::vector<SettingWarning> WhatWillNotShow(const ReflectionSettings& settings, int32_t width, int32_t height);

// Says each kind of warning once, the first time a frame meets it.
class WarningsOnce {
public:
    void Say(const std::string& label, const std::vector<SettingWarning>& warnings);

private:
    std::mutex mutex_;
    std::set<std::string> said_;
};

// The process's own: a job's frames each have their context, and a run says a warning once.
WarningsOnce& RunWarnings();

}  // namespace brevan::cli
