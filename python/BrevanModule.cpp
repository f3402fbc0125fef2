// `import brevan`: the effect on numpy arrays. The array goes the way a file goes through
// `brevan render` (read into the host's layout, rendered by the plug-in module in an
// emulated host session, written back), so a render gives the tool's bytes; the values
// are the tool's options, checked by the tool's own rules and messages.
#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "standalone/frames/ParameterOptions.h"
#include "standalone/frames/RenderJob.h"
#include "standalone/hostemu/HostEmulation.h"
#include "standalone/media/image/ImageFile.h"
#include "standalone/media/image/ToolPaths.h"
#include "renderer/Version.h"

namespace py = pybind11;
namespace fs = std::filesystem;
using namespace brevan;
using namespace brevan::cli;

namespace {

// The keywords that are not the effect's parameters.
const std::set<std::string> OwnKeywords = {"premultiplied", "depth", "frame"};

// The plug-in module, started as the tool starts it, once per process.
struct Plugin {
    std::unique_ptr<hostemu::PluginModule> module;
    // Kept beside options because ContextFor takes the declarations again for each render.
    std::vector<hostemu::DeclaredParameter> declared;
    std::vector<ParameterOption> options;
    std::string error;  // why there is none
};

// Brevan.so as the tool finds it: BREVAN_PLUGIN, else where an installed module lies
// from this extension's folder (PREFIX/lib/python3*/dist-packages to PREFIX/lib/brevan),
// else the build's.
std::string PluginPath() {
    // A variable set to empty text counts as unset.
    if (const char* given = std::getenv("BREVAN_PLUGIN"); given != nullptr && *given != '\0') return given;
    Dl_info info{};
    // The address of a function in this extension makes dladdr name the shared object that holds
    // it, which is how the extension learns its own folder.
    if (dladdr(reinterpret_cast<void*>(&PluginPath), &info) != 0 && info.dli_fname != nullptr) {
        // Two folders up from PREFIX/lib/python3/dist-packages is PREFIX/lib; the last part of
        // InstalledModuleDirectory is then put below that.
        const fs::path installed = fs::path(info.dli_fname).parent_path() / "../.." /
                                   fs::path(InstalledModuleDirectory).filename() / "Brevan.so";
        std::error_code error;
        // With an error_code, exists does not throw: a path that cannot be examined counts as
        // absent and the build's path is used. weakly_canonical then folds the "../.." away.
        if (fs::exists(installed, error)) return fs::weakly_canonical(installed, error).string();
    }
    // Returned without a look at the disk; if nothing lies there, the failed load in LoadedPlugin
    // reports the path.
    return BREVAN_BUILT_PLUGIN;
}

// The static's initialiser runs once, even when several threads come first together, and its
// outcome stays for the process: changing BREVAN_PLUGIN afterwards has no effect. A module that
// cannot be loaded is recorded as text rather than thrown, so the import still succeeds, RenderDoc
// can show the reason and Render can raise it.
const Plugin& LoadedPlugin() {
    static const Plugin plugin = [] {
        Plugin p;
        const std::string path = PluginPath();
        std::string why;
        p.module = hostemu::PluginModule::Load(path, &why);
        if (!p.module) {
            p.error = "cannot load the plug-in module " + path + ": " + why;
            return p;
        }
        // This session serves the two setup calls alone and ends with the lambda, while the module
        // lives on in p. Global setup goes first, and parameter setup runs only if it succeeded.
        hostemu::HostSession session(*p.module);
        if (const auto global = session.globalSetup(); global.error != PF_Err_NONE) {
            p.error = "the plug-in failed at global setup with " + hostemu::DescribeError(global.error);
            return p;
        }
        hostemu::ParamsSetupResult params = session.paramsSetup();
        if (params.error != PF_Err_NONE) {
            p.error = "the plug-in failed at parameter setup with " + hostemu::DescribeError(params.error);
            return p;
        }
        p.declared = std::move(params.params);
        std::vector<PF_ParamDef> defs;
        // MakeParameterOptions takes bare definitions, so they are copied out of the declarations,
        // in the same order.
        for (const hostemu::DeclaredParameter& parameter : p.declared) defs.push_back(parameter.def);
        p.options = MakeParameterOptions(defs, OwnKeywords);
        return p;
    }();
    return plugin;
}

// "reflection-angle" -> "reflection_angle".
std::string Keyword(const ParameterOption& option) {
    // A Python keyword cannot hold a hyphen. Matching in Render, the help text and the module's
    // parameters list all go through this mapping, so they agree on the spelling.
    std::string keyword = option.option;
    for (char& c : keyword)
        if (c == '-') c = '_';
    return keyword;
}

// A value as the tool's option takes it: numbers in their shortest exact form, points as
// x,y, colours as #RRGGBB, text as it is ("50%,100%", "#FF8040", "falloff", "0@1,30@48").
std::string OptionText(const py::handle& value, const ParameterOption& option, const std::string& keyword) {
    // to_chars without a precision writes the fewest digits that read back as the same double,
    // whatever the locale: 30.0 gives "30", 0.1 gives "0.1". It adds no terminator, hence the
    // string built up to written.ptr; a double needs at most 24 characters.
    const auto number = [](double v) {
        char text[32];
        const auto written = std::to_chars(text, text + sizeof text, v);
        return std::string(text, written.ptr);
    };
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    // Python's bool is a subclass of int, so this test has to come before the one for numbers, or
    // True would pass as 1. Text is likewise taken before the sequence branch, since a str is a
    // sequence too.
    if (py::isinstance<py::bool_>(value)) throw py::type_error(keyword + ": a number or text, not True or False");
    if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) return number(value.cast<double>());
    if (py::isinstance<py::sequence>(value)) {
        std::vector<double> items;
        for (const py::handle item : value.cast<py::sequence>()) {
            if (!py::isinstance<py::int_>(item) && !py::isinstance<py::float_>(item))
                throw py::type_error(keyword + ": the items of a sequence are numbers");
            items.push_back(item.cast<double>());
        }
        // Only colours have their length checked here; for other kinds the joined text goes to
        // ParseTrack with as many items as were given.
        if (option.kind == ParamKind::Colour) {
            if (items.size() != 3) throw py::value_error(keyword + ": a colour is (red, green, blue), 0 to 255 each");
            std::string hex = "#";
            for (const double c : items) {
                // Written as a negated range so that NaN, which fails both comparisons, is refused
                // too. 128.0 passes, while 127.5 differs from its floor, 127, and does not.
                if (!(c >= 0 && c <= 255) || c != std::floor(c))
                    throw py::value_error(keyword + ": colour components are whole numbers 0 to 255");
                // Two digits and the terminator: the check above keeps the value within FF. (255,
                // 128, 64) becomes "#FF8040".
                char two[3];
                std::snprintf(two, sizeof two, "%02X", static_cast<int>(c));
                hex += two;
            }
            return hex;
        }
        std::string text;
        // The comma goes before each item but the first: (12, 7.5) becomes "12,7.5".
        for (const double item : items) text += (text.empty() ? "" : ",") + number(item);
        return text;
    }
    throw py::type_error(keyword + ": a number, a sequence of numbers or text, not " +
                         py::str(py::type::of(value).attr("__name__")).cast<std::string>());
}

