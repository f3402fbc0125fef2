// The plug-in's only exported function: command dispatch, the About text and the
// global setup.
#include <new>

#include "host/AEGP_SuiteHandler.h"
#include "host/HostInterface.h"
#include "host/Params.h"
#include "host/PreRender.h"
#include "host/SmartRender.h"
#include "renderer/Version.h"

namespace {

// The host's version layout: major, minor, bug-fix, stage and build, the build being
// the release's patch number.
constexpr A_u_long EffectVersion = PF_VERSION(brevan::VersionMajor, brevan::VersionMinor, 0, PF_Stage_RELEASE,
                                              brevan::VersionPatch);
static_assert(brevan::VersionMinor < 16 && brevan::VersionPatch < 512, "the version fits the host's layout");

// Lines are separated by a lone carriage return; nothing follows the last line.
constexpr char AboutFormat[] = BREVAN_NAME " %d.%d.%d\r" BREVAN_DESCRIPTION
                                           "\r"
                                           "\r"
                                           "Floor line, falloff, skew, tint and distance-graded blur\r"
                                           "at 8, 16 and 32 bits per channel.";
static_assert(sizeof AboutFormat <= PF_MAX_EFFECT_MSG_LEN + 1);

constexpr A_char RegistrationName[] = "Sorvane";

// Filled by the registration; kept for the life of the module and read by nothing else.
AEGP_PluginID gpid = 0;

PF_Err About(PF_InData* in_data, PF_OutData* out_data) {
    if (in_data != nullptr && out_data != nullptr && in_data->utils != nullptr &&
        in_data->utils->ansi.sprintf != nullptr)
        in_data->utils->ansi.sprintf(out_data->return_msg, AboutFormat, brevan::VersionMajor, brevan::VersionMinor,
                                     brevan::VersionPatch);
    return PF_Err_NONE;
}

PF_Err GlobalSetup(PF_InData* in_data, PF_OutData* out_data) {
    if (in_data == nullptr || out_data == nullptr) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    out_data->my_version = EffectVersion;
    out_data->out_flags |= PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_PIX_INDEPENDENT;
    out_data->out_flags2 |= PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE;

    AEGP_SuiteHandler suites(in_data->pica_basicP);
    const AEGP_UtilitySuite10* utility = suites.UtilitySuite10();
    if (utility == nullptr || utility->AEGP_RegisterWithAEGP == nullptr) return PF_Err_INVALID_CALLBACK;
    return utility->AEGP_RegisterWithAEGP(nullptr, RegistrationName, &gpid);
}

PF_Err Dispatch(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, void* extra) {
    // Compared unsigned, so a negative selector is simply unknown.
    switch (static_cast<A_u_long>(cmd)) {
        case PF_Cmd_ABOUT: return About(in_data, out_data);
        case PF_Cmd_GLOBAL_SETUP: return GlobalSetup(in_data, out_data);
        case PF_Cmd_PARAMS_SETUP: return ParamsSetup(in_data, out_data);
        case PF_Cmd_SMART_PRE_RENDER: return PreRender(in_data, static_cast<PF_PreRenderExtra*>(extra));
        case PF_Cmd_SMART_RENDER: return SmartRender(in_data, static_cast<PF_SmartRenderExtra*>(extra));
        default: return PF_Err_NONE;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data,
                                                                        PF_OutData* out_data, PF_ParamDef* params[],
                                                                        PF_LayerDef* output, void* extra) {
    (void)params;
    (void)output;
    // Nothing may unwind into the host. The handlers release what they hold on every
    // path, so a failed allocation only ends the command.
    try {
        return Dispatch(cmd, in_data, out_data, extra);
    } catch (const std::bad_alloc&) {
        return PF_Err_OUT_OF_MEMORY;
    } catch (...) {
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
}
