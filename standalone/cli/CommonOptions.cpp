#include "standalone/cli/CommonOptions.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

namespace brevan::cli {

namespace {

// A decimal whole number from least to 2^64 - 1: the parser would take a larger one
// as the largest, silently. With least 0, text that does not start with a digit, or
// goes on past the number (a unit), is left to the option's other checks.
CLI::Validator WholeNumber(uint64_t least) {
    return CLI::Validator(
        [least](std::string& text) -> std::string {
            uint64_t value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            const bool digits = stop != text.data();
            if (least == 0 && (!digits || (stop != end && error == std::errc()))) return "";
            if (error == std::errc() && stop == end && value >= least) return "";
            return "\"" + text + "\" is not a whole number from " + std::to_string(std::max<uint64_t>(least, 1)) +
                   " to " + std::to_string(std::numeric_limits<uint64_t>::max());
        },
        "");
}

void AddNames(CLI::App& app, std::set<std::string>& names) {
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) names.insert(name);
        for (const std::string& name : option->get_snames()) names.insert(name);
    }
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) AddNames(*command, names);
}

}  // namespace

std::optional<PixelDepth> LimitOptions::depth() const {
    PixelDepth depth;
    if (!depthOption || !*depthOption || !DepthFromBitsPerChannel(depthBits, &depth)) return std::nullopt;
    return depth;
}

void AddLimitOptions(CLI::App& command, LimitOptions& limits, const std::string& jobsHelp) {
    limits.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    limits.depthOption = command.add_option("--depth", limits.depthBits,
                                            "Render depth in bits per channel: 8, 16 or 32 (float)")
                             ->check(CLI::IsMember({8, 16, 32}).description(""))
                             ->type_name("8|16|32");
    limits.maxPixelsOption = command.add_option("--max-pixels", limits.maxPixels,
                                                "Refuse an input or a result of more pixels than this (default " +
                                                    std::to_string(DefaultMaxPixels) + ")")
                                 ->check(WholeNumber(1))
                                 ->type_name("N");
    command.add_option("--max-memory", limits.maxMemory,
                       "Refuse a frame that would need more memory than this, e.g. 512M or 4G (default: this "
                       "machine's memory, shared by the frames rendered at once)")
        ->transform(CLI::AsSizeValue(false).description(""))
        ->transform(WholeNumber(0))  // runs first: a plain number, with no unit, must fit too
        ->check(CLI::Range(uint64_t{1}, std::numeric_limits<uint64_t>::max()).description(""))
        ->type_name("SIZE");
    limits.jobsOption = command.add_option("--jobs", limits.jobs, jobsHelp + " (default: all cores)")
                            ->check(CLI::Range(1, 1024).description(""))
                            ->type_name("N");
}

CLI::Option* AddBackgroundOption(CLI::App& command, std::string& text, const std::string& help) {
    return command.add_option("--background", text, help)->type_name("#RRGGBB");
}

std::set<std::string> OptionNames(CLI::App& app) {
    std::set<std::string> names;
    AddNames(app, names);
    return names;
}

}  // namespace brevan::cli
