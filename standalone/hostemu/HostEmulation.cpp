/*
 * Plays the host for a plug-in in this process: it loads the library, prepares parameter values
 * and worlds, sends commands to the entry point and answers the callbacks the plug-in makes
 * meanwhile. Each command method fills inData_ and the per-command pointers in Impl, then goes
 * through send, which resets the counters, makes the session current on its thread, calls the
 * plug-in and gathers the sample counts. Callbacks find their session by the effect reference or,
 * where they get none, by that thread's current session. renderFrame chains the pre-render and the
 * smart render, the first deciding the output rectangle of the second. A checking session copies
 * and fills its worlds and inspects samples, while a plain one reuses storage and reads suitable
 * input in place.
 */
#include "standalone/hostemu/HostEmulation.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#include "renderer/BilinearSampler.h"
#include "host/ThreadedSamplingSuite.h"

namespace brevan::hostemu {

// ---- PluginModule ----

std::unique_ptr<PluginModule> PluginModule::Load(const std::string& path, std::string* error) {
    // RTLD_NOW makes an unresolved symbol fail the load here, with a message, instead of in the
    // middle of a later command. RTLD_LOCAL keeps the library's symbols from resolving references
    // in libraries loaded afterwards.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror describes the latest failure, so it is read before any other dl call can replace
        // it. The caller may pass null when it does not want the text.
        if (error != nullptr) *error = dlerror();
        return nullptr;
    }
    void* symbol = dlsym(library, "EntryPointFunc");
    if (symbol == nullptr) {
        if (error != nullptr) *error = path + ": no EntryPointFunc";
        // No PluginModule exists yet to own the library, so this path has to close it itself.
        dlclose(library);
        return nullptr;
    }
    // From here the module owns the library handle, and its destructor closes it.
    return std::unique_ptr<PluginModule>(
        new PluginModule(library, reinterpret_cast<PF_EntryPointFunc>(symbol), path));
}

// The entry point lies inside the library, so the module has to outlive the last command sent
// through it.
PluginModule::~PluginModule() {
    if (library_ != nullptr) dlclose(library_);
}

// ---- Parameter values ----

namespace {

// Prepares one slot for a setter: it stamps the type and the id, and the setter then writes the
// union member that belongs to that type. An index outside defs, a negative one included, makes
// at() throw std::out_of_range.
PF_ParamDef& Slot(ParameterValues& values, int index, PF_ParamType type) {
    PF_ParamDef& def = values.defs.at(static_cast<size_t>(index));
    def.param_type = type;
    def.uu.id = index;
    return def;
}

}  // namespace

// Coordinates are 16.16 fixed point, so 1.5 is passed as 98304 (1.5 * 65536).
void ParameterValues::setPoint(int index, PF_Fixed x, PF_Fixed y) {
    PF_ParamDef& def = Slot(*this, index, PF_Param_POINT);
    def.u.td.x_value = x;
    def.u.td.y_value = y;
}

void ParameterValues::setAngle(int index, PF_Fixed degrees) { Slot(*this, index, PF_Param_ANGLE).u.ad.value = degrees; }

void ParameterValues::setFloat(int index, double value) {
    Slot(*this, index, PF_Param_FLOAT_SLIDER).u.fs_d.value = value;
}

void ParameterValues::setColor(int index, PF_Pixel color) { Slot(*this, index, PF_Param_COLOR).u.cd.value = color; }

void ParameterValues::setPopup(int index, A_long value) { Slot(*this, index, PF_Param_POPUP).u.pd.value = value; }

// Puts raw values into their slots without converting them: the fixed-point fields are passed on
// as they are. Slots not named here keep what a fresh ParameterValues holds.
ParameterValues ParameterValues::FromRaw(const RawParameterValues& raw) {
    ParameterValues values;
    values.setPoint(ParamFloorPosition, raw.floorXFixed, raw.floorYFixed);
    values.setAngle(ParamReflectionAngle, raw.angleFixed);
    values.setFloat(ParamReflectionDistance, raw.distance);
    values.setFloat(ParamReflectionFalloff, raw.falloff);
    values.setFloat(ParamSkew, raw.skew);
    // PF_Pixel is initialised in the order alpha, red, green, blue, so the fields are picked by
    // name from raw.tint.
    values.setColor(ParamTint, PF_Pixel{raw.tint.alpha, raw.tint.red, raw.tint.green, raw.tint.blue});
    values.setFloat(ParamOpacity, raw.opacity);
    values.setPopup(ParamBlurType, raw.blurType);
    values.setFloat(ParamBlurAmount, raw.blurAmount);
    values.setFloat(ParamBlurOffset, raw.blurOffset);
    values.setFloat(ParamBlurFalloff, raw.blurFalloff);
    values.setPopup(ParamBlendStyle, raw.blendStyle);
    return values;
}

// Builds the values a freshly applied effect would have from the definitions add_param collected.
// Each whole definition is copied, then its default becomes its value.
ParameterValues DefaultValues(const std::vector<DeclaredParameter>& declared, A_long layerWidth,
                              A_long layerHeight) {
    ParameterValues values;
    for (const DeclaredParameter& parameter : declared) {
        // The slot comes from the definition's own id, not from its place in the list. With two
        // definitions of the same id the later one wins.
        const A_long id = parameter.def.uu.id;
        // Slot 0 is the layer itself and has no value here; ids past the table are skipped too, so
        // the index below stays in range.
        if (id < 1 || id >= ParameterSlots) continue;
        PF_ParamDef& def = values.defs[static_cast<size_t>(id)];
        def = parameter.def;
        switch (def.param_type) {
            // The product is formed in 64 bits because it soon outgrows 32. A default of 50
            // percent is 3276800 in 16.16; times a width of 1920 that is 6291456000, and divided
            // by 100 it gives 62914560, which is 960.0.
            case PF_Param_POINT:
                // The default is a percentage of the layer's size.
                def.u.td.x_value = static_cast<PF_Fixed>(static_cast<int64_t>(def.u.td.x_dephault) * layerWidth / 100);
                def.u.td.y_value = static_cast<PF_Fixed>(static_cast<int64_t>(def.u.td.y_dephault) * layerHeight / 100);
                break;
            case PF_Param_ANGLE: def.u.ad.value = def.u.ad.dephault; break;
            case PF_Param_FLOAT_SLIDER: def.u.fs_d.value = def.u.fs_d.dephault; break;
            case PF_Param_COLOR: def.u.cd.value = def.u.cd.dephault; break;
            case PF_Param_POPUP: def.u.pd.value = def.u.pd.dephault; break;
            // Other types have no default to apply, so their definition stays as it was declared.
            default: break;
        }
    }
    return values;
}

// ---- HostImage ----

PixelBuffer HostImage::view() const {
    // A borrowed view: it holds the address of bytes and is good only while the image keeps that
    // storage. recycle, for one, takes the storage away.
    PixelBuffer buffer;
    // PixelBuffer has a single writable data pointer, so constness is dropped here and callers of
    // a const image must only read through the view.
    buffer.data = const_cast<unsigned char*>(bytes.data());
    buffer.width = width;
    buffer.height = height;
    buffer.rowBytes = rowBytes;
    buffer.originX = originX;
    buffer.originY = originY;
    buffer.extentHint = Rect{0, 0, width, height};
    buffer.depth = depth;
    return buffer;
}

// Known codes give name and number, others the number alone. The default branch returns at once,
// so name is never null at the final line.
std::string DescribeError(PF_Err error) {
    const char* name = nullptr;
    switch (error) {
        case PF_Err_NONE: name = "PF_Err_NONE"; break;
        case PF_Err_OUT_OF_MEMORY: name = "PF_Err_OUT_OF_MEMORY"; break;
        case PF_Err_INTERNAL_STRUCT_DAMAGED: name = "PF_Err_INTERNAL_STRUCT_DAMAGED"; break;
        case PF_Err_INVALID_INDEX: name = "PF_Err_INVALID_INDEX"; break;
        case PF_Err_UNRECOGNIZED_PARAM_TYPE: name = "PF_Err_UNRECOGNIZED_PARAM_TYPE"; break;
        case PF_Err_INVALID_CALLBACK: name = "PF_Err_INVALID_CALLBACK"; break;
        case PF_Err_BAD_CALLBACK_PARAM: name = "PF_Err_BAD_CALLBACK_PARAM"; break;
        default: return "host error " + std::to_string(error);
    }
    return std::string(name) + " (" + std::to_string(error) + ")";
}