ChannelType TypeOf(const py::array& pixels) {
    // The dtypes are compared by identity with numpy's built-in ones, so an array in foreign byte
    // order is refused instead of having its bytes misread.
    if (pixels.dtype().is(py::dtype::of<uint8_t>())) return ChannelType::UInt8;
    if (pixels.dtype().is(py::dtype::of<uint16_t>())) return ChannelType::UInt16;
    if (pixels.dtype().is(py::dtype::of<float>())) return ChannelType::Float;
    throw py::type_error("pixels: an array of uint8, uint16 or float32, not " +
                         py::str(pixels.dtype()).cast<std::string>());
}

// The array as a file the tool reads: red, green, blue, alpha, rows top down.
class ArrayReader : public ImageFileReader {
public:
    // The pixels are borrowed, not copied: the array must outlive the reader, and its rows must be
    // packed with no gaps, since readRows finds them by arithmetic alone.
    ArrayReader(const uint8_t* pixels, int64_t width, int64_t height, ChannelType type, bool premultiplied)
        : pixels_(pixels) {
        header_.width = width;
        header_.height = height;
        header_.channels = 4;
        header_.alphaChannel = 3;
        header_.type = type;
        header_.associatedAlpha = premultiplied;
    }
    const FileHeader& header() const override { return header_; }
    bool readRows(int64_t y, int64_t count, int channelEnd, ChannelType type, void* rows) override {
        // Rows are handed out only as they lie in the array, with no conversion of type or channel
        // count, and a range outside the image is refused because the copy below would run past
        // the array.
        if (type != header_.type || channelEnd != 4 || y < 0 || count < 0 || y + count > header_.height) {
            error_ = "rows asked for in another layout";
            return false;
        }
        // A row of 1920 pixels with two-byte channels is 1920 * 4 * 2 = 15360 bytes, so row y
        // starts at y * 15360.
        const size_t rowBytes = static_cast<size_t>(header_.width) * 4 * ChannelBytes(type);
        std::memcpy(rows, pixels_ + static_cast<size_t>(y) * rowBytes, static_cast<size_t>(count) * rowBytes);
        return true;
    }
    std::string error() override { return error_; }

private:
    const uint8_t* pixels_;
    FileHeader header_;
    std::string error_;
};

