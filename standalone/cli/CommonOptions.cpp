/*
 * Declares the command-line options that subcommands share and turns what was typed into values
 * the tool can use. The Add functions bind options to fields of a caller's struct and attach a
 * check where the value has a fixed form, so parsing either stores the value or stops with a
 * message. The structs keep option pointers too: after parsing, depth() and given() ask those
 * pointers whether an option was typed, which tells an absent option from a default value. A bound
 * struct must stay at one address from the Add call until parsing ends.
 */
#include "standalone/cli/CommonOptions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/MachineCores.h"

#include "standalone/frames/FrameBudget.h"
#include "standalone/frames/ProgressBar.h"

namespace brevan::cli {

namespace {

// A decimal whole number from least to 2^64 - 1: the parser would take a larger one
// as the largest, silently. With least 0, text that does not start with a digit, or
// goes on past the number (a unit), is left to the option's other checks.
CLI::Validator WholeNumber(uint64_t least) {
    // The lambda holds its own copy of least, because CLI11 runs it during parsing, after this
    // function has returned.
    return CLI::Validator(
        [least](std::string& text) -> std::string {
            uint64_t value = 0;
            const char* end = text.data() + text.size();
            // from_chars takes no leading space or sign for an unsigned value, so "-5" stops at
            // its first character. A number past 2^64 - 1 gives an error, yet stop still moves
            // past its digits.
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            const bool digits = stop != text.data();
            // With least 0, "auto" has no digits and "12px" stops early without an error, so both
            // pass on. An overflowing number with a unit has its error set and falls through to
            // the refusal.
            if (least == 0 && (!digits || (stop != end && error == std::errc()))) return "";
            if (error == std::errc() && stop == end && value >= least) return "";
            return "\"" + text + "\" is not a whole number from " + std::to_string(std::max<uint64_t>(least, 1)) +
                   " to " + std::to_string(std::numeric_limits<uint64_t>::max());
        },
        "");
}

// "takes 8, 16 or 32, not 10": a check whose message names what the option takes.
CLI::Validator OneOf(const std::vector<int>& allowed, const std::string& takes) {
    return CLI::Validator(
        [allowed, takes](std::string& text) -> std::string {
            int value = 0;
            const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            // The whole text must be the number: "16x" parses as 16 but stops at the x and is
            // refused. So is "+8", since from_chars takes no plus sign.
            if (error == std::errc() && stop == text.data() + text.size() &&
                std::find(allowed.begin(), allowed.end(), value) != allowed.end()) {
                return "";
            }
            return "takes " + takes + ", not \"" + text + "\"";
        },
        "");
}

// Both bounds are included: with 1 and 1024, "0" and "1025" are refused. Text too large for an int
// fails in the parser and is refused as well, not clamped to most.
CLI::Validator WholeNumberUpTo(int least, int most) {
    return CLI::Validator(
        [least, most](std::string& text) -> std::string {
            int value = 0;
            const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc() && stop == text.data() + text.size() && value >= least && value <= most) return "";
            return "takes a whole number from " + std::to_string(least) + " to " + std::to_string(most) + ", not \"" +
                   text + "\"";
        },
        "");
}

// A size in bytes: 4G, 512M, 1.5GiB, 2048 (K, M, G, T in powers of 1024, with or without
// i and B, in either case), turned into the whole number of bytes.
CLI::Validator ByteSize() {
    // This check rewrites text, so it must be attached with transform(): CLI11 gives validators
    // added through check() a copy, and the option would then see "4G" itself.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::string refused = "takes a size such as 512M, 4G or 2GiB, not \"" + text + "\"";
            double number = 0;
            const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), number);
            // from_chars also reads "nan" and "inf". Written as a negation, the test catches NaN
            // along with zero and negatives; infinity gets past it and is refused by the upper
            // bound below.
            if (error != std::errc() || stop == text.data() || !(number > 0)) return refused;
            std::string unit = text.substr(static_cast<size_t>(stop - text.data()));
            // tolower is undefined for negative values other than EOF, so the char goes through
            // unsigned char first.
            for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Peels the suffix from the end: "gib" becomes "gi", then "g". A lone "b" is kept and
            // means bytes, while "ib" shrinks to "i" and is refused.
            if (unit.size() > 1 && unit.back() == 'b') unit.pop_back();
            if (unit.size() == 2 && unit[1] == 'i') unit.pop_back();
            const std::string units = "kmgt";
            double scale = 1;
            if (unit == "b" || unit.empty()) {
                scale = 1;
            } else if (unit.size() == 1 && units.find(unit[0]) != std::string::npos) {
                // The position in units gives the power: "g" is at 2, so its scale is 1024 to the
                // 3rd, 1073741824, and 1.5G comes to 1610612736 bytes.
                scale = std::pow(1024.0, static_cast<double>(units.find(unit[0]) + 1));
            } else {
                return refused;
            }
            const double bytes = std::floor(number * scale);
            // As a double the upper constant rounds to 2^64, so whatever passes fits the cast to
            // uint64_t below. Less than one byte, such as "0.3", floors to 0 and is refused, so a
            // given size is at least 1.
            if (bytes < 1 || bytes >= 18446744073709551615.0) return refused;
            text = std::to_string(static_cast<uint64_t>(bytes));
            return "";
        },
        "");
}

// Walks app and its subcommands depth first. The set folds together a name that several commands
// declare.
void AddNames(CLI::App& app, std::set<std::string>& names) {
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) names.insert(name);
        for (const std::string& name : option->get_snames()) names.insert(name);
    }
    // The accept-all filter is needed: called without one, get_subcommands returns just the
    // commands found on the command line, which before parsing is none.
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) AddNames(*command, names);
}

}  // namespace

