/*
 * Renders one layer at every combination of the varied settings and lays the results, labelled,
 * into a single image. RunSheet first checks the command line, then reads the layer and makes a
 * Cell and a FrameRenderer for each combination. It pre-renders them all to find the rectangle
 * that holds every result, since only then is the sheet's size known and can be checked against
 * the limits. The cells are then rendered, several at once, and blended into the sheet; the labels
 * follow and the file is written last. One index, counted row by row, links a cell, its renderer
 * and its place.
 */
#include "standalone/cli/SheetCommand.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <new>

#include "standalone/frames/ColourText.h"
#include "standalone/frames/CommandLineMistakes.h"
#include "standalone/frames/FrameScheduler.h"
#include "standalone/frames/FrameService.h"
#include "standalone/frames/OutputChecks.h"
#include "standalone/frames/RenderJob.h"
#include "standalone/media/image/ImageFile.h"

namespace brevan::cli {

namespace {

constexpr int32_t Gap = 8;  // between cells and around the sheet

// Empty pieces are kept: "0,,5" gives three and an empty text gives one. So the result is never
// empty, and a missing value reaches ParseTrack instead of vanishing.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t begin = 0;
    for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, begin)) {
        pieces.push_back(text.substr(begin, at - begin));
        begin = at + 1;
    }
    pieces.push_back(text.substr(begin));
    return pieces;
}

// Straight, not premultiplied, with 1 for full; the default is fully transparent.
struct Colour {
    float red = 0, green = 0, blue = 0, alpha = 0;
};

// --background: a colour, or none (transparent).
Colour SheetBackground(const std::string& text) {
    // Caught before ParseBackground, which gives three bytes and no alpha. A colour is made
    // opaque, and a byte of 51 becomes 0.2.
    if (text == "none") return Colour{};
    const std::array<uint8_t, 3> colour = ParseBackground(text);
    return Colour{colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, 1.0f};
}

// A host pixel as straight colour and alpha, 1 for full.
template <class Pixel> Colour ToUnit(const Pixel& pixel, float fullScale) {
    // Nothing is clamped here, so a float pixel brighter than full scale stays above 1.
    return Colour{static_cast<float>(pixel.red) / fullScale, static_cast<float>(pixel.green) / fullScale,
                  static_cast<float>(pixel.blue) / fullScale, static_cast<float>(pixel.alpha) / fullScale};
}

// source over the sheet's pixel, both straight.
void Over(const Colour& source, PixelFloat& pixel) {
    // Half-transparent white over opaque black: a is 0.5, below 0.5 and alpha 1, so each channel
    // becomes 0.5. Only the source's alpha is clamped, not its colours.
    const float a = std::clamp(source.alpha, 0.0f, 1.0f), below = pixel.alpha * (1.0f - a);
    const float alpha = a + below;
    // Leaves the pixel as it was where both are transparent, which would otherwise divide by zero.
    // Written as a negated test, it also stops a NaN.
    if (!(alpha > 0.0f)) return;
    pixel.red = (source.red * a + pixel.red * below) / alpha;
    pixel.green = (source.green * a + pixel.green * below) / alpha;
    pixel.blue = (source.blue * a + pixel.blue * below) / alpha;
    pixel.alpha = alpha;
}

// One cell: its settings and what the plug-in said its result covers.
struct Cell {
    // The full settings of the cell, shared and varied, with at most one --vary value for a
    // parameter.
    std::vector<ParameterTrack> tracks;
    std::string label;
    // In the layer's coordinates, so left and top may be negative. Filled by the pre-render and
    // needed again by the render.
    PF_LRect rect{};
};

}  // namespace

