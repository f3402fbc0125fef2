// Writes the video editors' panels for the frei0r filter from the effect's table: the
// Kdenlive effect description and the Shotcut filter package. Run by the build:
//   brevan_panels OUTPUT_DIR   (writes kdenlive/frei0r_brevan.xml, shotcut/brevan/{meta,ui}.qml)
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frei0r/FilterParameters.h"
#include "renderer/EffectParameters.h"
#include "renderer/Version.h"

namespace {

using namespace brevan;
using namespace brevan::frei0r;
namespace fs = std::filesystem;

// An editor's clip or title fills its frame, where the filter's default floor, the bottom
// edge, leaves the reflection outside: editors start with the upper half mirrored onto
// the lower.
constexpr double EditorFloorY = 0.5;

// Slider covers whatever is neither a popup nor a colour, angles and the floor coordinates
// included. In the Shotcut package it is the one kind that can be keyframed.
enum class Kind { Slider, Choice, Colour };

// One control of an editor's panel: a frei0r parameter by its index, as the editors name them.
struct Control {
    // Both editors use this number as the property's name, so it must stay the filter's own index
    // and not the control's place in the list.
    int index = 0;
    Kind kind = Kind::Slider;
    std::string name, help;
    // For the floor coordinates these are not what is shown: the writers test framePixels first
    // and use the frame's size or percent.
    double low = 0, high = 1;  // the values shown for 0 and 1
    int decimals = 2;
    std::string unit;          // shown after the value
    bool framePixels = false;  // Floor X and Y: 0..1 of the frame, shown in pixels or percent
    // Always on the property's 0..1 scale, never in shown units. Colours take their default from
    // the colour field instead.
    double defaultFraction = 0;
    // Filled for Choice controls, in popup order; the position in this list gives the property's
    // value.
    std::vector<std::string> choices;
    Pixel8 colour{};
};

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// byte of a UTF-8 character can be where char is signed.
std::string Capitalised(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// Units other than these two pass through unchanged. An empty unit stays empty, and the writers
// then leave the suffix out.
std::string Unit(const char* unit) {
    const std::string u = unit;
    return u == "degrees" ? "°" : u == "pixels" ? "px" : u;
}

// Every parameter but the position, which MLT's frei0r module does not pass.
std::vector<Control> Controls() {
    std::vector<Control> controls;
    for (int index = 0; index < FilterParamCount; ++index) {
        // Skipping leaves a gap in the numbering instead of closing it up, so the controls after
        // it keep the indexes the filter knows them by.
        if (index == FloorPosition) continue;
        const FilterParamRange range = DescribeFilterRange(index);
        Control c;
        c.index = index;
        c.low = range.min;
        c.high = range.max;
        c.defaultFraction = range.defaultFraction;
        // The floor coordinates get their name and help here and leave the loop early, before the
        // lookup in the effect's table.
        if (index == FloorX || index == FloorY) {
            c.name = index == FloorX ? "Floor X" : "Floor Y";
            c.help = std::string("The floor point's ") + (index == FloorX ? "x" : "y") +
                     " in the frame: the edge where the picture ends, on the floor line the picture is mirrored "
                     "across.";
            c.framePixels = true;
            c.decimals = 1;
            // Replaces the filter's own default in the panels alone; Floor X keeps the one from
            // its range.
            if (index == FloorY) c.defaultFraction = EditorFloorY;
            controls.push_back(c);
            continue;
        }
        // The effect's table is one entry ahead of the filter's numbering: filter parameter 4 is
        // described by effect entry 5. A change to either order must keep this distance.
        const EffectParameter& effect = EffectParameterAt(static_cast<ParamIndex>(index + 1));
        c.name = effect.name;
        c.help = Capitalised(effect.help);
        c.unit = Unit(effect.unit);
        // Angles show one decimal whatever precision the table gives them.
        c.decimals = effect.type == ControlType::Angle ? 1 : effect.precision;
        if (effect.type == ControlType::Colour) {
            c.kind = Kind::Colour;
            c.colour = effect.defaultColour;
        } else if (effect.type == ControlType::Popup) {
            c.kind = Kind::Choice;
            // Choices count from 1 in the effect's table and from 0 in the list, so choice 1 lands
            // at position 0, which stands for the value 0.
            for (int choice = 1; choice <= range.choices; ++choice) c.choices.emplace_back(ChoiceName(effect, choice));
        }
        controls.push_back(c);
    }
    return controls;
}

// Gives short text without trailing zeros: 0.5 stays 0.5, 1.0 becomes 1 and a third becomes
// 0.3333333333. The program never sets a locale, so the decimal mark is a point, as XML and QML
// need.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Red, green and blue as two lowercase digits each, without prefix or alpha: 255, 128, 0 gives
// ff8000. The callers add what their format wants around it.
std::string Hex(const Pixel8& colour) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x", colour.red, colour.green, colour.blue);
    return text;
}

// Works through the input once and never rescans its output, so the ampersand of a replacement is
// not escaped again. Apostrophes stay as they are, which is fine inside the double-quoted
// attributes written here.
std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Adds the surrounding quotes itself, so callers paste the result in as a complete literal. A name
// such as it's becomes 'it\'s'.
std::string QmlString(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// Kdenlive shows value x factor - offset, and keeps the default as the value itself.
std::string Kdenlive(const std::vector<Control>& controls) {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE kpartgui>\n";
    xml += "<effect LC_NUMERIC=\"C\" tag=\"frei0r.brevan\" id=\"frei0r.brevan\" type=\"video\">\n";
    xml += "    <name>" BREVAN_NAME "</name>\n";
    xml += "    <description>" +
           XmlEscaped(BREVAN_DESCRIPTION
                      " The floor is where the picture ends: by default "
                      "half way down, the upper half reflected onto the lower.") +
           "</description>\n";
    xml += "    <author>Sorvane</author>\n";
    // Each branch of the switch opens a parameter element and leaves it open; the lines after the
    // switch add the name and comment and close it.
    for (const Control& c : controls) {
        const std::string name = " name=\"" + std::to_string(c.index) + "\"";
        switch (c.kind) {
            case Kind::Colour:
                // The trailing ff is the alpha, so the default colour is opaque.
                xml += "    <parameter type=\"color\"" + name + " default=\"0x" + Hex(c.colour) + "ff\">\n";
                break;
            case Kind::Choice: {
                std::string values, shown;
                for (size_t i = 0; i < c.choices.size(); ++i) {
                    if (i > 0) values += ';', shown += ',';
                    // Spreads the choices evenly over 0..1: three of them give 0;0.5;1. The
                    // division by the count less one means a popup needs at least two choices.
                    values += Number(static_cast<double>(i) / static_cast<double>(c.choices.size() - 1));
                    shown += c.choices[i];
                }
                // The default and the listed values both pass through Number, so equal fractions
                // come out as the same text.
                xml += "    <parameter type=\"list\"" + name + " default=\"" + Number(c.defaultFraction) +
                       "\" paramlist=\"" + values + "\">\n";
                // Labels are matched to values by position. They are separated by commas, so a
                // choice's name must not contain one.
                xml += "        <paramlistdisplay>" + XmlEscaped(shown) + "</paramlistdisplay>\n";
                break;
            }
            case Kind::Slider:
                // Kdenlive puts the frame's size in place of the percent words, so a stored 0.5
                // shows as 540 px on a frame 1080 high, and the stored value does not depend on
                // the resolution.
                if (c.framePixels) {
                    const std::string size = c.index == FloorX ? "%width" : "%height";
                    xml += "    <parameter type=\"animated\"" + name + " default=\"" + Number(c.defaultFraction) +
                           "\" min=\"0\" max=\"" + size + "\" factor=\"" + size + "\" suffix=\"px\">\n";
                } else {
                    // The factor is the width of the range and the offset its negated low end. For
                    // -90 to 90 that is factor 180 and offset 90, so 0.5 shows as 0 and 1 as 90. A
                    // range starting at 0 needs no offset.
                    xml += "    <parameter type=\"animated\"" + name + " default=\"" + Number(c.defaultFraction) +
                           "\" min=\"" + Number(c.low) + "\" max=\"" + Number(c.high) + "\" factor=\"" +
                           Number(c.high - c.low) + "\"" + (c.low != 0 ? " offset=\"" + Number(-c.low) + "\"" : "") +
                           " decimals=\"" + std::to_string(c.decimals) + "\"" +
                           (c.unit.empty() ? "" : " suffix=\"" + XmlEscaped(c.unit) + "\"") + ">\n";
                }
                break;
        }
        xml += "        <name>" + XmlEscaped(c.name) + "</name>\n";
        xml += "        <comment>" + XmlEscaped(c.help) + "</comment>\n";
        xml += "    </parameter>\n";
    }
    return xml + "</effect>\n";
}

std::string ShotcutMeta(const std::vector<Control>& controls) {
    std::string qml = "import QtQuick 2.0\nimport org.shotcut.qml 1.0\n\nMetadata {\n";
    qml += "    type: Metadata.Filter\n    name: qsTr('Reflection (" BREVAN_NAME ")')\n";
    qml +=
        "    keywords: qsTr('reflection mirror floor glossy', 'search keywords for the Reflection video filter') + "
        "' reflection " BREVAN_NAME "'\n";
    qml += "    mlt_service: 'frei0r.brevan'\n    qml: 'ui.qml'\n\n    keyframes {\n";
    qml += "        allowAnimateIn: true\n        allowAnimateOut: true\n";
    std::string properties, parameters;
    for (const Control& c : controls) {
        // Choices and colours are left out, so Shotcut offers no keyframes for them. The panel's
        // own list of keyframable properties makes the same selection, and the two must agree.
        if (c.kind != Kind::Slider) continue;
        properties += std::string(properties.empty() ? "" : ", ") + "'" + std::to_string(c.index) + "'";
        // The limits 0 and 1 are those of the stored property, not the range its slider shows.
        parameters += std::string(parameters.empty() ? "" : ",\n") + "            Parameter {\n" +
                      "                name: qsTr(" + QmlString(c.name) + ")\n" + "                property: '" +
                      std::to_string(c.index) + "'\n" +
                      "                isCurve: true\n                minimum: 0\n                maximum: 1\n" +
                      "            }";
    }
    qml += "        simpleProperties: [" + properties + "]\n";
    qml += "        parameters: [\n" + parameters + "\n        ]\n    }\n}\n";
    return qml;
}

// A slider shows low..high for the property's 0..1; Floor X and Y show percent of the frame.
std::string Shown(const Control& c) { return c.framePixels ? "0, 100" : Number(c.low) + ", " + Number(c.high); }

// Walks the controls once, adding to one text fragment per place in the panel, then joins the
// fragments around the fixed QML at the end. A new kind of control must therefore add to each
// fragment that concerns it, or it will be displayed but not, say, refreshed or reset.
std::string ShotcutUi(const std::vector<Control>& controls) {
    std::string props, defaults, sets, setControls, enable, update, rows;
    for (const Control& c : controls) {
        // The quoted form is the property's name in filter calls, and the bare number makes the
        // element ids unique, as in '4' and slider4.
        const std::string p = "'" + std::to_string(c.index) + "'", n = std::to_string(c.index);
        // Added before the kinds part ways, so presets store colours and choices as well as
        // sliders.
        props += std::string(props.empty() ? "" : ", ") + p;
        if (c.kind == Kind::Colour) {
            // These assignments run only for a newly added filter; an existing one keeps its
            // stored values.
            sets += "            filter.set(" + p + ", '#" + Hex(c.colour) + "');\n";
            setControls += "        picker" + n + ".value = filter.get(" + p + ");\n";
            // The grid has four columns, so each row must supply four items. The narrow blank one
            // stands where a slider has its keyframes button; without it the following rows would
            // shift.
            rows += "        Label {\n            text: qsTr(" + QmlString(c.name) +
                    ")\n            Layout.alignment: Qt.AlignRight\n        }\n\n"
                    "        Shotcut.ColorPicker {\n            id: picker" +
                    n + "\n\n            onValueChanged: if (!blockUpdate) filter.set(" + p +
                    ", value)\n        }\n\n"
                    "        Shotcut.UndoButton {\n            onClicked: picker" +
                    n + ".value = '#" + Hex(c.colour) +
                    "'\n        }\n\n        Item {\n            width: 1\n        }\n\n";
            continue;
        }
        if (c.kind == Kind::Choice) {
            const std::string last = std::to_string(c.choices.size() - 1), count = std::to_string(c.choices.size());
            std::string model;
            for (const std::string& choice : c.choices)
                model += (model.empty() ? "" : ", ") + ("qsTr(" + QmlString(choice) + ")");
            sets += "            filter.set(" + p + ", " + Number(c.defaultFraction) + ");\n";
            // Turns the stored fraction back into a position. With three choices 0, 0.5 and 1
            // become 0, 1.5 and 3, and rounding down and capping at 2 gives 0, 1 and 2. Without
            // the cap the last choice would point past the end.
            setControls += "        combo" + n + ".currentIndex = Math.min(" + last + ", Math.floor(filter.getDouble(" +
                           p + ") * " + count + "));\n";
            // A pick by the user stores index / last, the inverse of the reading above. The undo
            // button sets the position and the property itself, because a ComboBox does not emit
            // activated when code changes its index.
            rows += "        Label {\n            text: qsTr(" + QmlString(c.name) +
                    ")\n            Layout.alignment: Qt.AlignRight\n        }\n\n"
                    "        Shotcut.ComboBox {\n            id: combo" +
                    n + "\n\n            model: [" + model +
                    "]\n            Layout.fillWidth: true\n            onActivated: filter.set(" + p + ", index / " +
                    last +
                    ")\n        }\n\n        Shotcut.UndoButton {\n            onClicked: {\n                combo" +
                    n + ".currentIndex = " + Number(c.defaultFraction * (c.choices.size() - 1)) +
                    ";\n                filter.set(" + p + ", " + Number(c.defaultFraction) +
                    ");\n            }\n        }\n\n        Item {\n            width: 1\n        }\n\n";
            // Leaves before the slider fragments, so the default values and the chain of enabled
            // flags hold sliders only.
            continue;
        }
        // The low and high ends are kept as one text so that they can be pasted in as the last two
        // arguments of either conversion function. For a percent slider this gives
        // toFraction(slider4.value, 0, 100).
        const std::string shown = Shown(c), fraction = "toFraction(slider" + n + ".value, " + shown + ")";
        // Matched by position with the list of keyframable properties built after the loop, so
        // both must take the sliders in the same order.
        defaults += std::string(defaults.empty() ? "" : ", ") + Number(c.defaultFraction);
        sets += "            filter.set(" + p + ", " + Number(c.defaultFraction) + ");\n";
        // The position argument makes the slider follow a keyframed value at the playhead. The
        // keyframes button shows as checked only if keyframes exist and neither an animate-in nor
        // an animate-out is set.
        setControls += "        slider" + n + ".value = fromFraction(filter.getDouble(" + p + ", position), " + shown +
                       ");\n        keyframes" + n +
                       ".checked = filter.animateIn <= 0 && filter.animateOut <= 0 && "
                       "filter.keyframeCount(" +
                       p + ") > 0;\n";
        // Builds one chained assignment, slider4.enabled = slider5.enabled and so on. The fixed
        // text after it closes the chain with the function's argument, so it needs at least one
        // slider.
        enable += std::string(enable.empty() ? "        " : " = ") + "slider" + n + ".enabled";
        // Passes null where a slider's own handler passes the current position, since this call
        // comes from a change to the clip's ends or animation lengths and not from an edit at the
        // playhead.
        update += "        updateFilter(" + p + ", " + fraction + ", keyframes" + n + ", null);\n";
        const std::string unit = c.framePixels ? "%" : c.unit;
        // The two limits are cut out of the shared text at its comma and its space, so 0, 100
        // gives 0 and 100; the separator in Shown must stay a comma and one space. The step is one
        // unit of the last decimal, 0.1 for one decimal. The undo button sets just the slider,
        // whose change handler then updates the filter.
        rows += "        Label {\n            text: qsTr(" + QmlString(c.name) +
                ")\n            Layout.alignment: Qt.AlignRight\n\n            Shotcut.HoverTip {\n                "
                "text: qsTr(" +
                QmlString(c.help) +
                ")\n            }\n        }\n\n        Shotcut.SliderSpinner {\n            id: slider" + n +
                "\n\n            minimumValue: " + shown.substr(0, shown.find(',')) +
                "\n            maximumValue: " + shown.substr(shown.find(' ') + 1) +
                "\n            decimals: " + std::to_string(c.decimals) +
                "\n            stepSize: " + Number(std::pow(10.0, -c.decimals)) +
                (unit.empty() ? "" : "\n            suffix: ' " + unit + "'") +
                "\n            onValueChanged: updateFilter(" + p + ", " + fraction + ", keyframes" + n +
                ", getPosition())\n        }\n\n        Shotcut.UndoButton {\n            onClicked: slider" + n +
                ".value = fromFraction(" + Number(c.defaultFraction) + ", " + shown +
                ")\n        }\n\n        Shotcut.KeyframesButton {\n            id: keyframes" + n +
                "\n\n            onToggled: {\n                enableControls(true);\n                "
                "toggleKeyframes(checked, " +
                p + ", " + fraction + ");\n            }\n        }\n\n";
    }
    // Uses the same filter and order as the loop above, which is what lines these names up with
    // the default values.
    std::string keyframable;
    for (const Control& c : controls)
        if (c.kind == Kind::Slider)
            keyframable += std::string(keyframable.empty() ? "" : ", ") + "'" + std::to_string(c.index) + "'";

    // blockUpdate is raised while setControls fills the controls, so that a colour picker does not
    // write back the value it was just given. For a new filter the defaults are set before the
    // preset is saved, so the saved preset contains them. Start, middle and end values are the
    // same list, so the simple animation begins without movement.
    std::string qml =
        "import QtQuick 2.12\nimport QtQuick.Controls 2.12\nimport QtQuick.Layouts 1.12\n"
        "import Shotcut.Controls 1.0 as Shotcut\n\n// Generated from the effect's parameter table by brevan_panels.\n"
        "Shotcut.KeyframableFilter {\n"
        "    // Each slider shows low..high for its property's 0..1.\n"
        "    function toFraction(value, low, high) {\n        return (value - low) / (high - low);\n    }\n\n"
        "    function fromFraction(fraction, low, high) {\n        return low + fraction * (high - low);\n    }\n\n"
        "    function setControls() {\n        var position = getPosition();\n        blockUpdate = true;\n" +
        setControls +
        "        blockUpdate = false;\n        enableControls(isSimpleKeyframesActive());\n    }\n\n"
        "    function enableControls(enabled) {\n" +
        enable +
        " = enabled;\n    }\n\n"
        "    function updateSimpleKeyframes() {\n        setControls();\n" +
        update +
        "    }\n\n"
        "    keyframableParameters: [" +
        keyframable + "]\n    startValues: [" + defaults + "]\n    middleValues: [" + defaults + "]\n    endValues: [" +
        defaults +
        "]\n    width: 400\n    height: 440\n"
        "    Component.onCompleted: {\n        if (filter.isNew) {\n" +
        sets +
        "            filter.savePreset(preset.parameters);\n        }\n        setControls();\n    }\n\n"
        "    GridLayout {\n        anchors.fill: parent\n        anchors.margins: 8\n        columns: 4\n\n"
        "        Label {\n            text: qsTr('Preset')\n            Layout.alignment: Qt.AlignRight\n        }\n\n"
        "        Shotcut.Preset {\n            id: preset\n\n            parameters: [" +
        props +
        "]\n            Layout.columnSpan: 3\n            onBeforePresetLoaded: resetSimpleKeyframes()\n"
        "            onPresetSelected: {\n                setControls();\n                "
        "initializeSimpleKeyframes();\n"
        "            }\n        }\n\n" +
        rows +
        "        Item {\n            Layout.fillHeight: true\n        }\n    }\n\n"
        "    Connections {\n        function onChanged() {\n            setControls();\n        }\n\n"
        "        function onInChanged() {\n            updateSimpleKeyframes();\n        }\n\n"
        "        function onOutChanged() {\n            updateSimpleKeyframes();\n        }\n\n"
        "        function onAnimateInChanged() {\n            updateSimpleKeyframes();\n        }\n\n"
        "        function onAnimateOutChanged() {\n            updateSimpleKeyframes();\n        }\n\n"
        "        function onPropertyChanged(name) {\n            setControls();\n        }\n\n"
        "        target: filter\n    }\n\n"
        "    Connections {\n        function onPositionChanged() {\n            setControls();\n        }\n\n"
        "        target: producer\n    }\n}\n";
    return qml;
}

// Creates the folders on the way, replaces an existing file and reports a failure by path.
bool Write(const fs::path& path, const std::string& text) {
    // The error code keeps a failed folder creation from throwing; it then shows up as a stream
    // that cannot be opened.
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closing flushes what is still buffered, so a full disk is noticed by the test below rather
    // than after success was returned.
    out.close();
    if (!out) std::fprintf(stderr, "brevan_panels: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: brevan_panels OUTPUT_DIR\n");
        return 2;
    }
    const fs::path dir = argv[1];
    // The one list feeds all three writers, which keeps indexes, names and defaults the same in
    // both editors.
    const std::vector<Control> controls = Controls();
    // Stops at the first file that fails and leaves those already written in place. The exit code
    // is then 1, which lets the build step fail; a wrong number of arguments gives 2.
    const bool written = Write(dir / "kdenlive" / "frei0r_brevan.xml", Kdenlive(controls)) &&
                         Write(dir / "shotcut" / "brevan" / "meta.qml", ShotcutMeta(controls)) &&
                         Write(dir / "shotcut" / "brevan" / "ui.qml", ShotcutUi(controls));
    return written ? 0 : 1;
}