// The result as the tool writes a file that keeps alpha as it was read: straight, or
// associated for a premultiplied input (as it writes TIFF).
class ArrayWriter : public ImageFileWriter {
public:
    explicit ArrayWriter(bool premultiplied) : premultiplied_(premultiplied) {}
    std::string formatName() const override { return premultiplied_ ? "tiff" : "array"; }
    bool supportsAlpha() const override { return true; }
    // The path is ignored, as the image stays in memory. This must come before writeRows: it fixes
    // the row size and allocates the whole image.
    bool open(const std::string&, const WriteHeader& header) override {
        header_ = header;
        rowBytes_ = static_cast<size_t>(header.width) * 4 * ChannelBytes(header.type);
        pixels_.assign(rowBytes_ * static_cast<size_t>(header.height), 0);
        return true;
    }
    // The type asked for is accepted as it is, so the rows arrive in header_.type, which Render
    // later uses to choose the result's dtype.
    ChannelType openedType() const override { return header_.type; }
    // Each band is placed by its y, so bands may come in any order; they must be packed and lie
    // within the height given to open.
    bool writeRows(int64_t y, int64_t count, const void* rows) override {
        std::memcpy(pixels_.data() + static_cast<size_t>(y) * rowBytes_, rows, static_cast<size_t>(count) * rowBytes_);
        return true;
    }
    bool close() override { return true; }
    std::string error() override { return ""; }

    const WriteHeader& header() const { return header_; }
    const std::vector<uint8_t>& pixels() const { return pixels_; }

private:
    bool premultiplied_;
    WriteHeader header_;
    size_t rowBytes_ = 0;
    std::vector<uint8_t> pixels_;
};

// Works in three stages: arguments are checked and turned into tracks with the interpreter's lock
// held, the image is read, rendered and written to memory with the lock released, and the bytes
// are copied into a new numpy array with the lock held again. Mistakes in the arguments are
// therefore raised before any rendering starts.
py::tuple Render(const py::array& given, bool premultiplied, const py::object& depth, int64_t frame,
                 const py::kwargs& parameters) {
    const Plugin& plugin = LoadedPlugin();
    if (!plugin.module) throw std::runtime_error(plugin.error);
    const ChannelType type = TypeOf(given);
    if (given.ndim() != 3 || given.shape(2) != 4) {
        std::string shape;
        for (py::ssize_t d = 0; d < given.ndim(); ++d) shape += (d ? " x " : "") + std::to_string(given.shape(d));
        throw py::value_error("pixels: an array of height x width x 4 (red, green, blue, alpha), not " +
                              (shape.empty() ? std::string("a scalar") : shape));
    }
    RenderOptions options;
    // With None the optional stays empty, and the result keeps the channel type of the layout that
    // was read.
    if (!depth.is_none()) {
        const int bits = depth.cast<int>();
        if (bits != 8 && bits != 16 && bits != 32)
            throw py::value_error("depth: 8, 16 or 32, not " + std::to_string(bits));
        options.depth = bits == 8 ? PixelDepth::Depth8 : bits == 16 ? PixelDepth::Depth16 : PixelDepth::Depth32;
    }
    // Holds only the keywords pybind11 could not match to a named argument, so premultiplied,
    // depth and frame do not turn up here.
    for (const auto& [key, value] : parameters) {
        const std::string keyword = key.cast<std::string>();
        const ParameterOption* option = nullptr;
        for (const ParameterOption& candidate : plugin.options)
            if (Keyword(candidate) == keyword) option = &candidate;
        if (option == nullptr) {
            std::string known;
            for (const ParameterOption& candidate : plugin.options)
                known += (known.empty() ? "" : ", ") + Keyword(candidate);
            throw py::type_error("render() got an unknown parameter '" + keyword + "'; the parameters are " + known);
        }
        try {
            options.tracks.push_back(ParseTrack(*option, OptionText(value, *option, keyword)));
        } catch (const UsageError& error) {
            throw py::value_error(error.what());
        }
    }

    // C-contiguous, so that rows are packed as a file's rows are.
    const py::array pixels = py::array::ensure(given, py::array::c_style);
    // numpy's first axis is the rows, so height comes first. This local array also keeps the
    // memory the reader borrows alive until the function returns.
    const int64_t height = pixels.shape(0), width = pixels.shape(1);
    // Declared outside the unlocked block because both are read after it, when the Python result
    // is built.
    ArrayWriter writer(premultiplied);
    PF_LRect rect{};
    {
        // Until this goes out of scope other Python threads may run, so nothing in the block may
        // create Python objects or touch their reference counts; pixels.data() only reads a
        // pointer. An array that was already contiguous is not copied by ensure, so the caller
        // must not write to it meanwhile.
        const py::gil_scoped_release unlocked;
        try {
            ArrayReader reader(static_cast<const uint8_t*>(pixels.data()), width, height, type, premultiplied);
            ReadImage layer = ReadLayerImage(reader, "pixels", options.depth, DefaultMaxPixels);
            FrameResources resources;
            const FrameContext context = ContextFor(*plugin.module, plugin.declared, options);
            const FrameRenderer renderer(context, options.tracks, frame, layer.image.width(), layer.image.height(),
                                         "pixels");
            RenderedLayer rendered = renderer.Render(resources, layer.image.view());
            rect = rendered.rect;
            FileLayout layout = layer.layout;
            // An explicit depth decides the result's type as well as the rendering depth; without
            // this the result would go back to the input's type.
            if (options.depth) layout.channelType = ChannelTypeFor(*options.depth);
            const PixelBuffer result = rendered.output.view();
            // The written size is the rendered output's, not the layer's, since the reflection can
            // reach beyond the layer; rect, saved above, tells where it lies.
            WriteLayerImage(writer, "", "the result", result, 0, 0, result.width, result.height, layout);
        } catch (const ToolError& error) {
            // Leaving the handler gives this lock back first, then the end of unlocked takes it
            // again, so pybind11 holds it when it turns the exception into a Python RuntimeError.
            py::gil_scoped_acquire locked;
            throw std::runtime_error(error.what());
        }
    }
    const WriteHeader& header = writer.header();
    const std::vector<py::ssize_t> shape = {header.height, header.width, 4};
    py::array result;
    // Chosen by the header the writer was opened with, not by the input's type, because depth may
    // have changed it.
    switch (header.type) {
        case ChannelType::UInt8: result = py::array_t<uint8_t>(shape); break;
        case ChannelType::UInt16: result = py::array_t<uint16_t>(shape); break;
        default: result = py::array_t<float>(shape); break;
    }
    // Both sides are packed and of equal size: a 100 x 50 float result is 100 * 4 * 4 * 50 = 80000
    // bytes in each.
    std::memcpy(result.mutable_data(), writer.pixels().data(), writer.pixels().size());
    // A left of -12 means that the result begins 12 pixels to the left of the layer's edge.
    return py::make_tuple(result, py::make_tuple(rect.left, rect.top));
}

