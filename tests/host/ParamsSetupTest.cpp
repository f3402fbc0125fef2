/*
 * Checks the parameter list that the module declares during params setup. The helpers build the
 * twelve expected definitions in zeroed memory, and the main test compares them with the ones the
 * session collected. Further tests cover a refused definition, the default values for a layer of a
 * given size, and GetString, which is called directly rather than through a session. Ids run from
 * 1 in declaration order, so id n sits at index n - 1 in setup.params but at index n in
 * ParameterValues::defs.
 */
#include <cstring>
#include <string>

#include "tests/host/ModuleTestSupport.h"
#include "host/Params.h"

namespace brevan::hostemu::test {
namespace {

// Every member not set here is zero: the declarations are compared byte for byte.
PF_ParamDef Expected(A_long id, PF_ParamType type, const char* name) {
    // memset also clears padding and the unused bytes of the union, which memcmp would otherwise
    // see as differences.
    PF_ParamDef def;
    std::memset(&def, 0, sizeof def);
    def.uu.id = id;
    def.param_type = type;
    std::strcpy(def.name, name);
    return def;
}

// The valid range and the slider range are separate: Blur Amount accepts 0 to 100 while its slider
// covers 0 to 10. The current value starts equal to the default.
PF_ParamDef Slider(A_long id, const char* name, float validMin, float validMax, float sliderMin, float sliderMax,
                   float dephault, A_short precision, A_short displayFlags) {
    PF_ParamDef def = Expected(id, PF_Param_FLOAT_SLIDER, name);
    def.u.fs_d.valid_min = validMin;
    def.u.fs_d.valid_max = validMax;
    def.u.fs_d.slider_min = sliderMin;
    def.u.fs_d.slider_max = sliderMax;
    def.u.fs_d.dephault = dephault;
    def.u.fs_d.value = dephault;
    def.u.fs_d.precision = precision;
    def.u.fs_d.display_flags = displayFlags;
    return def;
}

// Choices count from 1, so 1 is the first entry. namesptr stays null, since the address inside the
// module cannot be known here.
PF_ParamDef Popup(A_long id, const char* name, A_short choices) {
    PF_ParamDef def = Expected(id, PF_Param_POPUP, name);
    def.u.pd.value = 1;
    def.u.pd.dephault = 1;
    def.u.pd.num_choices = choices;
    return def;
}

std::vector<PF_ParamDef> ExpectedDeclarations() {
    std::vector<PF_ParamDef> defs;
    PF_ParamDef point = Expected(1, PF_Param_POINT, "Floor Position");
    // In 16.16 fixed point these are 50 and 100, percentages of the layer's width and height.
    point.u.td.x_value = point.u.td.x_dephault = 3276800;
    point.u.td.y_value = point.u.td.y_dephault = 6553600;
    defs.push_back(point);
    defs.push_back(Expected(2, PF_Param_ANGLE, "Reflection Angle"));
    defs.push_back(Slider(3, "Reflection Distance", 0, 100, 0, 100, 100, 1, 1));
    defs.push_back(Slider(4, "Reflection Falloff", 0, 1, 0, 1, 0.5f, 2, 0));
    defs.push_back(Slider(5, "Skew", -70, 70, -70, 70, 0, 1, 0));
    PF_ParamDef tint = Expected(6, PF_Param_COLOR, "Tint");
    tint.u.cd.value = tint.u.cd.dephault = PF_Pixel{255, 255, 255, 255};
    defs.push_back(tint);
    defs.push_back(Slider(7, "Opacity", 0, 100, 0, 100, 100, 1, 1));
    defs.push_back(Popup(8, "Blur Type", 2));
    defs.push_back(Slider(9, "Blur Amount", 0, 100, 0, 10, 0, 1, 0));
    defs.push_back(Slider(10, "Blur Offset", 0, 100, 0, 100, 0, 1, 0));
    defs.push_back(Slider(11, "Blur Falloff", 0, 1, 0, 1, 0.5f, 2, 0));
    defs.push_back(Popup(12, "Blend Style", 3));
    return defs;
}

TEST(ParamsSetup, DeclaresTheTwelveParametersInOrderWithEveryOtherMemberZero) {
    CheckingHostSession session(Module());
    const ParamsSetupResult setup = session.paramsSetup();
    ASSERT_EQ(setup.error, PF_Err_NONE);
    // Twelve declared parameters plus the input layer, which the host counts as parameter 0.
    EXPECT_EQ(setup.num_params, 13);

    const std::vector<PF_ParamDef> expected = ExpectedDeclarations();
    ASSERT_EQ(setup.params.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        // A copy, so that clearing namesptr below leaves setup.params as it was. The single checks
        // come before memcmp because they name the member that differs.
        PF_ParamDef declared = setup.params[i].def;
        EXPECT_EQ(declared.uu.id, static_cast<A_long>(i + 1));
        EXPECT_EQ(declared.flags, 0);
        EXPECT_EQ(declared.ui_flags, 0);
        EXPECT_STREQ(declared.name, expected[i].name);
        if (declared.param_type == PF_Param_POPUP) {
            EXPECT_NE(declared.u.pd.namesptr, nullptr);
            declared.u.pd.namesptr = nullptr;  // an address in the module; its text is checked below
        }
        EXPECT_EQ(std::memcmp(&declared, &expected[i], sizeof declared), 0);
    }
    EXPECT_EQ(setup.params[7].choices, "Directional|Falloff");
    EXPECT_EQ(setup.params[11].choices, "Composite|Behind Original|Reflection Only");

    // Each name goes through the host's strcpy, and each definition is appended.
    EXPECT_EQ(CallsNamed(session.events(), "add_param"),
              (std::vector<std::string>{"add_param 1", "add_param 2", "add_param 3", "add_param 4", "add_param 5",
                                        "add_param 6", "add_param 7", "add_param 8", "add_param 9", "add_param 10",
                                        "add_param 11", "add_param 12"}));
    EXPECT_EQ(CallsNamed(session.events(), "strcpy").size(), 12u);
    ExpectEverythingReleased(session.counters());
}

TEST(ParamsSetup, RefusedFifthDefinitionStopsTheSetupAndKeepsNumParams) {
    CheckingHostSession session(Module());
    // 99 is a marker: a setup that stops early must not write num_params, so the number has to
    // survive. The refused fifth call is counted but adds nothing, which leaves four definitions,
    // the last with id 4.
    session.outData().num_params = 99;
    session.faults().addParam = CallFault{5, PF_Err_UNRECOGNIZED_PARAM_TYPE};

    const ParamsSetupResult setup = session.paramsSetup();

    EXPECT_EQ(setup.error, PF_Err_UNRECOGNIZED_PARAM_TYPE);
    EXPECT_EQ(session.counters().addParam, 5);
    EXPECT_EQ(setup.num_params, 99);
    ASSERT_EQ(setup.params.size(), 4u);
    EXPECT_STREQ(setup.params.back().def.name, "Reflection Falloff");
}

TEST(ParamsSetup, DefaultsPlaceTheFloorAtTheMiddleOfTheBottomEdge) {
    CheckingHostSession session(Module());
    const ParamsSetupResult setup = session.paramsSetup();
    const ParameterValues values = DefaultValues(setup.params, 300, 200);
    // 50 percent of 300 is 150 and 100 percent of 200 is 200, both shifted into 16.16.
    EXPECT_EQ(values.defs[1].u.td.x_value, 150 << 16);
    EXPECT_EQ(values.defs[1].u.td.y_value, 200 << 16);
    EXPECT_EQ(values.defs[3].u.fs_d.value, 100.0);
    EXPECT_EQ(values.defs[8].u.pd.value, 1);
    EXPECT_EQ(values.defs[12].u.pd.value, 1);
}

TEST(GetString, GivesTheTableEntryOrTheEmptyString) {
    // The entries follow StringID, not the parameter order: Blur Type is string 11 but parameter
    // 8, and the two popup choice lists have entries of their own at 12 and 14.
    const char* const table[] = {"",
                                 "Floor Position",
                                 "Reflection Angle",
                                 "Reflection Distance",
                                 "Reflection Falloff",
                                 "Skew",
                                 "Tint",
                                 "Opacity",
                                 "Blur Amount",
                                 "Blur Offset",
                                 "Blur Falloff",
                                 "Blur Type",
                                 "Directional|Falloff",
                                 "Blend Style",
                                 "Composite|Behind Original|Reflection Only"};
    for (A_long id = 0; id < 15; ++id) EXPECT_STREQ(GetString(static_cast<StringID>(id), LanguageDefault), table[id]);

    // 15 is the first id past the table. A signed check of the upper bound alone would let -1 read
    // in front of the table.
    EXPECT_STREQ(GetString(static_cast<StringID>(15), LanguageDefault), "");
    EXPECT_STREQ(GetString(static_cast<StringID>(-1), LanguageDefault), "");
    EXPECT_STREQ(GetString(static_cast<StringID>(1000000), LanguageDefault), "");
    EXPECT_STREQ(GetString(StrFloorPosition, static_cast<StringLanguage>(1)), "");
    EXPECT_STREQ(GetString(StrFloorPosition, static_cast<StringLanguage>(-1)), "");
    // The same string every time: the host keeps popup pointers.
    EXPECT_EQ(GetString(StrBlurTypeChoices, LanguageDefault), GetString(StrBlurTypeChoices, LanguageDefault));
}

}  // namespace
}  // namespace brevan::hostemu::test
