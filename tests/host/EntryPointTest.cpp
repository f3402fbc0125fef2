/*
 * Sends single commands to the loaded plug-in module and checks both the answer and the host calls
 * made on the way. A test may plant outData values or faults in its session, then issues a command
 * and reads the result, the event log and the counters. Planted values and faults have to be in
 * place first, since they act during the call. Covered are dispatch, unanswered commands, the
 * about text and global setup, with success and two failures.
 */
#include <cstring>
#include <string>

#include "tests/host/ModuleTestSupport.h"

namespace brevan::hostemu::test {
namespace {

// The first host call each answered command makes shows where the dispatch sent it.
TEST(EntryPoint, DispatchesEachCommandToItsHandler) {
    // One session serves all five commands. After each, the first event must belong to that
    // command, so the log is expected to start afresh rather than grow. The ASSERTs guard front(),
    // which is undefined on an empty list.
    CheckingHostSession session(Module());

    session.about();
    ASSERT_FALSE(session.events().empty());
    EXPECT_EQ(session.events().front().call, "sprintf");

    session.globalSetup();
    ASSERT_FALSE(session.events().empty());
    EXPECT_EQ(session.events().front().call, "acquire_suite");

    session.paramsSetup();
    ASSERT_FALSE(session.events().empty());
    EXPECT_EQ(session.events().front().call, "strcpy");

    PreRenderRequest pre;
    pre.layerWidth = pre.layerHeight = 4;
    pre.request.rect = PF_LRect{0, 0, 4, 4};
    session.preRender(pre);
    ASSERT_FALSE(session.events().empty());
    EXPECT_EQ(session.events().front().call, "checkout_layer");

    const TestLayer layer = MakeLayer(PixelDepth::Depth8, 4, 4);
    SmartRenderRequest render;
    render.input = layer.view;
    render.outputRect = PF_LRect{0, 0, 4, 8};
    session.smartRender(render);
    ASSERT_FALSE(session.events().empty());
    EXPECT_EQ(session.events().front().call, "checkout_layer_pixels");
}

class UnansweredCommand : public testing::TestWithParam<PF_Cmd> {};

// The host's non-smart render (11), global set-down (3), anything above 24 and
// anything negative as a signed number: 0, and nothing touched.
TEST_P(UnansweredCommand, ReturnsZeroAndTouchesNothing) {
    CheckingHostSession session(Module());
    // With non-zero fills, a command that merely clears a member also shows up in the memcmp
    // against the copies taken before it.
    std::memset(&session.outData(), 0x5A, sizeof(PF_OutData));
    std::memset(&session.outputParameter(), 0x3C, sizeof(PF_LayerDef));
    const PF_OutData outBefore = session.outData();
    const PF_LayerDef outputBefore = session.outputParameter();
    unsigned char extra[64];
    std::memset(extra, 0x77, sizeof extra);

    EXPECT_EQ(session.command(GetParam(), extra), PF_Err_NONE);

    EXPECT_TRUE(session.events().empty());
    EXPECT_EQ(std::memcmp(&session.outData(), &outBefore, sizeof outBefore), 0);
    EXPECT_EQ(std::memcmp(&session.outputParameter(), &outputBefore, sizeof outputBefore), 0);
    for (unsigned char byte : extra) EXPECT_EQ(byte, 0x77);
}

// 25 is the first value above 24, and 0x80000000 becomes the lowest 32-bit number once signed. A
// signed compare against the upper bound alone would let the negative ones through.
INSTANTIATE_TEST_SUITE_P(Selectors, UnansweredCommand,
                         testing::Values(PF_Cmd_RENDER, PF_Cmd_GLOBAL_SETDOWN, 2, 22, 25, 1000, -1, -24,
                                         static_cast<PF_Cmd>(0x80000000u)));

TEST(EntryPoint, AboutWritesExactlyItsTextWithCarriageReturns) {
    CheckingHostSession session(Module());
    const AboutResult about = session.about();
    EXPECT_EQ(about.error, PF_Err_NONE);
    EXPECT_EQ(about.text,
              "Brevan 1.0.15\rSimulate reflections with realistic falloff.\r"
              "\r"
              "Floor line, falloff, skew, tint and distance-graded blur\r"
              "at 8, 16 and 32 bits per channel.");
    EXPECT_EQ(about.text.find('\n'), std::string::npos);
    // Strictly less, so that the terminating zero also fits in return_msg.
    EXPECT_LT(about.text.size(), sizeof(PF_OutData::return_msg));
    EXPECT_EQ(session.counters().textTruncated, 0);
    EXPECT_EQ(Calls(session.events()), (std::vector<std::string>{"sprintf 0"}));
}

struct FlagCase {
    PF_OutFlags hostFlags;
    PF_OutFlags2 hostFlags2;
};
void PrintTo(const FlagCase& c, std::ostream* out) { *out << "host bits " << c.hostFlags << ", " << c.hostFlags2; }

class GlobalSetup : public testing::TestWithParam<FlagCase> {};

TEST_P(GlobalSetup, DeclaresVersionAndFlagsKeepingTheHostsBitsAndRegisters) {
    CheckingHostSession session(Module());
    // The host's bits go in before the call because the handler must OR its own into them. With
    // 0x41 set, out_flags must come back as 0x2000441; a plain assignment would lose the 0x41.
    session.outData().out_flags = GetParam().hostFlags;
    session.outData().out_flags2 = GetParam().hostFlags2;

    const GlobalSetupResult setup = session.globalSetup();

    EXPECT_EQ(setup.error, PF_Err_NONE);
    EXPECT_EQ(setup.my_version, 0x8060Fu);
    EXPECT_EQ(setup.out_flags, GetParam().hostFlags | 0x2000400);
    EXPECT_EQ(setup.out_flags2, GetParam().hostFlags2 | 0x1400);
    EXPECT_EQ(setup.registeredName, "Sorvane");
    EXPECT_TRUE(setup.registeredWithNullRefcon);
    EXPECT_EQ(Calls(session.events()),
              (std::vector<std::string>{"acquire_suite 10 AEGP Utility Suite", "register_with_aegp 0 Sorvane",
                                        "release_suite 10 AEGP Utility Suite"}));
    ExpectEverythingReleased(session.counters());
}

// No host bits, bits apart from the module's, exactly the module's, and all bits. The third fails
// if flags are added instead of ORed: 0x1400 + 0x1400 is 0x2800. With -1 the flags must stay -1.
INSTANTIATE_TEST_SUITE_P(HostBits, GlobalSetup,
                         testing::Values(FlagCase{0, 0}, FlagCase{0x1 | 0x40, 0x2 | 0x8000},
                                         FlagCase{0x2000400, 0x1400}, FlagCase{-1, -1}));

// The bundle's property list, for a host that compares it, carries what the module declares.
TEST(GlobalSetupVersion, IsTheOneTheBundleStates) {
    HostSession session(Module());
    EXPECT_EQ(session.globalSetup().my_version, static_cast<A_u_long>(BREVAN_BUNDLE_EFFECT_VERSION));
}

TEST(GlobalSetupFailure, RegistrationErrorIsReturnedAfterVersionAndFlagsAreWritten) {
    CheckingHostSession session(Module());
    // An arbitrary number, to show that the registration's own error code is what comes back.
    session.faults().registerError = 0x4321;
    const GlobalSetupResult setup = session.globalSetup();
    EXPECT_EQ(setup.error, 0x4321);
    EXPECT_EQ(setup.my_version, 0x8060Fu);
    EXPECT_EQ(setup.out_flags, 0x2000400);
    EXPECT_EQ(setup.out_flags2, 0x1400);
    // The suite was acquired before the registration failed, so it still has to be released, once.
    EXPECT_EQ(CallsNamed(session.events(), "release_suite"),
              (std::vector<std::string>{"release_suite 10 AEGP Utility Suite"}));
    ExpectEverythingReleased(session.counters());
}

TEST(GlobalSetupFailure, RefusedUtilitySuiteEndsWithInvalidCallbackAndReleasesNothing) {
    CheckingHostSession session(Module());
    session.faults().refusedSuites = {"AEGP Utility Suite"};
    const GlobalSetupResult setup = session.globalSetup();
    EXPECT_EQ(setup.error, PF_Err_INVALID_CALLBACK);
    EXPECT_EQ(setup.my_version, 0x8060Fu);
    EXPECT_FALSE(setup.registeredName.has_value());
    // The list ends at the refused acquire: with no suite in hand there is nothing to register
    // with and nothing to release.
    EXPECT_EQ(Calls(session.events()), (std::vector<std::string>{"acquire_suite 10 AEGP Utility Suite"}));
    ExpectEverythingReleased(session.counters());
}

}  // namespace
}  // namespace brevan::hostemu::test