std::string RenderDoc() {
    std::string doc =
        "render(pixels, premultiplied=False, depth=None, frame=0, **parameters) -> (result, (x, y))\n\n"
        "Renders the effect on pixels, a height x width x 4 array of red, green, blue and alpha\n"
        "(uint8, uint16 running 0 to 65535, or float32 with 1.0 as full scale), straight or, with\n"
        "premultiplied=True, premultiplied, exactly as `brevan render` renders a file of the same\n"
        "pixels. Returns the result, of the pixels' type (or of depth: 8, 16 or 32 renders at that\n"
        "depth), in the same form, and the position of its top-left pixel relative to the layer's:\n"
        "the result holds the whole rectangle the reflection and its blur reach. The plug-in renders\n"
        "on every core, with the interpreter's lock let go.\n\n"
        "Each parameter takes what the tool's option takes: a number, a point as (x, y) in pixels or\n"
        "text ('50%,100%'), a colour as text ('#FF8040') or (red, green, blue) 0 to 255, a choice by\n"
        "name ('falloff'), or keyframes as text ('0@1,30@48', read at frame). A bad value raises\n"
        "ValueError with the tool's message; a failed render RuntimeError.\n\nParameters:\n";
    const Plugin& plugin = LoadedPlugin();
    // Without a module the reason takes the place of the parameter list, so help(brevan.render)
    // shows why rendering is not possible.
    if (!plugin.module) return doc + "  (none: " + plugin.error + ")\n";
    for (const ParameterOption& option : plugin.options)
        doc += "  " + Keyword(option) + ": " + ParameterSummary(option) + "\n";
    return doc;
}

}  // namespace

PYBIND11_MODULE(brevan, m) {
    m.doc() = BREVAN_DESCRIPTION " The effect on numpy arrays, as the brevan tool renders files.";
    m.attr("__version__") = BREVAN_VERSION_STRING;
    // Building this text at import is what first loads the plug-in. Being static, it keeps the
    // characters behind doc.c_str() valid for the life of the process.
    static const std::string doc = RenderDoc();
    // Everything after pixels must be given by name; names not listed here are gathered into
    // Render's kwargs and matched against the plug-in's options.
    m.def("render", &Render, doc.c_str(), py::arg("pixels"), py::kw_only(), py::arg("premultiplied") = false,
          py::arg("depth") = py::none(), py::arg("frame") = 0);
    py::list names;
    // In the order of the options, as in the help text; the list is empty when there are none.
    for (const ParameterOption& option : LoadedPlugin().options) names.append(Keyword(option));
    m.attr("parameters") = names;
}