// ---- The session's callbacks ----

namespace {

// Host memory blocks are not cleared; a fixed pattern makes reliance on zeroes show.
constexpr unsigned char FreshBlockFill = 0xCD;

// Written before and after guarded worlds and blocks: a changed byte is a stray write.
constexpr unsigned char GuardFill = 0xFD;

// storage holds guard bytes, size bytes of content, then guard bytes again.
void FillGuards(unsigned char* storage, size_t guard, size_t size) {
    // Without guards there is nothing to write, and storage may be null for an empty world, which
    // memset must not be given.
    if (guard == 0) return;
    std::memset(storage, GuardFill, guard);
    std::memset(storage + guard + size, GuardFill, guard);
}

// With a guard of 0 both ranges are empty and the answer is true, so callers need not ask first
// whether guards are on.
bool GuardsIntact(const unsigned char* storage, size_t guard, size_t size) {
    const auto intact = [](const unsigned char* from, size_t count) {
        return std::all_of(from, from + count, [](unsigned char b) { return b == GuardFill; });
    };
    return intact(storage, guard) && intact(storage + guard + size, guard);
}

// A relocatable block: the handle is the address of master, which points at bytes
// (after its guard bytes, when it has them).
struct Block {
    // The address of this member is the handle given to the plug-in, so a Block must not move
    // while it is alive. It is therefore kept behind a unique_ptr, and growth of the blocks vector
    // moves the pointers alone.
    void* master = nullptr;
    platform::FrameBytes bytes;
    // The size asked for, which also fixes where the trailing guard begins; in a reused block that
    // can be well before the end of bytes.
    uint64_t size = 0;
    uint64_t capacity = 0;  // of bytes, guards aside: a reused block may be larger than asked
    size_t guard = 0;
    int64_t id = 0;
    int locks = 0;

    bool guardsIntact() const { return GuardsIntact(bytes.data(), guard, static_cast<size_t>(size)); }
};

// Checked on every sample, so compared a block at a time rather than byte by byte.
bool AllZero(const void* data, size_t size) {
    // Works through the data in pieces of up to 256 bytes: a record of 600 bytes is compared as
    // 256, 256 and 88. A size of 0 counts as all zero.
    static const unsigned char zeros[256] = {};
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const size_t part = std::min(size, sizeof zeros);
        if (std::memcmp(bytes, zeros, part) != 0) return false;
        bytes += part;
        size -= part;
    }
    return true;
}

}  // namespace

// The state behind a session and the callbacks handed to the plug-in. The callbacks are static
// functions because the host interface takes plain function pointers, so each one first has to
// find its Impl.
struct HostSession::Impl {
    explicit Impl(HostSession& owner) : self(owner) {}

    HostSession& self;

    PF_UtilCallbacks utils{};
    SPBasicSuite basic{};
    AEGP_UtilitySuite10 utilitySuite{};
    PF_SamplingFloatSuite1 floatSuite{};
    PF_PreRenderCallbacks preRenderCallbacks{};
    PF_SmartRenderCallbacks smartRenderCallbacks{};

    // The command's parameter values.
    const ParameterValues* values = nullptr;
    // Like values, this points into the caller's request and is set only while a pre-render or
    // smart render runs.
    const ParameterSource* source = nullptr;
    std::array<PF_ParamDef, ParameterSlots> paramArray{};
    std::array<PF_ParamDef*, ParameterSlots> paramPointers{};

    // Pre-render.
    std::optional<PF_LRect> layerResultRect, layerMaxResultRect;
    // Where checkout_layer notes what it was given. It points at a local of preRender and is null
    // outside that call.
    PreRenderResult* preRenderResult = nullptr;

    // Smart render worlds and their pixels.
    PF_EffectWorld inputWorld{};
    // checkout_output hands out the address of this record, and inputWorld is likewise handed out
    // by address. SampleSource relies on that address to tell input samples from others.
    PF_EffectWorld outputWorld{};
    platform::FrameBytes inputPixels, outputPixels;  // with worldGuard bytes at each end
    size_t worldGuard = 0;
    const void* lastOutputData = nullptr;

    // Parameter setup.
    std::vector<DeclaredParameter> declared;
    // Empty until the plug-in registers; a registration with a null name is kept as an empty
    // string, so the two cases stay distinct.
    std::optional<std::string> registeredName;
    bool registeredWithNullRefcon = false;

    // Handles not yet disposed of. They outlive the command that made them, since a plug-in may
    // keep a handle from one command to the next.
    std::vector<std::unique_ptr<Block>> blocks;
    // Never reset between commands, so a number in the event log means one allocation throughout
    // the session. Failed allocations use up no number.
    int64_t nextHandleId = 1;
    // Without checking: blocks disposed of, for the next smart render to take again.
    // Those a smart render leaves untaken are freed when it returns.
    struct PooledBlock {
        std::unique_ptr<Block> block;
        // Set on the blocks present when a smart render starts. A block disposed of during the
        // render enters with false and therefore survives the cleanup at its end.
        bool untaken = false;  // in the pool since before the running smart render
    };
    std::vector<PooledBlock> pool;
    // Filled by recycle and taken by the next smart render of a plain session; a checking session
    // drops it.
    platform::FrameBytes spareOutput;  // a recycled output's storage

    // The session whose command is running on this thread, or null. It is thread-local so that
    // sessions on different threads do not see each other, and so that a worker thread can be told
    // from the command's thread.
    static thread_local Impl* current;

    // ---- Samples from any thread ----
    // The sampling callbacks count apart from counters_ while a command runs, since with
    // threaded sampling they come from several threads; in stripes, so that workers do
    // not share one cache line. Folded into the counters when the command returns.
    struct alignas(64) SampleStripe {
        // Relaxed increments are enough for these: they are plain tallies, read together only
        // after the plug-in has returned.
        std::atomic<int> sample8{0}, sample16{0}, sampleFloat{0}, ofInput{0}, ofOther{0}, blockNotZeroed{0},
            badSource{0}, unexpected{0}, offCommandThread{0};
    };
    // Threads beyond the sixteenth share stripes, which costs speed but loses no counts, since
    // each counter is atomic.
    std::array<SampleStripe, 16> sampleStripes;
    std::atomic<bool> samplesFromAnyThread{false};  // granted for the running command
    std::mutex otherSourceMutex;  // otherSampleSource_, taken by the first such sample
    // Lets later samples skip the mutex once the first foreign source of the command has been
    // recorded.
    std::atomic<bool> otherSourceSeen{false};
    BrevanThreadedSamplingSuite1 threadedSamplingSuite{};
    // Kept here and not in the counters, which are cleared at each command, so a suite acquired in
    // one command and released in another still balances. send copies it into the counters.
    int extensionSuitesHeld = 0;

    // Gives each thread a lasting number on its first call and maps it onto a stripe: threads 0
    // and 16 both use stripe 0. The numbering runs across all sessions in the process.
    SampleStripe& stripe() {
        static std::atomic<unsigned> nextThread{0};
        thread_local const unsigned thread = nextThread.fetch_add(1, std::memory_order_relaxed);
        return sampleStripes[thread % sampleStripes.size()];
    }

    // exchange(0) reads and clears in one step, so the next command starts from zero. It runs on
    // the command's thread, where the plain int counters may be changed.
    void foldSampleCounts() {
        HostCounters& c = counters();
        for (SampleStripe& t : sampleStripes) {
            c.sample8 += t.sample8.exchange(0);
            c.sample16 += t.sample16.exchange(0);
            c.sampleFloat += t.sampleFloat.exchange(0);
            c.samplesOfInput += t.ofInput.exchange(0);
            c.samplesOfOther += t.ofOther.exchange(0);
            c.sampleBlockNotZeroed += t.blockNotZeroed.exchange(0);
            c.sampleBadSource += t.badSource.exchange(0);
            c.unexpectedCalls += t.unexpected.exchange(0);
            c.samplesOffCommandThread += t.offCommandThread.exchange(0);
        }
    }