// Gives nothing when AddLimitOptions has not run (null pointer), when --depth was not typed, or
// when the number has no matching depth. The local depth is uninitialised until the conversion
// succeeds, so it may be read only after that test.
std::optional<PixelDepth> LimitOptions::depth() const {
    PixelDepth depth;
    if (!depthOption || !*depthOption || !DepthFromBitsPerChannel(depthBits, &depth)) return std::nullopt;
    return depth;
}

void AddLimitOptions(CLI::App& command, LimitOptions& limits, const std::string& jobsHelp) {
    // Set before parsing, so the default stands unless a typed --jobs overwrites it.
    limits.jobs = DefaultFramesAtOnce(platform::UsableCores());
    limits.depthOption =
        command.add_option("--depth", limits.depthBits, "Render depth in bits per channel: 8, 16 or 32 (float)")
            ->check(OneOf({8, 16, 32}, "8, 16 or 32 bits per channel"))
            ->type_name("8|16|32");
    // The least is 1 because a limit of 0 would refuse any image that has pixels.
    limits.maxPixelsOption = command
                                 .add_option("--max-pixels", limits.maxPixels,
                                             "Refuse an input or a result of more pixels than this (default " +
                                                 std::to_string(DefaultMaxPixels) + ")")
                                 ->check(WholeNumber(1))
                                 ->type_name("N");
    // No option pointer is kept here: 0 in maxMemory already means not given, and ByteSize refuses
    // sizes that come to 0.
    command
        .add_option("--max-memory", limits.maxMemory,
                    "Refuse a frame that would need more memory than this, e.g. 512M or 4G (default: this "
                    "machine's memory, shared by the frames rendered at once)")
        ->transform(ByteSize())
        ->type_name("SIZE");
    limits.jobsOption =
        command
            .add_option("--jobs", limits.jobs,
                        jobsHelp +
                            " (default: half the cores this process may use, rounded up, and 2 where it may use 2)")
            ->check(WholeNumberUpTo(1, 1024))
            ->type_name("N");
}

// Copies just the texts whose option was typed; the other fields keep the defaults of
// ColourOptions. The null tests cover options that were not added to this command.
ColourOptions ColourOptionTexts::given() const {
    ColourOptions options;
    if (inputOption != nullptr && *inputOption) options.input = input;
    if (workingOption != nullptr && *workingOption) options.working = working;
    if (outputOption != nullptr && *outputOption) options.output = output;
    return options;
}

// These options have no check of their own, so the parser accepts whatever name is typed and a
// wrong colour space has to be reported by the code that uses it.
void AddColourOptions(CLI::App& command, ColourOptionTexts& texts, bool withOutput) {
    const std::string group =
        "Colour (OpenColorIO: $OCIO, else the tool's own sRGB, linear Rec.709, Rec.709 video, raw)";
    texts.inputOption = command
                            .add_option("--colorspace", texts.input,
                                        "The input's colour space (default: the one the file tags, else by kind: "
                                        "OpenEXR linear Rec.709, "
                                        "other images sRGB, a video by its colour tags)")
                            ->type_name("SPACE")
                            ->group(group);
    texts.workingOption = command
                              .add_option("--working-space", texts.working,
                                          "The space the effect renders in, e.g. linear (default: the input's; "
                                          "another renders at 32-bit float)")
                              ->type_name("SPACE")
                              ->group(group);
    // Leaves outputOption null, which given() reads as not given; the command then does not know
    // --output-colorspace.
    if (!withOutput) return;
    texts.outputOption = command
                             .add_option("--output-colorspace", texts.output,
                                         "The output's colour space (default: the output file's, as for the input)")
                             ->type_name("SPACE")
                             ->group(group);
}

// The text is stored as typed, without a check here. The returned option lets the caller constrain
// it further or ask whether it was given.
CLI::Option* AddBackgroundOption(CLI::App& command, std::string& text, const std::string& help) {
    return command.add_option("--background", text, help)->type_name("#RRGGBB");
}

// The quiet option is held in a local so that --progress can exclude it: typing both is a parsing
// error.
void AddReportOptions(CLI::App& command, ReportOptions& report) {
    CLI::Option* quiet = command.add_flag("-q,--quiet", report.quiet,
                                          "Print no progress and no summary, only errors and warnings");
    command
        .add_option("--progress", report.progress,
                    "How progress is shown on standard error: bar, lines (one every few seconds, for logs) or "
                    "none (default: bar on a terminal, lines otherwise)")
        ->check(CLI::IsMember({"bar", "lines", "none"}))
        ->type_name("bar|lines|none")
        ->excludes(quiet);
}

// An empty progress text leaves the style at Auto. --quiet and "--progress none" both hide the
// progress, but only --quiet makes this return false and so drops the summary too.
bool ApplyReportOptions(const ReportOptions& report) {
    ProgressStyle style = ProgressStyle::Auto;
    if (report.quiet || report.progress == "none") style = ProgressStyle::None;
    else if (report.progress == "bar")
        style = ProgressStyle::Bar;
    else if (report.progress == "lines")
        style = ProgressStyle::Lines;
    SetProgressStyle(style);
    return !report.quiet;
}

// Call it after the subcommands and their options have been added, since it lists what is declared
// at that moment.
std::set<std::string> OptionNames(CLI::App& app) {
    std::set<std::string> names;
    AddNames(app, names);
    return names;
}

}  // namespace brevan::cli
