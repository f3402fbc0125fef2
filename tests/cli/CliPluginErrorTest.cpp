// A render whose host refuses the plug-in something: the tool names the plug-in's
// error code and leaves no output file.
#include <gtest/gtest.h>

#include "tests/cli/CliTestSupport.h"
#include "standalone/hostemu/CheckingHostSession.h"
#include "standalone/frames/ParameterOptions.h"
#include "standalone/frames/RenderJob.h"

namespace brevan::cli::test {
namespace {

class PluginErrors : public ::testing::Test {
protected:
    // Sets up a render that would succeed: the module loaded, its parameters declared, a layer to
    // read and an output path. A fatal failure here keeps the test's body from running.
    void SetUp() override {
        std::string error;
        module_ = hostemu::PluginModule::Load(BREVAN_MODULE_PATH, &error);
        ASSERT_TRUE(module_) << error;
        // This session serves to learn the parameters and ends with SetUp. The renders make their
        // own.
        hostemu::HostSession session(*module_);
        // Global setup comes before the parameters are asked for, as in the plug-in's normal life
        // in a host.
        ASSERT_EQ(session.globalSetup().error, PF_Err_NONE);
        declared_ = session.paramsSetup().params;
        std::vector<PF_ParamDef> defs;
        for (const auto& parameter : declared_) defs.push_back(parameter.def);
        parameters_ = MakeParameterOptions(defs, {});

        std::vector<uint8_t> layer(100 * 100 * 4, 200);
        WriteStored(dir_.file("layer.png"), 100, 100, 4, OIIO::TypeDesc::UINT8, layer, true);
        options_.input = dir_.file("layer.png");
        options_.output = dir_.file("out.png");
    }

    // Runs the render with the faults set; returns its exit code and standard error.
    std::pair<int, std::string> Render(const std::function<void(hostemu::HostFaults&)>& faults) {
        // The render gets its session from this factory, which is how the faults reach it. It
        // refers to the caller's faults, which live until Render returns, and stays in options_
        // afterwards, so each call must replace it before rendering.
        options_.makeSession = [&](const hostemu::PluginModule& module) {
            auto session = std::make_unique<hostemu::CheckingHostSession>(module);
            // Set before the session is handed over, so they hold from the first call the render
            // makes on it.
            faults(session->faults());
            return std::unique_ptr<hostemu::HostSession>(std::move(session));
        };
        ::testing::internal::CaptureStderr();
        const int code = RunRender(*module_, declared_, options_);
        return {code, ::testing::internal::GetCapturedStderr()};
    }

    // Takes the name without its dashes, as in "blur-amount". An unknown name throws, which fails
    // the test with that name instead of going on with a wrong parameter.
    const ParameterOption& Option(const std::string& name) const {
        for (const ParameterOption& option : parameters_) {
            if (option.option == name) return option;
        }
        throw std::runtime_error(name);
    }

    TempDir dir_;
    // Members are destroyed in reverse order, so the module outlives the declared parameters and
    // options that came from it. Keep it above them.
    std::unique_ptr<hostemu::PluginModule> module_;
    std::vector<hostemu::DeclaredParameter> declared_;
    std::vector<ParameterOption> parameters_;
    RenderOptions options_;
};

TEST_F(PluginErrors, EachCodeIsNamedWithItsNumber) {
    struct Case {
        const char* label;
        std::function<void(hostemu::HostFaults&)> faults;
        const char* message;
    };
    // The first three cases look for the number in the message, the last for the stage at which
    // the plug-in failed.
    const Case cases[] = {
        {"work buffer refused", [](hostemu::HostFaults& f) { f.newHandle.call = 1; }, "(4)"},
        {"no input world", [](hostemu::HostFaults& f) { f.missingInputWorld = true; }, "(512)"},
        {"parameter checkout refused",
         [](hostemu::HostFaults& f) {
             // The error the host is told to answer with is the one the message must show, as 515.
             f.checkoutParam = {3, PF_Err_INVALID_CALLBACK};
         },
         "(515)"},
        {"layer checkout refused at pre-render",
         [](hostemu::HostFaults& f) {
             f.checkoutLayer = {1, PF_Err_BAD_CALLBACK_PARAM};
         },
         "pre-render with"},
    };
    options_.tracks.push_back(ParseTrack(Option("blur-amount"), "3"));  // so the render takes a work buffer
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto [code, err] = Render(c.faults);
        EXPECT_EQ(code, 1);
        EXPECT_NE(err.find("the plug-in failed"), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Compares the whole listing, so a partly written file under another name fails too. The
        // cases share the directory, and a file left by one would also fail those after it.
        EXPECT_EQ(dir_.names(), std::vector<std::string>{"layer.png"});
    }
}

// The counterpart to the test above: the same layer and blur with no fault set must succeed, which
// ties the failures there to the faults and not to the set-up.
TEST_F(PluginErrors, TheSameRenderWithoutFaultsWritesItsFile) {
    options_.tracks.push_back(ParseTrack(Option("blur-amount"), "3"));
    const auto [code, err] = Render([](hostemu::HostFaults&) {});
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(dir_.names(), (std::vector<std::string>{"layer.png", "out.png"}));
}

}  // namespace
}  // namespace brevan::cli::test