    // The session of a sample: the running session's own reference on its thread, and
    // on any other thread once the plug-in was told it may sample from there.
    static Impl* SamplingSession(PF_ProgPtr effect_ref) {
        Impl* impl = static_cast<Impl*>(effect_ref);
        // The usual case: the sample comes from the thread that runs the command.
        if (impl != nullptr && impl == current) return impl;
        // A worker thread has no current session, so the reference is accepted only after the
        // plug-in was granted sampling from any thread. The acquire load pairs with the release
        // store in SamplesFromAnyThread, so the worker also sees what was written before the
        // grant.
        if (current == nullptr && impl != nullptr && impl->samplesFromAnyThread.load(std::memory_order_acquire)) {
            if (impl->self.checking_) impl->stripe().offCommandThread.fetch_add(1, std::memory_order_relaxed);
            return impl;
        }
        // This thread is running a session, but the reference is not that session's own; the call
        // is charged to the running one. A worker without a grant is refused without being
        // counted.
        if (current != nullptr) current->stripe().unexpected.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }

    static PF_Err SamplesFromAnyThread(PF_ProgPtr effect_ref, A_long* from_any_thread) {
        // The question itself has to come from the command's thread, because FromRef accepts
        // nothing else.
        Impl* s = FromRef(effect_ref);
        if (s == nullptr || from_any_thread == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        *from_any_thread = 1;
        // The grant lasts for the running command only: send withdraws it afterwards, so the
        // plug-in has to ask again in each command that samples from workers.
        s->samplesFromAnyThread.store(true, std::memory_order_release);
        ++s->counters().samplesFromAnyThreadGranted;
        return PF_Err_NONE;
    }

    HostCounters& counters() { return self.counters_; }
    void log(std::string call, int64_t value = 0, std::string name = {}) {
        self.events_.push_back(HostEvent{std::move(call), value, std::move(name)});
    }
    // Whether the Nth call of an operation (count already raised) is to fail.
    static bool Fails(const CallFault& fault, int count) { return fault.call != 0 && fault.call == count; }
    const HostFaults& faults() const { return self.faults_; }

    // The session of a call with an effect reference; only the running session's own
    // reference is accepted.
    static Impl* FromRef(PF_ProgPtr effect_ref) {
        Impl* impl = static_cast<Impl*>(effect_ref);
        // The pointer is compared and not followed, so a foreign or stale reference does no harm
        // here. With no command running on the thread, nothing is counted and the result is null.
        if (impl != current) {
            if (current != nullptr) ++current->counters().unexpectedCalls;
            return nullptr;
        }
        return impl;
    }

    // Looks the handle up by address without reading through it, so a handle that was disposed of
    // or never issued is simply not found. The search is linear over the live blocks.
    Block* FindBlock(PF_Handle handle) {
        for (const auto& block : blocks)
            if (&block->master == reinterpret_cast<void**>(handle)) return block.get();
        return nullptr;
    }

    // The text callbacks get a bare pointer, so the limit is worked out by comparing it with the
    // known text fields of out_data.
    size_t DestinationSize(const A_char* dest) const {
        if (dest == self.outData_.return_msg) return sizeof self.outData_.return_msg;
        if (dest == self.outData_.name) return sizeof self.outData_.name;
        return PF_MAX_EFFECT_NAME_LEN + 1;  // the only other text field: a definition's name
    }

    // ---- Interact callbacks ----

    static PF_Err CheckoutParam(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                                A_u_long time_scale, PF_ParamDef* param) {
        Impl* s = FromRef(effect_ref);
        if (s == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        HostCounters& c = s->counters();
        // Counting, logging and recording come before the fault and the argument checks, so failed
        // calls are seen too and the Nth call means the Nth one made, whatever its arguments.
        ++c.checkoutParam;
        s->log("checkout_param", index);
        s->self.paramCheckouts_.push_back(ParamCheckout{index, what_time, time_step, time_scale});
        if (Fails(s->faults().checkoutParam, c.checkoutParam)) return s->faults().checkoutParam.error;
        if (param == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        // A definition that is not zeroed is only counted; the checkout still goes on.
        if (!AllZero(param, sizeof *param)) ++c.checkoutParamNotZeroed;
        // Index 0, the layer, is not served here. values is null outside a pre-render or smart
        // render, so a checkout during another command ends here as well.
        if (index < 1 || index >= ParameterSlots || s->values == nullptr) return PF_Err_INVALID_INDEX;
        *param = s->values->defs[static_cast<size_t>(index)];
        param->uu.id = index;
        // The source runs after the fixed value is in place, so it can overwrite it for the time
        // asked or leave it alone. It receives the time of this call, which may differ from the
        // command's.
        if (s->source != nullptr && *s->source) (*s->source)(index, what_time, time_step, time_scale, *param);
        ++c.paramsCheckedOut;
        return PF_Err_NONE;
    }

    static PF_Err CheckinParam(PF_ProgPtr effect_ref, PF_ParamDef* param) {
        Impl* s = FromRef(effect_ref);
        if (s == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        HostCounters& c = s->counters();
        ++c.checkinParam;
        s->log("checkin_param", param != nullptr ? param->uu.id : -1);
        // Checkins are matched to checkouts by number alone: the definition passed in is not
        // compared with the ones handed out. One checkin too many is refused, which keeps the
        // balance from going below zero.
        if (param == nullptr || c.paramsCheckedOut == 0) {
            ++c.unexpectedCalls;
            return PF_Err_BAD_CALLBACK_PARAM;
        }
        --c.paramsCheckedOut;
        return PF_Err_NONE;
    }

    static PF_Err AddParam(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def) {
        Impl* s = FromRef(effect_ref);
        if (s == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        HostCounters& c = s->counters();
        ++c.addParam;
        // The log gets the definition's id, not the index argument, and -1 when there is no
        // definition.
        s->log("add_param", def != nullptr ? def->uu.id : -1);
        if (Fails(s->faults().addParam, c.addParam)) return s->faults().addParam.error;
        if (def == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        // The plug-in is expected to append with index -1. Another index is counted as unexpected,
        // yet the definition is still appended.
        if (index != -1) ++c.unexpectedCalls;
        DeclaredParameter declared;
        declared.def = *def;
        // namesptr belongs to the popup member of the union, so the type is tested before it is
        // read.
        if (def->param_type == PF_Param_POPUP && def->u.pd.namesptr != nullptr) declared.choices = def->u.pd.namesptr;
        s->declared.push_back(std::move(declared));
        return PF_Err_NONE;
    }

    // ---- Sampling ----

    // The source world of a sample as a view of depth, or nothing when the block is
    // unusable. The block must be zero but for src.
    static std::optional<PixelBuffer> SampleSource(Impl* s, const PF_SampPB* params, PixelDepth depth) {
        // Runs on any sampling thread, so it touches the atomic stripe and not the session's plain
        // counters.
        SampleStripe& c = s->stripe();
        if (params == nullptr || params->src == nullptr) {
            c.badSource.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        // Compared by the address of the record, not by its pixels: a plug-in that samples through
        // its own copy of the input world counts as using another world.
        if (params->src == &s->inputWorld) {
            c.ofInput.fetch_add(1, std::memory_order_relaxed);
        } else {
            c.ofOther.fetch_add(1, std::memory_order_relaxed);
            // Only the first foreign world of a command is kept. The flag is tested without the
            // lock for speed, and the record is tested again under the lock because several
            // threads may arrive together.
            if (!s->otherSourceSeen.load(std::memory_order_acquire)) {
                std::lock_guard<std::mutex> lock(s->otherSourceMutex);
                if (!s->self.otherSampleSource_) s->self.otherSampleSource_ = *params->src;
                s->otherSourceSeen.store(true, std::memory_order_release);
            }
        }
        // Checks a copy with src taken out, since the plug-in's block is const and src is the one
        // field that may be set. A stray value is counted but does not fail the sample.
        PF_SampPB rest = *params;
        rest.src = nullptr;
        if (!AllZero(&rest, sizeof rest)) c.blockNotZeroed.fetch_add(1, std::memory_order_relaxed);
        std::optional<PixelBuffer> view = WorldView(*params->src, depth);
        if (!view) c.badSource.fetch_add(1, std::memory_order_relaxed);
        return view;
    }

    // A world's pixels as a view of depth, or nothing when its size, rows or data
    // cannot hold them.
    static std::optional<PixelBuffer> WorldView(const PF_EffectWorld& world, PixelDepth depth) {
        // Formed in 64 bits so that a huge width cannot wrap and pass the check. For example, 100
        // pixels of 4 bytes need rowbytes of at least 400.
        const int64_t rowLength = static_cast<int64_t>(world.width) * PixelSize(depth);
        if (world.width < 0 || world.height < 0 || world.rowbytes < rowLength ||
            (world.data == nullptr && world.width > 0 && world.height > 0))
            return std::nullopt;
        // The world's origin is not carried over, so sample coordinates count from the first pixel
        // of the data.
        PixelBuffer view;
        view.data = world.data;
        view.width = world.width;
        view.height = world.height;
        view.rowBytes = world.rowbytes;
        view.depth = depth;
        return view;
    }

    // A sample as a real host serves it, nothing counted or compared. The sampler of a
    // world is made once per thread and kept while the samples read the same pixels.
    template <class Channel, class Pixel>
    static PF_Err ServeSample(PF_Fixed x, PF_Fixed y, const PF_SampPB* params, Pixel* dst) {
        // Nothing is counted on this path, so a bad call shows up only through the returned error.
        if (params == nullptr || params->src == nullptr || dst == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        const PF_EffectWorld& world = *params->src;
        constexpr PixelDepth depth = ChannelTraits<Channel>::depth;
        struct Kept {
            const void* data = nullptr;
            A_long width = -1, height = -1, rowbytes = -1;
            PixelDepth depth = PixelDepth::Depth8;
            std::optional<BilinearSampler> sampler;
        };
        // One per thread, so workers share nothing and need no lock. Each Channel and Pixel pair
        // also has its own, as this is a local of a function template.
        thread_local Kept kept;
        // The test compares the world's contents, not its address, so a record that the plug-in
        // has refilled for other pixels gets a new sampler.
        if (!kept.sampler || kept.data != world.data || kept.width != world.width || kept.height != world.height ||
            kept.rowbytes != world.rowbytes || kept.depth != depth) {
            const std::optional<PixelBuffer> view = WorldView(world, depth);
            if (!view) return PF_Err_BAD_CALLBACK_PARAM;
            kept.sampler.emplace(*view);
            // The key is stored only after the world passed WorldView, so a refused world leaves
            // the previous sampler and its key together.
            kept.data = world.data;
            kept.width = world.width;
            kept.height = world.height;
            kept.rowbytes = world.rowbytes;
            kept.depth = depth;
        }
        const typename ChannelTraits<Channel>::Pixel pixel = kept.sampler->template sampleAs<Channel>(x, y);
        static_assert(sizeof pixel == sizeof *dst);
        // The sampler's pixel type and the host's are unrelated types of one size, so the bytes
        // are copied across instead of casting the pointer.
        std::memcpy(dst, &pixel, sizeof pixel);
        return PF_Err_NONE;
    }

    // Shared by the three depths. The session is looked up first, then a plain session takes the
    // fast path while a checking one counts and inspects the call.
    template <class Pixel>
    static PF_Err Sample(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, Pixel* dst,
                         PixelDepth depth, std::atomic<int> SampleStripe::*counter) {
        Impl* s = SamplingSession(effect_ref);
        if (s == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        if (!s->self.checking_) {
            // Chosen at compile time: the pixel type alone decides the channel type, so the depth
            // argument matters only to a checking session.
            if constexpr (std::is_same_v<Pixel, PF_Pixel>) return ServeSample<uint8_t>(x, y, params, dst);
            else if constexpr (std::is_same_v<Pixel, PF_Pixel16>) return ServeSample<uint16_t>(x, y, params, dst);
            else return ServeSample<float>(x, y, params, dst);
        }
        (s->stripe().*counter).fetch_add(1, std::memory_order_relaxed);
        // The counter was raised before this, so a sample with an unusable block still counts as a
        // sample of its depth.
        const std::optional<PixelBuffer> source = SampleSource(s, params, depth);
        if (!source || dst == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        // Made afresh for each sample, so a checking session carries nothing over from one sample
        // to the next.
        BilinearSampler(*source).sample(x, y, dst);
        return PF_Err_NONE;
    }

    static PF_Err Sample8(PF_ProgPtr r, PF_Fixed x, PF_Fixed y, const PF_SampPB* p, PF_Pixel* dst) {
        return Sample(r, x, y, p, dst, PixelDepth::Depth8, &SampleStripe::sample8);
    }
    static PF_Err Sample16(PF_ProgPtr r, PF_Fixed x, PF_Fixed y, const PF_SampPB* p, PF_Pixel16* dst) {
        return Sample(r, x, y, p, dst, PixelDepth::Depth16, &SampleStripe::sample16);
    }
    static PF_Err SampleFloat(PF_ProgPtr r, PF_Fixed x, PF_Fixed y, const PF_SampPB* p, PF_PixelFloat* dst) {
        return Sample(r, x, y, p, dst, PixelDepth::Depth32, &SampleStripe::sampleFloat);
    }
    static PF_Err UnexpectedFloatSample(PF_ProgPtr r, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_PixelFloat*) {
        // Serves the nearest-neighbour and area entries of the suite. When SamplingSession refuses
        // the reference it does its own counting, so one call is not counted twice.
        if (Impl* s = SamplingSession(r)) s->stripe().unexpected.fetch_add(1, std::memory_order_relaxed);
        return PF_Err_INVALID_CALLBACK;
    }

    // ---- Memory handles (no effect reference: the thread's running session) ----

    static PF_Handle NewHandle(A_u_longlong size) {
        Impl* s = current;
        if (s == nullptr) return nullptr;
        HostCounters& c = s->counters();
        ++c.newHandle;
        // The size is unsigned and the log signed, so anything above the largest int64_t is logged
        // as that largest value.
        s->log("new_handle", static_cast<int64_t>(std::min<A_u_longlong>(size, std::numeric_limits<int64_t>::max())));
        if (Fails(s->faults().newHandle, c.newHandle)) return nullptr;
        const size_t guard = s->self.guardBytes_;
        // Leaves room for both guards, so that adding them to the size below cannot wrap round to
        // a small allocation.
        if (size > static_cast<A_u_longlong>(std::numeric_limits<std::ptrdiff_t>::max()) - 2 * guard) return nullptr;
        // A reused block keeps its old contents, which are no more cleared than those of a new
        // one.
        std::unique_ptr<Block> block = s->TakePooledBlock(size, guard);
        if (!block) {
            block = std::make_unique<Block>();
            // A request for 0 bytes still gets one byte of storage, so locking it gives a real
            // address and null keeps meaning failure.
            block->capacity = size == 0 ? 1 : size;
            try {
                block->bytes.resize(static_cast<size_t>(block->capacity) + 2 * guard);
            } catch (const std::bad_alloc&) {
                return nullptr;
            } catch (const std::length_error&) {
                return nullptr;
            }
            // A real host's blocks are not cleared: the pattern makes reliance on zeroes show.
            if (s->self.checking_) std::memset(block->bytes.data() + guard, FreshBlockFill, static_cast<size_t>(size));
        }
        // Guards are written on each allocation, right after the size asked for. A reused block of
        // 1500 bytes serving a request of 1000 has its trailing guard at byte 1000 of its content.
        FillGuards(block->bytes.data(), guard, static_cast<size_t>(size));
        block->master = block->bytes.data() + guard;
        block->size = size;
        block->guard = guard;
        block->locks = 0;
        block->id = s->nextHandleId++;
        ++c.handlesAlive;
        // Taken before the move, but it stays right afterwards: moving the unique_ptr leaves the
        // Block where it is.
        PF_Handle handle = reinterpret_cast<PF_Handle>(&block->master);
        s->blocks.push_back(std::move(block));
        return handle;
    }

    static void* LockHandle(PF_Handle handle) {
        Impl* s = current;
        if (s == nullptr) return nullptr;
        HostCounters& c = s->counters();
        ++c.lockHandle;
        Block* block = s->FindBlock(handle);
        s->log("lock_handle", block != nullptr ? block->id : -1);
        // A failure on request is tested before the handle is judged, and it leaves the lock count
        // alone, so the plug-in must not unlock after it.
        if (Fails(s->faults().lockHandle, c.lockHandle)) return nullptr;
        if (block == nullptr) {
            ++c.unexpectedCalls;
            return nullptr;
        }
        // Locks nest: each successful lock needs its own unlock, and all of them return the same
        // address.
        ++block->locks;
        ++c.locksHeld;
        return block->master;
    }

    static void UnlockHandle(PF_Handle handle) {
        Impl* s = current;
        if (s == nullptr) return;
        HostCounters& c = s->counters();
        ++c.unlockHandle;
        Block* block = s->FindBlock(handle);
        s->log("unlock_handle", block != nullptr ? block->id : -1);
        // An unknown handle and an unlock without a lock are treated alike: counted, logged and
        // otherwise ignored, so a block's lock count cannot become negative.
        if (block == nullptr || block->locks == 0) {
            ++c.unexpectedCalls;
            return;
        }
        --block->locks;
        --c.locksHeld;
    }

    static void DisposeHandle(PF_Handle handle) {
        Impl* s = current;
        if (s == nullptr) return;
        HostCounters& c = s->counters();
        ++c.disposeHandle;
        Block* block = s->FindBlock(handle);
        s->log("dispose_handle", block != nullptr ? block->id : -1);
        // A second dispose of the same handle normally ends here, because the first one took the
        // block off the live list.
        if (block == nullptr) {
            ++c.unexpectedCalls;
            return;
        }
        // A block disposed of while locked still counts as a lock held: that is the fault.
        --c.handlesAlive;
        // Checked before the block goes away; damage to blocks that are still alive is found by
        // send at the end of the command.
        if (!block->guardsIntact()) ++c.guardBytesDamaged;
        const auto found =
            std::find_if(s->blocks.begin(), s->blocks.end(), [block](const std::unique_ptr<Block>& b) { return b.get() == block; });
        // The block moves to the pool and leaves an empty pointer behind, which the erase then
        // removes. When it is taken again the plug-in gets the same handle address, with a new
        // number in the log.
        if (!s->self.checking_) s->pool.push_back(PooledBlock{std::move(*found), false});
        s->blocks.erase(found);
    }

    // The smallest pooled block that holds size bytes between guards of guard bytes, not
    // more than twice as large; null when there is none.
    std::unique_ptr<Block> TakePooledBlock(A_u_longlong size, size_t guard) {
        // A checking session always allocates anew, so its fill pattern is put on each block and
        // no old contents show through.
        if (self.checking_) return nullptr;
        auto best = pool.end();
        for (auto it = pool.begin(); it != pool.end(); ++it) {
            const Block& b = *it->block;
            // The upper limit keeps small requests from holding large blocks. For 1000 bytes,
            // capacities from 1000 to 2001 are acceptable, while 2002 halves to 1001 and is passed
            // over.
            if (b.guard != guard || b.capacity < size || b.capacity / 2 > size) continue;
            // Among the fitting blocks the tightest wins, which leaves the larger ones for larger
            // requests.
            if (best == pool.end() || b.capacity < best->block->capacity) best = it;
        }
        if (best == pool.end()) return nullptr;
        std::unique_ptr<Block> block = std::move(best->block);
        pool.erase(best);
        return block;
    }

    // Called as a smart render starts and when it returns.
    void MarkPoolUntaken() {
        // Marks what earlier commands left. A block the render takes leaves the pool, and when
        // disposed of again it returns unmarked.
        for (PooledBlock& pooled : pool) pooled.untaken = true;
    }
    void FreeUntakenBlocks() {
        // Keeps the pool from growing when frame sizes change: buffers of the old size that the
        // render did not want are freed after it.
        std::erase_if(pool, [](const PooledBlock& pooled) { return pooled.untaken; });
    }

    // ---- ANSI text ----

    static A_long Sprintf(A_char* buffer, const A_char* format, ...) {
        Impl* s = current;
        if (s == nullptr || buffer == nullptr || format == nullptr) return 0;
        s->log("sprintf");
        const size_t size = s->DestinationSize(buffer);
        va_list args;
        va_start(args, format);
        const int written = std::vsnprintf(buffer, size, format, args);
        va_end(args);
        if (written < 0) return 0;
        // vsnprintf returns the length the full text would have. With a destination of 32 bytes
        // and a text of 40 characters, 31 are written, the call counts as truncated and 31 is
        // returned.
        if (static_cast<size_t>(written) >= size) ++s->counters().textTruncated;
        return static_cast<A_long>(std::min<size_t>(static_cast<size_t>(written), size - 1));
    }

    static A_char* Strcpy(A_char* dest, const A_char* src) {
        Impl* s = current;
        if (s == nullptr || dest == nullptr || src == nullptr) return dest;
        s->log("strcpy", 0, src);
        const size_t size = s->DestinationSize(dest);
        const size_t length = std::strlen(src);
        // One byte is held back for the terminating zero that is written after the copy.
        const size_t copied = std::min(length, size - 1);
        std::memcpy(dest, src, copied);
        dest[copied] = '\0';
        if (copied < length) ++s->counters().textTruncated;
        return dest;
    }

    // ---- Suites ----

    static SPErr AcquireSuite(const char* name, A_long version, const void** suite) {
        Impl* s = current;
        // Cleared before anything can fail, so after an error the plug-in finds null and not an
        // old pointer.
        if (suite != nullptr) *suite = nullptr;
        if (s == nullptr || name == nullptr || suite == nullptr) return kSPSuiteNotFoundError;
        // Handled first because it is an extension a real host would not have: its use must not
        // change the log or the suite counters that a test compares.
        if (std::strcmp(name, kBrevanThreadedSamplingSuite) == 0) {
            // Ours, not the host's: outside the log and the suite counters.
            if (s->faults().refusedSuites.count(name) != 0 || version != kBrevanThreadedSamplingSuiteVersion1)
                return kSPSuiteNotFoundError;
            *suite = &s->threadedSamplingSuite;
            ++s->extensionSuitesHeld;
            return kSPNoError;
        }
        // Logged before refusal and version are examined, so the log also shows attempts that
        // failed.
        s->log("acquire_suite", version, name);
        if (s->faults().refusedSuites.count(name) != 0) return kSPSuiteNotFoundError;
        const void* found = nullptr;
        // Name and version both have to match; another version of a known suite is answered as not
        // found.
        if (std::strcmp(name, kAEGPUtilitySuite) == 0 && version == kAEGPUtilitySuiteVersion10)
            found = &s->utilitySuite;
        else if (std::strcmp(name, kPFSamplingFloatSuite) == 0 && version == kPFSamplingFloatSuiteVersion1)
            found = &s->floatSuite;
        if (found == nullptr) return kSPSuiteNotFoundError;
        *suite = found;
        ++s->counters().suitesAcquired;
        ++s->counters().suitesHeld;
        // Kept by name and version so that ReleaseSuite can tell whether a release matches an
        // acquisition.
        s->heldSuites.insert({name, version});
        return kSPNoError;
    }

    static SPErr ReleaseSuite(const char* name, A_long version) {
        Impl* s = current;
        if (s == nullptr || name == nullptr) return kSPSuiteNotFoundError;
        if (std::strcmp(name, kBrevanThreadedSamplingSuite) == 0 && version == kBrevanThreadedSamplingSuiteVersion1) {
            // A release with nothing held is counted as unexpected and refused, so the balance
            // cannot fall below zero.
            if (s->extensionSuitesHeld == 0) {
                ++s->counters().unexpectedCalls;
                return kSPSuiteNotFoundError;
            }
            --s->extensionSuitesHeld;
            return kSPNoError;
        }
        s->log("release_suite", version, name);
        const auto held = s->heldSuites.find({name, version});
        if (held == s->heldSuites.end()) {
            ++s->counters().unexpectedCalls;
            return kSPSuiteNotFoundError;
        }
        // Erases by iterator, which removes one entry. Erasing by value would drop all
        // acquisitions of the same suite at once.
        s->heldSuites.erase(held);
        ++s->counters().suitesReleased;
        --s->counters().suitesHeld;
        return kSPNoError;
    }
    // A multiset, because a plug-in may acquire the same suite several times and owes one release
    // for each.
    std::multiset<std::pair<std::string, A_long>> heldSuites;

    static PF_Err RegisterWithAEGP(AEGP_GlobalRefcon refcon, const A_char* plugin_name, AEGP_PluginID* plugin_id) {
        Impl* s = current;
        if (s == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        s->log("register_with_aegp", 0, plugin_name != nullptr ? plugin_name : "");
        // Recorded before the configured error is returned, so a test can see the name even when
        // registration is made to fail.
        s->registeredName = plugin_name != nullptr ? std::string(plugin_name) : std::string();
        s->registeredWithNullRefcon = refcon == nullptr;
        if (s->faults().registerError != PF_Err_NONE) return s->faults().registerError;
        // The id is written only on success; a plug-in told to fail finds its variable untouched.
        if (plugin_id != nullptr) *plugin_id = s->self.pluginId_;
        return PF_Err_NONE;
    }

    // ---- Smart rendering callbacks ----

    static PF_Err CheckoutLayer(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_idL,
                                const PF_RenderRequest* req, A_long what_time, A_long time_step, A_u_long time_scale,
                                PF_CheckoutResult* checkout_result) {
        Impl* s = FromRef(effect_ref);
        if (s == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        HostCounters& c = s->counters();
        ++c.checkoutLayer;
        s->log("checkout_layer", checkout_idL);
        // What the plug-in asked for is noted before any check or fault, so PreRenderResult shows
        // it even if the call then fails. A second call overwrites the first.
        if (s->preRenderResult != nullptr && req != nullptr) {
            s->preRenderResult->layerRequest = *req;
            s->preRenderResult->layerIndex = index;
            s->preRenderResult->layerCheckoutId = checkout_idL;
        }
        // The layer is expected at the command's own time. A difference is counted but does not
        // fail the call.
        if (what_time != s->self.inData_.current_time || time_step != s->self.inData_.time_step ||
            time_scale != s->self.inData_.time_scale)
            ++c.unexpectedCalls;
        if (Fails(s->faults().checkoutLayer, c.checkoutLayer)) return s->faults().checkoutLayer.error;
        // Index 0, the effect's own layer, is the one layer that can be checked out.
        if (req == nullptr || checkout_result == nullptr || index != 0) return PF_Err_BAD_CALLBACK_PARAM;

        const PF_LRect layer{0, 0, s->self.inData_.width, s->self.inData_.height};
        PF_LRect result{0, 0, 0, 0};
        const PF_LRect& r = req->rect;
        // Cuts the request to the layer. For a layer of 100 by 80, a request of (-10, -10, 50,
        // 200) becomes (0, 0, 50, 80).
        const PF_LRect cut{std::max(r.left, layer.left), std::max(r.top, layer.top), std::min(r.right, layer.right),
                           std::min(r.bottom, layer.bottom)};
        // When the request misses the layer, the cut has left at or beyond right, or top at or
        // beyond bottom, and the result stays (0, 0, 0, 0). A request from 120 to 150 on a layer
        // 100 wide gives left 120 and right 100.
        if (cut.left < cut.right && cut.top < cut.bottom) result = cut;
        std::memset(checkout_result, 0, sizeof *checkout_result);
        // A test can replace either rectangle through PreRenderRequest; unset ones use the values
        // worked out here.
        checkout_result->result_rect = s->layerResultRect.value_or(result);
        checkout_result->max_result_rect = s->layerMaxResultRect.value_or(layer);
        checkout_result->par = PF_RationalScale{1, 1};
        checkout_result->ref_width = layer.right;
        checkout_result->ref_height = layer.bottom;
        return PF_Err_NONE;
    }

    static PF_Err CheckoutLayerPixels(PF_ProgPtr effect_ref, A_long checkout_idL, PF_EffectWorld** pixels) {
        Impl* s = FromRef(effect_ref);
        if (s == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        HostCounters& c = s->counters();
        ++c.checkoutLayerPixels;
        s->log("checkout_layer_pixels", checkout_idL);
        if (Fails(s->faults().checkoutLayerPixels, c.checkoutLayerPixels)) return s->faults().checkoutLayerPixels.error;
        // The pixels are available under checkout id 0 only, so the pre-render has to check the
        // layer out with that id.
        if (pixels == nullptr || checkout_idL != 0) return PF_Err_BAD_CALLBACK_PARAM;
        *pixels = s->faults().missingInputWorld ? nullptr : &s->inputWorld;
        return PF_Err_NONE;
    }

    static PF_Err CheckinLayerPixels(PF_ProgPtr effect_ref, A_long checkout_idL) {
        Impl* s = FromRef(effect_ref);
        if (s == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        // Checkins are counted and logged but not matched with a checkout here; a caller compares
        // the two counters.
        ++s->counters().checkinLayerPixels;
        s->log("checkin_layer_pixels", checkout_idL);
        return PF_Err_NONE;
    }

    static PF_Err CheckoutOutput(PF_ProgPtr effect_ref, PF_EffectWorld** output) {
        Impl* s = FromRef(effect_ref);
        if (s == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        HostCounters& c = s->counters();
        ++c.checkoutOutput;
        s->log("checkout_output");
        // A forced failure leaves the plug-in's pointer as it was, unlike missingOutputWorld,
        // which reports success and stores null.
        if (Fails(s->faults().checkoutOutput, c.checkoutOutput)) return s->faults().checkoutOutput.error;
        if (output == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        *output = s->faults().missingOutputWorld ? nullptr : &s->outputWorld;
        return PF_Err_NONE;
    }
};

// Starts as null on each thread, so callbacks made outside a command find no session.
thread_local HostSession::Impl* HostSession::Impl::current = nullptr;

// ---- HostSession ----

HostSession::HostSession(const PluginModule& module) : module_(module), impl_(std::make_unique<Impl>(*this)) {
    Impl& i = *impl_;
    i.utils.subpixel_sample = &Impl::Sample8;
    i.utils.subpixel_sample16 = &Impl::Sample16;
    i.utils.host_new_handle = &Impl::NewHandle;
    i.utils.host_lock_handle = &Impl::LockHandle;
    i.utils.host_unlock_handle = &Impl::UnlockHandle;
    i.utils.host_dispose_handle = &Impl::DisposeHandle;
    i.utils.ansi.sprintf = &Impl::Sprintf;
    i.utils.ansi.strcpy = &Impl::Strcpy;
    i.basic.AcquireSuite = &Impl::AcquireSuite;
    i.basic.ReleaseSuite = &Impl::ReleaseSuite;
    i.utilitySuite.AEGP_RegisterWithAEGP = &Impl::RegisterWithAEGP;
    // Filled in rather than left null, so that a plug-in calling an unsupported sampler gets an
    // error and is counted instead of crashing.
    i.floatSuite.nn_sample_float = &Impl::UnexpectedFloatSample;
    i.floatSuite.subpixel_sample_float = &Impl::SampleFloat;
    i.floatSuite.area_sample_float = &Impl::UnexpectedFloatSample;
    i.threadedSamplingSuite.SamplesFromAnyThread = &Impl::SamplesFromAnyThread;
    i.preRenderCallbacks.checkout_layer = &Impl::CheckoutLayer;
    i.smartRenderCallbacks.checkout_layer_pixels = &Impl::CheckoutLayerPixels;
    i.smartRenderCallbacks.checkin_layer_pixels = &Impl::CheckinLayerPixels;
    i.smartRenderCallbacks.checkout_output = &Impl::CheckoutOutput;
    // The definitions behind these pointers start zeroed and are not filled with values by the
    // session; a plug-in gets its values through checkout_param.
    for (int index = 0; index < ParameterSlots; ++index) i.paramPointers[index] = &i.paramArray[index];

    inData_.inter.checkout_param = &Impl::CheckoutParam;
    inData_.inter.checkin_param = &Impl::CheckinParam;
    inData_.inter.add_param = &Impl::AddParam;
    inData_.utils = &i.utils;
    // Must be the Impl itself, because FromRef and SamplingSession cast the reference straight
    // back to an Impl pointer.
    inData_.effect_ref = impl_.get();
    inData_.version = 0x000D0001;
    inData_.num_params = ParameterSlots;
    inData_.time_step = 1;
    inData_.time_scale = 1;
    inData_.downsample_x = inData_.downsample_y = inData_.pixel_aspect_ratio = PF_RationalScale{1, 1};
    inData_.pica_basicP = &i.basic;
}

HostSession::~HostSession() = default;

// Frees what waits in the pool. Handles the plug-in still holds are in blocks and are not touched.
void HostSession::releaseDisposedBlocks() { impl_->pool.clear(); }

// Takes back a finished output so that the next smart render can build its world in the same
// storage. A checking session frees it instead, and in both cases the caller's image ends up
// empty.
void HostSession::recycle(HostImage&& image) {
    if (!checking_) impl_->spareOutput = std::move(image.bytes);
    image = HostImage{};
}

// Clears what is reported per command. Blocks, held suites and the handle numbering are left alone
// because they may span commands.
void HostSession::beginCommand() {
    counters_ = HostCounters{};
    events_.clear();
    paramCheckouts_.clear();
    otherSampleSource_.reset();
    // Handles the plug-in left behind stay allocated and counted.
    counters_.handlesAlive = static_cast<int>(impl_->blocks.size());
}

// The one way into the plug-in. What callbacks need, such as values and worlds, must be in place
// before it is called, and checks that add to this command's counters must come after it, since it
// starts by clearing them.
PF_Err HostSession::send(PF_Cmd cmd, void* extra) {
    beginCommand();
    // Callbacks without an effect reference find their session through the thread.
    Impl* const previous = Impl::current;
    // The earlier session is put back afterwards, so a parameter source may run another session on
    // this thread in the middle of a command.
    Impl::current = impl_.get();
    // Goes with the reset of otherSampleSource_ in beginCommand: both must be clear for the first
    // foreign world of this command to be recorded.
    impl_->otherSourceSeen.store(false);
    const PF_Err err =
        module_.entry()(cmd, &inData_, &outData_, impl_->paramPointers.data(), &outputParameter_, extra);
    Impl::current = previous;
    // Samples from other threads are over when the command returns.
    impl_->samplesFromAnyThread.store(false);
    // Has to wait until the plug-in has returned, when its workers no longer add to the stripes.
    impl_->foldSampleCounts();
    counters_.extensionSuitesHeld = impl_->extensionSuitesHeld;
    // Covers handles still alive; disposed ones were checked in DisposeHandle. A damaged block
    // that stays alive is counted again in each later command, as the counters start afresh.
    for (const auto& block : impl_->blocks)
        if (!block->guardsIntact()) ++counters_.guardBytesDamaged;
    return err;
}

// The address at which the output pixels began during the last smart render. It stays the same
// through other commands. With guards on, the pixels are shifted afterwards, so it serves for
// comparing addresses and not for reading.
const void* HostSession::outputWorldData() const { return impl_->lastOutputData; }

PF_Err HostSession::command(PF_Cmd cmd, void* extra) { return send(cmd, extra); }

AboutResult HostSession::about() {
    // Cleared so that a plug-in that writes nothing yields an empty text and not the message of an
    // earlier command.
    std::memset(outData_.return_msg, 0, sizeof outData_.return_msg);
    AboutResult result;
    result.error = send(PF_Cmd_ABOUT, nullptr);
    // The length is bounded by the field, so a message without a terminating zero is cut at its
    // end.
    result.text.assign(outData_.return_msg, strnlen(outData_.return_msg, sizeof outData_.return_msg));
    return result;
}

GlobalSetupResult HostSession::globalSetup() {
    // Forgets an earlier registration; otherwise a plug-in that does not register this time would
    // appear to have done so.
    impl_->registeredName.reset();
    impl_->registeredWithNullRefcon = false;
    GlobalSetupResult result;
    result.error = send(PF_Cmd_GLOBAL_SETUP, nullptr);
    result.my_version = outData_.my_version;
    result.out_flags = outData_.out_flags;
    result.out_flags2 = outData_.out_flags2;
    result.registeredName = impl_->registeredName;
    result.registeredWithNullRefcon = impl_->registeredWithNullRefcon;
    return result;
}

ParamsSetupResult HostSession::paramsSetup() {
    // add_param appends to this list, so without the reset a second setup would report the
    // parameters twice.
    impl_->declared.clear();
    ParamsSetupResult result;
    result.error = send(PF_Cmd_PARAMS_SETUP, nullptr);
    result.num_params = outData_.num_params;
    result.params = impl_->declared;
    return result;
}

// Lends the request to the callbacks through pointers, sends the command and takes the pointers
// back. The layer size stays in inData_, and a smart render that follows still reports it, as
// smartRender sets only the time.
PreRenderResult HostSession::preRender(const PreRenderRequest& request) {
    Impl& i = *impl_;
    inData_.width = request.layerWidth;
    inData_.height = request.layerHeight;
    inData_.extent_hint = PF_LRect{0, 0, request.layerWidth, request.layerHeight};
    inData_.current_time = request.time.current_time;
    inData_.time_step = request.time.time_step;
    inData_.time_scale = request.time.time_scale;
    i.values = &request.values;
    i.source = &request.source;
    i.layerResultRect = request.layerResultRect;
    i.layerMaxResultRect = request.layerMaxResultRect;

    PreRenderResult result;
    PF_PreRenderInput input{};
    input.output_request = request.request;
    input.bitdepth = 8;
    result.output = request.initialOutput;
    // The plug-in writes straight into result.output, which starts as the caller's initialOutput,
    // so fields it leaves alone show those initial values.
    PF_PreRenderExtra extra{&input, &result.output, &i.preRenderCallbacks};
    i.preRenderResult = &result;
    result.error = send(PF_Cmd_SMART_PRE_RENDER, &extra);
    // These three point at the request and at a local result, so they must not outlive the call.
    i.preRenderResult = nullptr;
    i.values = nullptr;
    i.source = nullptr;
    return result;
}

namespace {

// A world of rows width * pixelSize + padding long.
void DescribeWorld(PF_EffectWorld& world, int32_t width, int32_t height, int64_t rowBytes) {
    // Clears the record first, which leaves data null until the caller attaches pixels.
    std::memset(&world, 0, sizeof world);
    world.rowbytes = static_cast<A_long>(rowBytes);
    world.width = width;
    world.height = height;
    world.extent_hint = PF_LRect{0, 0, width, height};
    world.pix_aspect_ratio = PF_RationalScale{1, 1};
}

// A world over pixels, between guard bytes. With a fill, every byte of the world is
// set to it; without, pixels keeps what it held (bytes it grows by are not cleared).
void MakeWorld(PF_EffectWorld& world, platform::FrameBytes& pixels, int32_t width, int32_t height,
               int32_t pixelSize, int32_t padding, size_t guard, std::optional<unsigned char> fill) {
    // Negative sizes and padding count as 0. As an example, 10 by 5 pixels of 4 bytes with 8 bytes
    // of padding give rows of 48 bytes and a size of 240; guards of 16 make the storage 272 bytes,
    // with the world starting at byte 16.
    width = std::max(width, 0);
    height = std::max(height, 0);
    const int64_t rowBytes = static_cast<int64_t>(width) * pixelSize + std::max(padding, 0);
    const size_t size = static_cast<size_t>(rowBytes * height);
    if (fill) {
        pixels.assign(size + 2 * guard, *fill);
    } else {
        pixels.resize(size + 2 * guard);
    }
    // Must follow the fill, which also covers the guard areas.
    FillGuards(pixels.data(), guard, size);
    DescribeWorld(world, width, height, rowBytes);
    // An empty world has no pixels to point at, so its data is null even when guards give it
    // storage.
    world.data = size == 0 ? nullptr : pixels.data() + guard;
}

A_short BitsPerChannel(PixelDepth depth) {
    return depth == PixelDepth::Depth8 ? 8 : depth == PixelDepth::Depth16 ? 16 : 32;
}

}  // namespace

// Sets up both worlds, lends them to the callbacks for one command, inspects the guards and moves
// the output pixels into the result.
SmartRenderResult HostSession::smartRender(const SmartRenderRequest& request) {
    Impl& i = *impl_;
    const PixelBuffer& in = request.input;
    const int32_t pixelSize = PixelSize(in.depth);

    const size_t guard = i.worldGuard = guardBytes_;
    const int64_t inputRowBytes = static_cast<int64_t>(std::max(in.width, 0)) * pixelSize +
                                  std::max(request.inputRowPadding, 0);
    // A real host's input world is the layer's own pixels: read in place when they are
    // laid out as the world is to be.
    const bool inputInPlace = !checking_ && guard == 0 && in.data != nullptr && in.width > 0 && in.height > 0 &&
                              in.rowBytes == inputRowBytes;
    // In place, the plug-in sees the caller's own pixels without a copy, so the caller must keep
    // them alive until the command returns.
    if (inputInPlace) {
        DescribeWorld(i.inputWorld, in.width, in.height, inputRowBytes);
        i.inputWorld.data = in.data;
    } else {
        MakeWorld(i.inputWorld, i.inputPixels, in.width, in.height, pixelSize, request.inputRowPadding, guard,
                  static_cast<unsigned char>(0));
        // Copies the pixels of each row and no more, since the source may have a different row
        // length; the padding keeps the zero it was filled with.
        const size_t rowLength = static_cast<size_t>(i.inputWorld.width) * static_cast<size_t>(pixelSize);
        for (int32_t row = 0; row < i.inputWorld.height && rowLength > 0; ++row)
            std::memcpy(
                i.inputPixels.data() + guard + static_cast<size_t>(row) * static_cast<size_t>(i.inputWorld.rowbytes),
                RowAddress(in, row), rowLength);
    }
    // Set after the world is built, because DescribeWorld clears the origin and makes the extent
    // hint the whole world.
    i.inputWorld.origin_x = in.originX;
    i.inputWorld.origin_y = in.originY;
    i.inputWorld.extent_hint = PF_LRect{in.extentHint.left, in.extentHint.top, in.extentHint.right, in.extentHint.bottom};

    const PF_LRect& out = request.outputRect;
    // Subtracted in 64 bits: a rectangle from -1 to 2147483647 is 2147483648 wide, which 32 bits
    // cannot hold and which is capped further down. A reversed rectangle gives 0.
    const int64_t outWidth = std::max<int64_t>(static_cast<int64_t>(out.right) - out.left, 0);
    const int64_t outHeight = std::max<int64_t>(static_cast<int64_t>(out.bottom) - out.top, 0);
    // Not checking, the output world takes a recycled output's storage as it is.
    if (!checking_) i.outputPixels = std::move(i.spareOutput);
    // Leaves the spare definitely empty after the move, and in a checking session frees any
    // storage it still held.
    i.spareOutput = {};
    MakeWorld(i.outputWorld, i.outputPixels, static_cast<int32_t>(std::min<int64_t>(outWidth, INT32_MAX)),
              static_cast<int32_t>(std::min<int64_t>(outHeight, INT32_MAX)), pixelSize, request.outputRowPadding,
              guard, checking_ ? std::optional<unsigned char>(request.outputFill) : std::nullopt);
    i.outputWorld.origin_x = out.left;
    i.outputWorld.origin_y = out.top;

    // The description is taken from the worlds before alterWorlds may damage them, so the result
    // still matches the storage that was really allocated.
    SmartRenderResult result;
    result.output.depth = in.depth;
    result.output.width = i.outputWorld.width;
    result.output.height = i.outputWorld.height;
    result.output.rowBytes = i.outputWorld.rowbytes;
    result.output.originX = out.left;
    result.output.originY = out.top;

    if (request.alterWorlds) request.alterWorlds(i.inputWorld, i.outputWorld);

    inData_.current_time = request.time.current_time;
    inData_.time_step = request.time.time_step;
    inData_.time_scale = request.time.time_scale;
    i.values = &request.values;
    i.source = &request.source;

    PF_SmartRenderInput input{};
    input.output_request.rect = out;
    input.bitdepth = request.bitdepth != 0 ? request.bitdepth : BitsPerChannel(in.depth);
    PF_SmartRenderExtra extra{&input, &i.smartRenderCallbacks};
    platform::FrameBytes inputBefore;
    // Copied after alterWorlds, so only changes made during the command count as writes to the
    // input. With guards on the input is never read in place, so inputPixels holds the whole
    // world.
    if (guard > 0) inputBefore = i.inputPixels;
    // Marking and freeing enclose the command, so the pool ends up with the blocks this render
    // disposed of, ready for a next frame of similar size.
    i.MarkPoolUntaken();
    result.error = send(PF_Cmd_SMART_RENDER, &extra);
    i.FreeUntakenBlocks();
    i.values = nullptr;
    i.source = nullptr;
    // These checks come after send, whose start clears the counters, so what they add belongs to
    // this command.
    if (guard > 0) {
        for (const platform::FrameBytes* pixels : {&i.inputPixels, &i.outputPixels})
            if (!GuardsIntact(pixels->data(), guard, pixels->size() - 2 * guard)) ++counters_.guardBytesDamaged;
        if (i.inputPixels != inputBefore) ++counters_.inputWorldWritten;
    }

    // The pixels move to the result; the session keeps no frame between commands.
    i.lastOutputData = i.outputPixels.data() + guard;
    if (guard > 0) {
        // Cuts the trailing guard before the leading one, so the trailing bytes are not shifted
        // along. The remaining bytes start at the first pixel, as rowBytes and HostImage::view
        // expect.
        i.outputPixels.erase(i.outputPixels.end() - static_cast<ptrdiff_t>(guard), i.outputPixels.end());
        i.outputPixels.erase(i.outputPixels.begin(), i.outputPixels.begin() + static_cast<ptrdiff_t>(guard));
    }
    result.output.bytes = std::move(i.outputPixels);
    i.outputPixels = {};
    i.inputPixels = {};
    // The records may still point at pixels that were moved away or belong to the caller, so they
    // are cleared before the request ends.
    std::memset(&i.inputWorld, 0, sizeof i.inputWorld);
    std::memset(&i.outputWorld, 0, sizeof i.outputWorld);
    return result;
}

// Asks the pre-render for the whole layer and renders the rectangle it answers with, which may be
// smaller or larger than the layer.
FrameResult HostSession::renderFrame(const FrameRequest& request) {
    FrameResult frame;
    PreRenderRequest pre;
    pre.layerWidth = request.input.width;
    pre.layerHeight = request.input.height;
    pre.request.rect = PF_LRect{0, 0, request.input.width, request.input.height};
    pre.time = request.time;
    pre.values = request.values;
    pre.source = request.source;
    const PreRenderResult preResult = preRender(pre);
    frame.error = preResult.error;
    // The render is not attempted after a failed pre-render; the frame returned then has an empty
    // output and a zero rectangle.
    if (frame.error != PF_Err_NONE) return frame;
    frame.resultRect = preResult.output.result_rect;

    SmartRenderRequest render;
    render.input = request.input;
    const Rect& hint = render.input.extentHint;
    // A caller that leaves the hint at zero means the whole layer; passed on as it is, it would
    // describe an empty area. Other hints are kept unchanged.
    if (hint.left == 0 && hint.top == 0 && hint.right == 0 && hint.bottom == 0)
        render.input.extentHint = Rect{0, 0, request.input.width, request.input.height};
    render.outputRect = frame.resultRect;
    render.bitdepth = request.bitdepth;
    render.time = request.time;
    render.values = request.values;
    render.source = request.source;
    SmartRenderResult result = smartRender(render);
    // From here the error is the render's. The output is moved in even if the render failed, so
    // the caller may find pixels beside an error.
    frame.error = result.error;
    frame.output = std::move(result.output);
    return frame;
}

}  // namespace brevan::hostemu