// Without an equals sign, substr takes the whole text as the name, so an unknown name is reported
// before missing values are. The axis returned points into parameters, which must outlive it.
SheetAxis ParseVary(const std::vector<ParameterOption>& parameters, const std::string& text) {
    const size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    SheetAxis axis;
    for (const ParameterOption& parameter : parameters) {
        if (parameter.kind != ParamKind::Unsupported && (parameter.option == name || parameter.alias == name)) {
            axis.parameter = &parameter;
        }
    }
    if (!axis.parameter) {
        std::vector<std::string> names;
        for (const ParameterOption& parameter : parameters) {
            names.push_back(parameter.option);
            if (!parameter.alias.empty()) names.push_back(parameter.alias);
        }
        const std::string hint = DidYouMean(NearestNames(name, names));
        std::string known;
        for (const ParameterOption& parameter : parameters) known += (known.empty() ? "" : ", ") + parameter.option;
        throw UsageError("--vary " + text + ": no parameter is called " + name + (hint.empty() ? "" : ": " + hint) +
                         " (the parameters are " + known + ")");
    }
    // The second test catches a text that ends at the equals sign, such as "blur-amount=".
    if (equals == std::string::npos || equals + 1 == text.size()) {
        throw UsageError("--vary " + text + ": takes PARAMETER=VALUE,VALUE,... e.g. " + name + "=0,2,5");
    }
    // A point has a comma of its own, so points are parted by semicolons: "50%,100%;50%,50%" gives
    // the two values "50%,100%" and "50%,50%".
    axis.values = Split(text.substr(equals + 1), axis.parameter->kind == ParamKind::Point ? ';' : ',');
    for (const std::string& value : axis.values) {
        if (value.find('@') != std::string::npos) {
            throw UsageError("--vary " + text + ": the values of a sheet are not keyframed");
        }
        // The track is dropped here and parsed again for each cell; this call is made so that a
        // bad value is refused before the input is read.
        ParseTrack(*axis.parameter, value);  // refuses what the option would refuse
    }
    return axis;
}

// The options write into the SheetCommand through references, so it must outlive the parse; on the
// heap it keeps its address when the pointer is passed on.
std::unique_ptr<SheetCommand> AddSheetCommand(CLI::App& app) {
    auto sheet = std::make_unique<SheetCommand>();
    CLI::App* command = app.add_subcommand("sheet",
                                           "Render a layer at several settings into one labelled contact sheet");
    sheet->command = command;
    SheetOptions& options = sheet->options;
    command->add_option("INPUT", options.input, "The layer: an image file")->required()->type_name("FILE");
    command->add_option("-o,--output", options.output, "The sheet: an image file")->required()->type_name("FILE");
    command
        ->add_option("--vary", options.vary,
                     "A parameter and its values across the sheet, e.g. blur-amount=0,2,5 (points: "
                     "floor-position=50%,100%;50%,50%). The first --vary runs across, each further one down")
        ->required()
        ->type_name("PARAMETER=VALUES");
    // The help quotes the default held in options, so it follows a change of that default. The
    // same goes for the font below.
    AddBackgroundOption(*command, options.background,
                        "The sheet's colour behind the renders, #RRGGBB or none (default " + options.background + ")");
    command->add_option("--font", options.font, "The labels' font file (default " + options.font + ")")
        ->type_name("FILE");
    // RunSheet works out line and label heights from this size, so the range also bounds those.
    command->add_option("--font-size", options.fontSize, "The labels' size in pixels (default 14)")
        ->check(CLI::Range(6, 200).description(""))
        ->type_name("N");
    AddLimitOptions(*command, sheet->limits, "Renders made at once");
    AddReportOptions(*command, sheet->report);
    AddSettingsOption(*command, sheet->flags);
    AddColourOptions(*command, sheet->colour, false);
    command->footer(
        "Every other parameter takes its option's value, or its default. The renders are placed so the "
        "layer lies at the same place in each cell, labelled underneath with the values that vary.");
    return sheet;
}

