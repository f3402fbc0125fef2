/*
 * Stands between a plug-in and HostSession to count and log its calls, make chosen ones fail and
 * notice writes outside the memory it was given. For a render, makeWorlds puts guard bytes round
 * the input and output pixels, worldsReady keeps a copy of the input, and takeOutput compares both
 * and strips the guards. They must run in that order, since the guard size and the copy pass from
 * one to the next. commandStarts clears the counts of the command before, and commandEnded checks
 * the blocks still held. Calls that can fail on their Nth use raise their counter before the fault
 * is tested.
 */
#include "standalone/hostemu/CheckingHostSession.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "standalone/hostemu/HostGuards.h"

namespace brevan::hostemu {

namespace {

// Host memory blocks are not cleared; a fixed pattern makes reliance on zeroes show.
constexpr unsigned char FreshBlockFill = 0xCD;

// Whether the Nth call of an operation (count already raised) is to fail.
bool Fails(const CallFault& fault, int count) { return fault.call != 0 && fault.call == count; }

// The storage is a guard, the block's bytes and a second guard, so the size passed is that of the
// middle part alone.
bool BlockGuardsIntact(const Block& block) {
    return GuardsIntact(block.bytes.data(), block.guard, static_cast<size_t>(block.size));
}

// The guards around a world's pixels, which fill the rest of the storage.
void FillWorldGuards(platform::FrameBytes& pixels, size_t guard) {
    // With 1040 bytes of storage and guards of 16, the pixels fill 1008. The storage must hold at
    // least both guards, or the unsigned subtraction would wrap round.
    FillGuards(pixels.data(), guard, pixels.size() - 2 * guard);
}
bool WorldGuardsIntact(const platform::FrameBytes& pixels, size_t guard) {
    return GuardsIntact(pixels.data(), guard, pixels.size() - 2 * guard);
}

}  // namespace

CheckingHostSession::CheckingHostSession(const PluginModule& module) : HostSession(module) { installCheckedSamplers(); }

CheckingHostSession::~CheckingHostSession() = default;

void CheckingHostSession::log(std::string call, int64_t value, std::string name) {
    events_.push_back(HostEvent{std::move(call), value, std::move(name)});
}

// ---- Commands and worlds ----

void CheckingHostSession::commandStarts() {
    counters_ = HostCounters{};
    events_.clear();
    paramCheckouts_.clear();
    otherSampleSource_.reset();
    otherSourceSeen_.store(false);
    // Handles the plug-in left behind stay allocated and counted.
    counters_.handlesAlive = handlesHeld();
}

void CheckingHostSession::commandEnded() {
    foldSampleCounts();
    counters_.extensionSuitesHeld = extensionSuitesHeld();
    // Blocks disposed of earlier were checked at that moment, so this looks only at those
    // remaining. A damaged block that stays held is counted again when the next command ends.
    for (const auto& block : blocks_.all())
        if (!BlockGuardsIntact(*block)) ++counters_.guardBytesDamaged;
}

void CheckingHostSession::makeWorlds(const SmartRenderRequest& request, int32_t outputWidth, int32_t outputHeight) {
    // The size is kept with the worlds, so takeOutput strips exactly what was laid here even if
    // the setting changes in between.
    const size_t guard = worldGuard_ = guardBytes_;
    CopyLayer(inputWorld_, inputPixels_, request.input, request.inputRowPadding, guard);
    // The guards can be filled only now that CopyLayer has given the storage its size.
    FillWorldGuards(inputPixels_, guard);
    // Every output world is fresh: a recycled output is not taken again.
    spareOutput_ = {};
    MakeWorld(outputWorld_, outputPixels_, outputWidth, outputHeight, PixelSize(request.input.depth),
              request.outputRowPadding, guard, request.outputFill);
    FillWorldGuards(outputPixels_, guard);
}

void CheckingHostSession::worldsReady() {
    // Copies the whole storage, row padding and guards included. Without guards the copy is saved,
    // and takeOutput then does not look for writes to the input.
    if (worldGuard_ > 0) inputBefore_ = inputPixels_;
}

platform::FrameBytes CheckingHostSession::takeOutput() {
    const size_t guard = worldGuard_;
    if (guard > 0) {
        for (const platform::FrameBytes* pixels : {&inputPixels_, &outputPixels_})
            if (!WorldGuardsIntact(*pixels, guard)) ++counters_.guardBytesDamaged;
        // The comparison includes the guards, so damage to the input's guards counts twice: as
        // damaged guard bytes and as a written input.
        if (inputPixels_ != inputBefore_) ++counters_.inputWorldWritten;
        inputBefore_ = {};
    }
    // Taken before the guards are cut away, as erasing the front moves the pixels to lower
    // addresses. It is where the pixels lay during the render, not where the returned ones begin.
    lastOutputData_ = outputPixels_.data() + guard;
    if (guard > 0) {
        // The end goes first, so the bytes moved down by the second erase are only the pixels.
        outputPixels_.erase(outputPixels_.end() - static_cast<ptrdiff_t>(guard), outputPixels_.end());
        outputPixels_.erase(outputPixels_.begin(), outputPixels_.begin() + static_cast<ptrdiff_t>(guard));
    }
    return std::move(outputPixels_);
}

// ---- Parameters ----

PF_Err CheckingHostSession::checkoutParam(PF_ParamIndex index, A_long what_time, A_long time_step, A_u_long time_scale,
                                          PF_ParamDef* param) {
    ++counters_.checkoutParam;
    log("checkout_param", index);
    // Recorded before the fault is tested, so a checkout made to fail still appears in the list.
    paramCheckouts_.push_back(ParamCheckout{index, what_time, time_step, time_scale});
    if (Fails(faults_.checkoutParam, counters_.checkoutParam)) return faults_.checkoutParam.error;
    // Looked at before the base class is called, since that call may fill the structure.
    if (param != nullptr && !AllZero(param, sizeof *param)) ++counters_.checkoutParamNotZeroed;
    const PF_Err err = HostSession::checkoutParam(index, what_time, time_step, time_scale, param);
    // Only successful checkouts count, and checkinParam takes one off for each successful checkin.
    // A balance above zero at the end means that parameters were not given back.
    if (err == PF_Err_NONE) ++counters_.paramsCheckedOut;
    return err;
}

PF_Err CheckingHostSession::checkinParam(PF_ParamDef* param) {
    ++counters_.checkinParam;
    log("checkin_param", param != nullptr ? param->uu.id : -1);
    const PF_Err err = HostSession::checkinParam(param);
    if (err == PF_Err_NONE) --counters_.paramsCheckedOut;
    return err;
}

PF_Err CheckingHostSession::addParam(PF_ParamIndex index, PF_ParamDefPtr def) {
    ++counters_.addParam;
    log("add_param", def != nullptr ? def->uu.id : -1);
    if (Fails(faults_.addParam, counters_.addParam)) return faults_.addParam.error;
    return HostSession::addParam(index, def);
}

// ---- Memory handles ----

PF_Handle CheckingHostSession::newHandle(A_u_longlong size) {
    ++counters_.newHandle;
    // The size is unsigned and the log's value signed. Capping it keeps a huge request from
    // showing as a negative number.
    log("new_handle", static_cast<int64_t>(std::min<A_u_longlong>(size, std::numeric_limits<int64_t>::max())));
    if (Fails(faults_.newHandle, counters_.newHandle)) return nullptr;
    const size_t guard = guardBytes_;
    std::unique_ptr<Block> block = AllocateBlock(size, guard);
    if (!block) return nullptr;
    // Exactly the requested bytes after the first guard get the pattern. With a size of zero
    // nothing is filled and the two guards touch.
    std::memset(block->bytes.data() + guard, FreshBlockFill, static_cast<size_t>(size));
    FillGuards(block->bytes.data(), guard, static_cast<size_t>(size));
    ++counters_.handlesAlive;
    return blocks_.adopt(std::move(block), size);
}

void* CheckingHostSession::lockHandle(PF_Handle handle) {
    ++counters_.lockHandle;
    const Block* block = blocks_.find(handle);
    log("lock_handle", block != nullptr ? block->id : -1);
    if (Fails(faults_.lockHandle, counters_.lockHandle)) return nullptr;
    void* address = HostSession::lockHandle(handle);
    // A lock refused by the base class gives null and is not counted, so the balance holds only
    // real locks.
    if (address != nullptr) ++counters_.locksHeld;
    return address;
}

void CheckingHostSession::unlockHandle(PF_Handle handle) {
    ++counters_.unlockHandle;
    const Block* block = blocks_.find(handle);
    log("unlock_handle", block != nullptr ? block->id : -1);
    // Read before the base class unlocks, which may change the lock count. Without this test,
    // unlocking a block that is not locked would take the balance below zero.
    const bool locked = block != nullptr && block->locks > 0;
    HostSession::unlockHandle(handle);
    if (locked) --counters_.locksHeld;
}

void CheckingHostSession::disposeHandle(PF_Handle handle) {
    ++counters_.disposeHandle;
    Block* block = blocks_.find(handle);
    log("dispose_handle", block != nullptr ? block->id : -1);
    if (block == nullptr) {
        HostSession::disposeHandle(handle);  // refused
        return;
    }
    // A block disposed of while locked still counts as a lock held: that is the fault.
    --counters_.handlesAlive;
    // The guards have to be read before the block is taken out below, as its storage goes with it.
    if (!BlockGuardsIntact(*block)) ++counters_.guardBytesDamaged;
    // Freed at once, not kept for a later block.
    blocks_.take(block);
}

// ---- ANSI text ----

A_long CheckingHostSession::formatText(A_char* buffer, const A_char* format, va_list args) {
    log("sprintf");
    return HostSession::formatText(buffer, format, args);
}

A_char* CheckingHostSession::copyText(A_char* dest, const A_char* src) {
    log("strcpy", 0, src);
    return HostSession::copyText(dest, src);
}

// ---- Suites ----

SPErr CheckingHostSession::acquireSuite(const char* name, A_long version, const void** suite) {
    // Ours, not the host's: outside the log and the suite counters.
    const bool ours = std::strcmp(name, kBrevanThreadedSamplingSuite) == 0;
    if (!ours) log("acquire_suite", version, name);
    if (faults_.refusedSuites.count(name) != 0) return kSPSuiteNotFoundError;
    const SPErr err = HostSession::acquireSuite(name, version, suite);
    // A refused or failed request is still in the log but does not change the balance, so each
    // suite counted as held is one that the plug-in really received.
    if (!ours && err == kSPNoError) {
        ++counters_.suitesAcquired;
        ++counters_.suitesHeld;
    }
    return err;
}

SPErr CheckingHostSession::releaseSuite(const char* name, A_long version) {
    const bool ours = std::strcmp(name, kBrevanThreadedSamplingSuite) == 0 &&
                      version == kBrevanThreadedSamplingSuiteVersion1;
    if (!ours) log("release_suite", version, name);
    const SPErr err = HostSession::releaseSuite(name, version);
    if (!ours && err == kSPNoError) {
        ++counters_.suitesReleased;
        --counters_.suitesHeld;
    }
    return err;
}

PF_Err CheckingHostSession::registerWithAEGP(AEGP_GlobalRefcon refcon, const A_char* name, AEGP_PluginID* id) {
    log("register_with_aegp", 0, name != nullptr ? name : "");
    if (faults_.registerError != PF_Err_NONE) {
        HostSession::registerWithAEGP(refcon, name, nullptr);  // the name is taken, no id given
        return faults_.registerError;
    }
    return HostSession::registerWithAEGP(refcon, name, id);
}

PF_Err CheckingHostSession::samplesFromAnyThread(A_long* from_any_thread) {
    const PF_Err err = HostSession::samplesFromAnyThread(from_any_thread);
    if (err == PF_Err_NONE) ++counters_.samplesFromAnyThreadGranted;
    return err;
}

// ---- Smart rendering ----

PF_Err CheckingHostSession::checkoutLayer(PF_ParamIndex index, A_long checkout_id, const PF_RenderRequest* req,
                                          A_long what_time, A_long time_step, A_u_long time_scale,
                                          PF_CheckoutResult* checkout_result) {
    ++counters_.checkoutLayer;
    log("checkout_layer", checkout_id);
    const PF_InData& in = inData();
    // The times are compared with those of the current render, and any difference is noted as
    // misuse. This comes before the fault, so it is noticed even when the call is made to fail.
    if (what_time != in.current_time || time_step != in.time_step || time_scale != in.time_scale) misused();
    if (Fails(faults_.checkoutLayer, counters_.checkoutLayer)) {
        // The base class is skipped when the call is made to fail, so the request is recorded here
        // to keep it visible.
        recordLayerCheckout(index, checkout_id, req);
        return faults_.checkoutLayer.error;
    }
    return HostSession::checkoutLayer(index, checkout_id, req, what_time, time_step, time_scale, checkout_result);
}

PF_Err CheckingHostSession::checkoutLayerPixels(A_long checkout_id, PF_EffectWorld** pixels) {
    ++counters_.checkoutLayerPixels;
    log("checkout_layer_pixels", checkout_id);
    if (Fails(faults_.checkoutLayerPixels, counters_.checkoutLayerPixels)) return faults_.checkoutLayerPixels.error;
    const PF_Err err = HostSession::checkoutLayerPixels(checkout_id, pixels);
    // Reports success but gives no world, to show whether the plug-in tests the pointer as well as
    // the error code. The base class has already checked the pixels out by then.
    if (err == PF_Err_NONE && faults_.missingInputWorld) *pixels = nullptr;
    return err;
}

PF_Err CheckingHostSession::checkinLayerPixels(A_long checkout_id) {
    ++counters_.checkinLayerPixels;
    log("checkin_layer_pixels", checkout_id);
    return HostSession::checkinLayerPixels(checkout_id);
}

PF_Err CheckingHostSession::checkoutOutput(PF_EffectWorld** output) {
    ++counters_.checkoutOutput;
    log("checkout_output");
    if (Fails(faults_.checkoutOutput, counters_.checkoutOutput)) return faults_.checkoutOutput.error;
    const PF_Err err = HostSession::checkoutOutput(output);
    // As with the input, the checkout itself has succeeded and only the pointer is withheld.
    if (err == PF_Err_NONE && faults_.missingOutputWorld) *output = nullptr;
    return err;
}

}  // namespace brevan::hostemu