// Returns 0 or throws: UsageError for a --vary that cannot be used, ToolError when labelling,
// sizing or rendering fails.
int RunSheet(SheetCommand& sheet, const hostemu::PluginModule& module,
             const std::vector<hostemu::DeclaredParameter>& declared, const std::vector<ParameterOption>& parameters) {
    SheetOptions& options = sheet.options;
    const std::optional<PixelDepth> depth = sheet.limits.depth();
    const uint64_t maxPixels = sheet.limits.maxPixels;
    options.tracks = GivenTracks(parameters, sheet.flags);
    const bool printSummary = ApplyReportOptions(sheet.report);
    std::vector<SheetAxis> axes;
    for (const std::string& text : options.vary) axes.push_back(ParseVary(parameters, text));
    // Each axis has at least one value, so the product is never 0. Testing after each factor stops
    // it long before it could wrap, and the message says "or more" because later axes are not yet
    // counted.
    size_t cells = 1;
    for (size_t a = 0; a < axes.size(); ++a) {
        for (size_t b = 0; b < a; ++b) {
            // Compares pointers, not names, so a parameter given once by its option and once by
            // its alias is caught too.
            if (axes[a].parameter == axes[b].parameter) {
                throw UsageError("--vary " + options.vary[a] + ": " + axes[a].parameter->option + " varies twice");
            }
        }
        cells *= axes[a].values.size();
        if (cells > MaxSheetCells) {
            throw UsageError("--vary: " + std::to_string(cells) + " renders or more, more than the " +
                             std::to_string(MaxSheetCells) + " a sheet holds");
        }
    }
    // Parsed before the input is read, so a bad colour is refused without any work done, as are
    // the output checks below.
    const Colour background = SheetBackground(options.background);
    RefuseOutputOverInput(options.input, options.output);
    RefuseDirectoryAsOutput(options.output);

    // Renders made at once share the machine's memory, as the frames of a render do.
    const int jobs = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(sheet.limits.jobs, 1)), cells));
    // Zero stands for no limit given. The machine's memory is then shared out, a quarter each for
    // 4 jobs, while a given limit holds for each render undivided. jobs is at least 1, so the
    // division is sound.
    const uint64_t maxMemory = sheet.limits.maxMemory != 0 ? sheet.limits.maxMemory
                                                           : MachineMemory() / static_cast<uint64_t>(jobs);
    const ReadImage read = ReadLayerImage(options.input, depth, maxPixels, maxMemory);
    const int32_t width = read.image.width(), height = read.image.height();
    // A sheet is a picture to look at, of colour and alpha; said once, so nothing is lost unseen.
    if (!read.layout.extraChannels.empty()) {
        std::fprintf(stderr, "brevan: the sheet shows colour and alpha only; the input's %s %s left out\n",
                     ExtraChannelNames(read.layout).c_str(), read.layout.extraChannels.size() == 1 ? "is" : "are");
    }
    // The cells render in the working space and are shown from it: nothing goes out to another.
    ColourOptions colour = sheet.colour.given();
    colour.output = colour.working ? colour.working : colour.input;
    const std::string inputSpace = InputImageSpaceFor(options.input);
    const FrameColour spaces(colour, inputSpace, inputSpace);
    // Declared outside the test so that the reference below stays valid. Only its image is filled;
    // the file's layout is still taken from read.
    ReadImage working;
    if (spaces.convertsInput()) working.image = spaces.ToWorking(read.image.view());
    const ReadImage& layer = spaces.convertsInput() ? working : read;

    // Every cell's settings: the shared ones, with the varied parameters' values in place.
    const FrameContext context{module, declared, FrameLimits{maxPixels, maxMemory}, nullptr};
    // The first axis runs across and the product of the others gives the rows, so the division has
    // no remainder.
    const size_t columns = axes.front().values.size(), rows = cells / columns;
    // Sized once and not grown later, so references to a cell's tracks and label stay valid while
    // the renderers exist.
    std::vector<Cell> grid(cells);
    std::vector<FrameRenderer> renders;
    renders.reserve(cells);
    for (size_t c = 0; c < cells; ++c) {
        // Takes the index apart into one choice for each axis, the last axis changing fastest down
        // the sheet. With axes of 3, 2 and 2 values, cell 7 has column 1 and row 2; row 2 gives
        // choice 0 on the last axis and 1 on the second.
        size_t rest = c;
        std::vector<size_t> choice(axes.size());
        choice[0] = rest % columns;
        rest /= columns;
        // Runs from the last axis down to 1, and not at all when there is a single --vary.
        for (size_t a = axes.size(); a-- > 1;) {
            choice[a] = rest % axes[a].values.size();
            rest /= axes[a].values.size();
        }
        // A value given by the parameter's own option is left out when --vary names it; otherwise
        // the cell would hold two tracks for one parameter.
        for (const ParameterTrack& track : options.tracks) {
            const bool varied = std::any_of(axes.begin(), axes.end(),
                                            [&](const SheetAxis& axis) { return axis.parameter == track.parameter; });
            if (!varied) grid[c].tracks.push_back(track);
        }
        for (size_t a = 0; a < axes.size(); ++a) {
            const std::string& value = axes[a].values[choice[a]];
            grid[c].tracks.push_back(ParseTrack(*axes[a].parameter, value));
            // One line for each axis, which the label height below counts on. The option's full
            // name is shown even when the alias was typed.
            grid[c].label += (grid[c].label.empty() ? "" : "\n") + axes[a].parameter->option + "=" + value;
        }
        renders.emplace_back(context, grid[c].tracks, 0, width, height, grid[c].label);
    }

    // Where each result lies, each within the limits before the sheet takes its memory;
    // the cells share the rectangle that holds them all.
    FrameResourcePool pool(jobs == 1);
    // Starts as the layer's own rectangle, so a cell has room for the layer even if each result is
    // smaller. A 100 x 80 layer with a result from -10,0 to 100,130 makes it 110 x 130.
    PF_LRect all{0, 0, width, height};
    {
        // One set of resources serves the pre-renders in turn, then goes back to the pool for the
        // renders to take.
        std::unique_ptr<FrameResources> resources = pool.Take();
        for (size_t c = 0; c < cells; ++c) {
            const PF_LRect rect = grid[c].rect = renders[c].PreRender(*resources);
            renders[c].CheckMemory(layer.image.view(), rect);
            all.left = std::min(all.left, rect.left);
            all.top = std::min(all.top, rect.top);
            all.right = std::max(all.right, rect.right);
            all.bottom = std::max(all.bottom, rect.bottom);
        }
        pool.Give(std::move(resources));
    }
    // A line of label for each --vary; the cells as wide as the widest label too.
    const int32_t lineHeight = options.fontSize + options.fontSize / 2;
    // At size 14 a line is 21 high, so two axes give 42 plus 7, or 49 pixels.
    const int32_t labelHeight = lineHeight * static_cast<int32_t>(axes.size()) + options.fontSize / 2;
    int64_t labelWidth = 0;
    for (const Cell& cell : grid) {
        // Has no coverage buffer: this pass only measures. The 4 pixels added leave 2 on either
        // side, matching the x of 2 when the label is drawn.
        TextRequest text;
        text.size = options.fontSize;
        text.text = cell.label;
        text.font = options.font;
        int measured = 0;
        std::string why;
        if (!DrawText(text, &measured, &why)) throw ToolError("cannot label the sheet: " + why);
        labelWidth = std::max<int64_t>(labelWidth, measured + 4);
    }
    // Widened to 64 bits before subtracting, so that extreme edges cannot overflow and the limit
    // test below sees the true size.
    const int64_t renderWidth = int64_t{all.right} - all.left, renderHeight = int64_t{all.bottom} - all.top;
    const int64_t cellWidth = std::max(renderWidth, labelWidth);
    const int64_t cellHeight = renderHeight + labelHeight;
    // There is a gap before each column and one after the last: 3 columns of 110 make 3 * 118 + 8
    // = 362.
    const int64_t sheetWidth = static_cast<int64_t>(columns) * (cellWidth + Gap) + Gap;
    const int64_t sheetHeight = static_cast<int64_t>(rows) * (cellHeight + Gap) + Gap;
    // Stands before the canvas is allocated. The INT32_MAX tests also make the narrowing casts of
    // sizes and cell positions below lose nothing.
    if (static_cast<uint64_t>(sheetWidth) * static_cast<uint64_t>(sheetHeight) > maxPixels || sheetWidth > INT32_MAX ||
        sheetHeight > INT32_MAX) {
        throw ToolError("the sheet, " + std::to_string(sheetWidth) + " x " + std::to_string(sheetHeight) +
                        " pixels, is more than the limit of " + std::to_string(maxPixels) + " pixels (--max-pixels)");
    }

    LayerImage picture(PixelDepth::Depth32, static_cast<int32_t>(sheetWidth), static_cast<int32_t>(sheetHeight));
    const PixelBuffer canvas = picture.view();
    for (int32_t y = 0; y < canvas.height; ++y) {
        PixelFloat* row = PixelAt<PixelFloat>(canvas, 0, y);
        for (int32_t x = 0; x < canvas.width; ++x) {
            row[x] = PixelFloat{background.alpha, background.red, background.green, background.blue};
        }
    }
    // With 3 columns of 110, cell 7 is in column 1 and starts at 8 + 118 = 126.
    auto cellLeft = [&](size_t c) {
        return static_cast<int32_t>(Gap + static_cast<int64_t>(c % columns) * (cellWidth + Gap));
    };
    auto cellTop = [&](size_t c) {
        return static_cast<int32_t>(Gap + static_cast<int64_t>(c / columns) * (cellHeight + Gap));
    };

    // The renders, each laid into its own cell of the canvas as the display shows them
    // (a linear layer as a viewer shows it; an sRGB one as it is).
    const std::shared_ptr<const ColourConversion> display = DisplayConversion(spaces.working());
    std::vector<int64_t> order(cells);
    for (size_t c = 0; c < cells; ++c) order[c] = static_cast<int64_t>(c);
    // The cells run on up to jobs threads and no lock guards the canvas: each result lies inside
    // the shared rectangle, and so inside its own cell, and workers write to different pixels.
    // What else they change is their own renderer and resources.
    const ScheduleResult rendered = RunFrames(order, jobs, [&](int64_t index) {
        const size_t c = static_cast<size_t>(index);
        try {
            std::unique_ptr<FrameResources> resources = pool.Take();
            hostemu::HostImage output = renders[c].SmartRender(*resources, layer.image.view(), grid[c].rect);
            // result only views one of these two images, so both must stay alive until the pixels
            // are laid down. Without a display conversion, shown stays empty.
            const LayerImage shown = display ? ConvertedPicture(*display, output.view()) : LayerImage();
            const PixelBuffer result = display ? shown.view() : output.view();
            // Centres the shared rectangle in a cell widened by its label, then shifts by the
            // result's place in it. For a cell 150 wide, a rectangle 110 wide from -10 and a
            // result from 0, that is 20 + 10 = 30 pixels in.
            const int32_t left = cellLeft(c) + static_cast<int32_t>((cellWidth - renderWidth) / 2) +
                                 (grid[c].rect.left - all.left);
            const int32_t top = cellTop(c) + (grid[c].rect.top - all.top);
            DispatchDepth(result.depth, [&](auto channel) {
                using Traits = ChannelTraits<decltype(channel)>;
                for (int32_t y = 0; y < result.height; ++y) {
                    const typename Traits::Pixel* in = PixelAt<typename Traits::Pixel>(result, 0, y);
                    PixelFloat* out = PixelAt<PixelFloat>(canvas, left, top + y);
                    for (int32_t x = 0; x < result.width; ++x) Over(ToUnit(in[x], Traits::fullScale), out[x]);
                }
            });
            // Only after the blend, since result may still view this image, and before the
            // resources that own the session are given back.
            resources->session->recycle(std::move(output));
            pool.Give(std::move(resources));
        } catch (const std::bad_alloc&) {
            // Names the cell by its label, so the user can see which settings ran out of memory.
            throw ToolError(grid[c].label + ": not enough memory (fewer --jobs, or a lower --max-memory, may help)");
        }
    });
    // A failed cell ends the run here, before the output file is written.
    if (rendered.failed) throw ToolError(rendered.message);

    // Holds one label and is used for each cell in turn, hence the clearing at the top of the
    // loop.
    std::vector<float> coverage(static_cast<size_t>(cellWidth) * labelHeight);
    for (size_t c = 0; c < cells; ++c) {
        std::fill(coverage.begin(), coverage.end(), 0.0f);
        TextRequest text;
        text.coverage = coverage.data();
        text.width = static_cast<int>(cellWidth);
        text.height = labelHeight;
        text.x = 2;
        text.y = options.fontSize + options.fontSize / 3;
        text.size = options.fontSize;
        text.text = grid[c].label;
        text.font = options.font;
        std::string why;
        int measured = 0;
        if (!DrawText(text, &measured, &why)) throw ToolError("cannot label the sheet: " + why);
        const int32_t labelTop = cellTop(c) + static_cast<int32_t>(renderHeight);
        for (int32_t y = 0; y < labelHeight; ++y) {
            PixelFloat* out = PixelAt<PixelFloat>(canvas, cellLeft(c), labelTop + y);
            for (int32_t x = 0; x < cellWidth; ++x) {
                // The coverage serves as the alpha of a light grey: 0 leaves the sheet as it is,
                // and on a transparent sheet the letters' edges stay partly transparent.
                Over(Colour{0.92f, 0.92f, 0.92f, coverage[static_cast<size_t>(y) * cellWidth + x]}, out[x]);
            }
        }
    }

    // A fresh layout, not the input's: only the channel type is carried over, as the sheet has
    // none of the extra channels. --depth decides it when given, though the sheet is 32-bit float
    // in memory.
    FileLayout layout;
    layout.channelType = depth ? ChannelTypeFor(*depth) : read.layout.channelType;
    WriteLayerImage(options.output, canvas, 0, 0, canvas.width, canvas.height, layout);
    if (!printSummary) return 0;
    std::printf("%s: %zu x %zu renders of %s, %d x %d pixels\n", options.output.c_str(), columns, rows,
                options.input.c_str(), canvas.width, canvas.height);
    return 0;
}

}  // namespace brevan::cli
