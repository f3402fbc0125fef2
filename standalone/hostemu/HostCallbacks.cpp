// The host's callbacks and suites: the C functions the plug-in calls, each finding its
// session and handing the call to it, and the host's own answers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "standalone/hostemu/HostSession.h"

namespace brevan::hostemu {

// These static functions have the plain C signatures the plug-in's tables need, and each turns its
// call into a virtual method of a session. Calls that carry an effect reference go through
// FromRef, while handles, text, suites and registration use running_ directly. installCallbacks
// puts their addresses into the session's tables, and the HostSession methods after it give the
// default answers, which a derived session can override. Checkouts, locks and acquired suites are
// counted up and down as pairs, so a return without its matching call is refused and reported
// through misused().
struct HostSession::Calls {
    // The session of a call with an effect reference; only the running session's own
    // reference is accepted.
    static HostSession* FromRef(PF_ProgPtr effect_ref) {
        // The cast reads nothing through the pointer. Until it has been compared with running_ it
        // may be stale or belong to another session, so it must not be dereferenced here.
        HostSession* s = static_cast<HostSession*>(effect_ref);
        // The misuse is counted against the session running on this thread, not the one the
        // reference names. If neither exists, null equals null and the return below hands back
        // null without counting anything, so callers must test the result in both cases.
        if (s != running_) {
            if (running_ != nullptr) running_->misused();
            return nullptr;
        }
        return s;
    }

    static PF_Err CheckoutParam(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                                A_u_long time_scale, PF_ParamDef* param) {
        HostSession* s = FromRef(effect_ref);
        return s != nullptr ? s->checkoutParam(index, what_time, time_step, time_scale, param)
                            : PF_Err_BAD_CALLBACK_PARAM;
    }
    static PF_Err CheckinParam(PF_ProgPtr effect_ref, PF_ParamDef* param) {
        HostSession* s = FromRef(effect_ref);
        return s != nullptr ? s->checkinParam(param) : PF_Err_BAD_CALLBACK_PARAM;
    }
    static PF_Err AddParam(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def) {
        HostSession* s = FromRef(effect_ref);
        return s != nullptr ? s->addParam(index, def) : PF_Err_BAD_CALLBACK_PARAM;
    }

    // Memory handles and text carry no effect reference: the thread's running session.
    // No exception crosses into the plug-in: without memory for the session's records a
    // new handle is refused, as one without memory for its block is, and a disposed
    // block is freed rather than kept.
    static PF_Handle NewHandle(A_u_longlong size) {
        try {
            return running_ != nullptr ? running_->newHandle(size) : nullptr;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    static void* LockHandle(PF_Handle handle) { return running_ != nullptr ? running_->lockHandle(handle) : nullptr; }
    static void UnlockHandle(PF_Handle handle) {
        if (running_ != nullptr) running_->unlockHandle(handle);
    }
    static void DisposeHandle(PF_Handle handle) {
        try {
            if (running_ != nullptr) running_->disposeHandle(handle);
        } catch (const std::bad_alloc&) {
        }
    }

    static A_long Sprintf(A_char* buffer, const A_char* format, ...) {
        // Nothing is written to the buffer in this case, and 0 is reported as the length.
        if (running_ == nullptr || buffer == nullptr || format == nullptr) return 0;
        va_list args;
        // va_start and va_end have to stand in the same function, so the list is opened and closed
        // here and formatText only borrows it. An override may walk it once, or must copy it
        // first.
        va_start(args, format);
        const A_long written = running_->formatText(buffer, format, args);
        va_end(args);
        return written;
    }
    static A_char* Strcpy(A_char* dest, const A_char* src) {
        // The destination is returned even when nothing was copied, since strcpy's result is its
        // first argument.
        if (running_ == nullptr || dest == nullptr || src == nullptr) return dest;
        return running_->copyText(dest, src);
    }

    static SPErr AcquireSuite(const char* name, A_long version, const void** suite) {
        // Cleared before any check, because the refusals in HostSession::acquireSuite return
        // without writing it. A plug-in that ignores the error then finds null and not an old
        // pointer.
        if (suite != nullptr) *suite = nullptr;
        if (running_ == nullptr || name == nullptr || suite == nullptr) return kSPSuiteNotFoundError;
        return running_->acquireSuite(name, version, suite);
    }
    static SPErr ReleaseSuite(const char* name, A_long version) {
        if (running_ == nullptr || name == nullptr) return kSPSuiteNotFoundError;
        return running_->releaseSuite(name, version);
    }
    static PF_Err RegisterWithAEGP(AEGP_GlobalRefcon refcon, const A_char* plugin_name, AEGP_PluginID* plugin_id) {
        if (running_ == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        return running_->registerWithAEGP(refcon, plugin_name, plugin_id);
    }
    static PF_Err SamplesFromAnyThread(PF_ProgPtr effect_ref, A_long* from_any_thread) {
        HostSession* s = FromRef(effect_ref);
        // samplesFromAnyThread writes through the pointer without a test of its own, so null has
        // to stop here.
        if (s == nullptr || from_any_thread == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        return s->samplesFromAnyThread(from_any_thread);
    }

    static PF_Err CheckoutLayer(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_idL,
                                const PF_RenderRequest* req, A_long what_time, A_long time_step, A_u_long time_scale,
                                PF_CheckoutResult* checkout_result) {
        HostSession* s = FromRef(effect_ref);
        return s != nullptr
                   ? s->checkoutLayer(index, checkout_idL, req, what_time, time_step, time_scale, checkout_result)
                   : PF_Err_BAD_CALLBACK_PARAM;
    }
    static PF_Err CheckoutLayerPixels(PF_ProgPtr effect_ref, A_long checkout_idL, PF_EffectWorld** pixels) {
        HostSession* s = FromRef(effect_ref);
        return s != nullptr ? s->checkoutLayerPixels(checkout_idL, pixels) : PF_Err_BAD_CALLBACK_PARAM;
    }
    static PF_Err CheckinLayerPixels(PF_ProgPtr effect_ref, A_long checkout_idL) {
        HostSession* s = FromRef(effect_ref);
        return s != nullptr ? s->checkinLayerPixels(checkout_idL) : PF_Err_BAD_CALLBACK_PARAM;
    }
    static PF_Err CheckoutOutput(PF_ProgPtr effect_ref, PF_EffectWorld** output) {
        HostSession* s = FromRef(effect_ref);
        return s != nullptr ? s->checkoutOutput(output) : PF_Err_BAD_CALLBACK_PARAM;
    }
};

// The functions are the same for every session and the tables belong to one, so the session is
// looked up at each call and not bound here. The sampler entries of utils_ and floatSuite_ are not
// set here.
void HostSession::installCallbacks() {
    inData_.inter.checkout_param = &Calls::CheckoutParam;
    inData_.inter.checkin_param = &Calls::CheckinParam;
    inData_.inter.add_param = &Calls::AddParam;
    utils_.host_new_handle = &Calls::NewHandle;
    utils_.host_lock_handle = &Calls::LockHandle;
    utils_.host_unlock_handle = &Calls::UnlockHandle;
    utils_.host_dispose_handle = &Calls::DisposeHandle;
    utils_.ansi.sprintf = &Calls::Sprintf;
    utils_.ansi.strcpy = &Calls::Strcpy;
    basic_.AcquireSuite = &Calls::AcquireSuite;
    basic_.ReleaseSuite = &Calls::ReleaseSuite;
    utilitySuite_.AEGP_RegisterWithAEGP = &Calls::RegisterWithAEGP;
    threadedSamplingSuite_.SamplesFromAnyThread = &Calls::SamplesFromAnyThread;
    preRenderCallbacks_.checkout_layer = &Calls::CheckoutLayer;
    smartRenderCallbacks_.checkout_layer_pixels = &Calls::CheckoutLayerPixels;
    smartRenderCallbacks_.checkin_layer_pixels = &Calls::CheckinLayerPixels;
    smartRenderCallbacks_.checkout_output = &Calls::CheckoutOutput;
}

// ---- Parameters ----

PF_Err HostSession::checkoutParam(PF_ParamIndex index, A_long what_time, A_long time_step, A_u_long time_scale,
                                  PF_ParamDef* param) {
    if (param == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    // Valid indices run from 1 to ParameterSlots - 1. Index 0 is refused here, and is the one
    // index checkoutLayer accepts. A refused checkout does not raise paramsOut_, so it must not be
    // checked in.
    if (index < 1 || index >= ParameterSlots || values_ == nullptr) return PF_Err_INVALID_INDEX;
    *param = values_->defs[static_cast<size_t>(index)];
    // From here on only the caller's copy is touched. The source runs last, so it gets a
    // definition whose values and id are already filled in, and the stored definitions are not
    // what it is handed.
    param->uu.id = index;
    if (source_ != nullptr && *source_) (*source_)(index, what_time, time_step, time_scale, *param);
    ++paramsOut_;
    return PF_Err_NONE;
}

// Checkins are matched by number only, not by parameter. After two checkouts the count goes 2, 1,
// 0, and a third checkin is refused, which keeps the count from passing below zero.
PF_Err HostSession::checkinParam(PF_ParamDef* param) {
    if (param == nullptr || paramsOut_ == 0) {
        misused();
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    --paramsOut_;
    return PF_Err_NONE;
}

PF_Err HostSession::addParam(PF_ParamIndex index, PF_ParamDefPtr def) {
    if (def == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    // Any index but -1 is counted as misuse, yet the parameter is still appended, so declared_
    // follows the order of the calls and not the index.
    if (index != -1) misused();
    DeclaredParameter declared;
    declared.def = *def;
    // The members of u share storage, so u.pd has meaning only for a popup, and the type must be
    // tested before namesptr is read.
    if (def->param_type == PF_Param_POPUP && def->u.pd.namesptr != nullptr) declared.choices = def->u.pd.namesptr;
    declared_.push_back(std::move(declared));
    return PF_Err_NONE;
}

// ---- Memory handles ----

PF_Handle HostSession::newHandle(A_u_longlong size) {
    // A block from the pool is preferred and a new one is allocated only when the pool has none to
    // give. The plug-in gets its handle from adopt, which takes over ownership of the block.
    std::unique_ptr<Block> block = pool_.take(size);
    if (!block) block = AllocateBlock(size, 0);
    if (!block) return nullptr;
    return blocks_.adopt(std::move(block), size);
}

// Locks nest. Two locks of one block raise both its own count and the session's total by two, and
// two unlocks are needed to bring them back.
void* HostSession::lockHandle(PF_Handle handle) {
    Block* block = blocks_.find(handle);
    if (block == nullptr) {
        misused();
        return nullptr;
    }
    ++block->locks;
    ++locksHeld_;
    return block->master;
}

void HostSession::unlockHandle(PF_Handle handle) {
    Block* block = blocks_.find(handle);
    // An unlock too many is refused before either count changes, so the block's count and
    // locksHeld_ stay in step and neither falls below zero.
    if (block == nullptr || block->locks == 0) {
        misused();
        return;
    }
    --block->locks;
    --locksHeld_;
}

void HostSession::disposeHandle(PF_Handle handle) {
    Block* block = blocks_.find(handle);
    if (block == nullptr) {
        misused();
        return;
    }
    // Ownership passes from the table of live blocks to the pool, where newHandle looks first.
    pool_.put(blocks_.take(block));
}

// ---- ANSI text ----

size_t HostSession::destinationSize(const A_char* dest) const {
    // Neither sprintf nor strcpy passes a size, so the field is recognised by the address of its
    // first character.
    if (dest == outData_.return_msg) return sizeof outData_.return_msg;
    if (dest == outData_.name) return sizeof outData_.name;
    return PF_MAX_EFFECT_NAME_LEN + 1;  // the only other text field: a definition's name
}

A_long HostSession::formatText(A_char* buffer, const A_char* format, va_list args) {
    const size_t size = destinationSize(buffer);
    const int written = std::vsnprintf(buffer, size, format, args);
    if (written < 0) return 0;
    // vsnprintf returns the length the whole text would have had. With a size of 32, a text of 40
    // characters returns 40, is reported as cut, and leaves 31 characters and the terminator, so
    // 31 is returned. A text of exactly 31 fits and is not cut.
    if (static_cast<size_t>(written) >= size) textCut();
    return static_cast<A_long>(std::min<size_t>(static_cast<size_t>(written), size - 1));
}

A_char* HostSession::copyText(A_char* dest, const A_char* src) {
    const size_t size = destinationSize(dest);
    const size_t length = std::strlen(src);
    // One byte is kept back for the terminator. With a size of 32 and a source of 40 characters,
    // 31 are copied and the zero goes to index 31.
    const size_t copied = std::min(length, size - 1);
    std::memcpy(dest, src, copied);
    dest[copied] = '\0';
    if (copied < length) textCut();
    return dest;
}

// ---- Suites ----

SPErr HostSession::acquireSuite(const char* name, A_long version, const void** suite) {
    if (std::strcmp(name, kBrevanThreadedSamplingSuite) == 0) {
        if (version != kBrevanThreadedSamplingSuiteVersion1) return kSPSuiteNotFoundError;
        *suite = &threadedSamplingSuite_;
        // This suite has its own count and never enters heldSuites_, so releaseSuite has to treat
        // it separately as well.
        ++extensionSuitesHeld_;
        return kSPNoError;
    }
    const void* found = nullptr;
    // Name and version must both match, and a known name with another version is refused like an
    // unknown one.
    if (std::strcmp(name, kAEGPUtilitySuite) == 0 && version == kAEGPUtilitySuiteVersion10) found = &utilitySuite_;
    else if (std::strcmp(name, kPFSamplingFloatSuite) == 0 && version == kPFSamplingFloatSuiteVersion1)
        found = &floatSuite_;
    if (found == nullptr) return kSPSuiteNotFoundError;
    *suite = found;
    heldSuites_.insert({name, version});
    return kSPNoError;
}

SPErr HostSession::releaseSuite(const char* name, A_long version) {
    // The same name with another version falls through to heldSuites_, where acquireSuite never
    // puts it, and so ends as misuse.
    if (std::strcmp(name, kBrevanThreadedSamplingSuite) == 0 && version == kBrevanThreadedSamplingSuiteVersion1) {
        if (extensionSuitesHeld_ == 0) {
            misused();
            return kSPSuiteNotFoundError;
        }
        --extensionSuitesHeld_;
        return kSPNoError;
    }
    const auto held = heldSuites_.find({name, version});
    if (held == heldSuites_.end()) {
        misused();
        return kSPSuiteNotFoundError;
    }
    // Erasing by iterator removes just the one entry that was found.
    heldSuites_.erase(held);
    return kSPNoError;
}

PF_Err HostSession::registerWithAEGP(AEGP_GlobalRefcon refcon, const A_char* name, AEGP_PluginID* id) {
    // A std::string must not be built from null. A missing name is stored as empty and cannot be
    // told from an empty one afterwards.
    registeredName_ = name != nullptr ? std::string(name) : std::string();
    registeredWithNullRefcon_ = refcon == nullptr;
    if (id != nullptr) *id = pluginId_;
    return PF_Err_NONE;
}

PF_Err HostSession::samplesFromAnyThread(A_long* from_any_thread) {
    *from_any_thread = 1;
    // The flag records that the plug-in was told it may sample from any thread. With release
    // order, a thread that reads true with acquire order also sees what this thread wrote before.
    samplesFromAnyThread_.store(true, std::memory_order_release);
    return PF_Err_NONE;
}

// ---- Smart rendering ----

void HostSession::recordLayerCheckout(PF_ParamIndex index, A_long checkout_id, const PF_RenderRequest* req) {
    // Outside a pre-render that collects a result there is nowhere to record. A later checkout
    // overwrites an earlier one.
    if (preRenderResult_ == nullptr || req == nullptr) return;
    preRenderResult_->layerRequest = *req;
    preRenderResult_->layerIndex = index;
    preRenderResult_->layerCheckoutId = checkout_id;
}

PF_Err HostSession::checkoutLayer(PF_ParamIndex index, A_long checkout_id, const PF_RenderRequest* req, A_long, A_long,
                                  A_u_long, PF_CheckoutResult* checkout_result) {
    // Recorded before the checks, so a request refused for its index, say 3, still shows in the
    // result.
    recordLayerCheckout(index, checkout_id, req);
    if (req == nullptr || checkout_result == nullptr || index != 0) return PF_Err_BAD_CALLBACK_PARAM;

    const PF_LRect layer{0, 0, inData_.width, inData_.height};
    PF_LRect result{0, 0, 0, 0};
    const PF_LRect& r = req->rect;
    const PF_LRect cut{std::max(r.left, layer.left), std::max(r.top, layer.top), std::min(r.right, layer.right),
                       std::min(r.bottom, layer.bottom)};
    // For a 100 by 50 layer, a request of -10, -10, 40, 60 (left, top, right, bottom) is cut to 0,
    // 0, 40, 50. A request from 120 to 150 across gives left 120 and right 100, so the result
    // stays the empty rectangle at zero.
    if (cut.left < cut.right && cut.top < cut.bottom) result = cut;
    // Fields not set below must read as zero and not as whatever the caller's memory held.
    std::memset(checkout_result, 0, sizeof *checkout_result);
    // A rectangle set on the session replaces the computed one. Otherwise the result follows the
    // request, while the maximum is the whole layer whatever was asked for.
    checkout_result->result_rect = layerResultRect_.value_or(result);
    checkout_result->max_result_rect = layerMaxResultRect_.value_or(layer);
    checkout_result->par = PF_RationalScale{1, 1};
    checkout_result->ref_width = layer.right;
    checkout_result->ref_height = layer.bottom;
    return PF_Err_NONE;
}

PF_Err HostSession::checkoutLayerPixels(A_long checkout_id, PF_EffectWorld** pixels) {
    // Pixels are given only for checkout id 0, although checkoutLayer accepts and records any id.
    if (pixels == nullptr || checkout_id != 0) return PF_Err_BAD_CALLBACK_PARAM;
    *pixels = &inputWorld_;
    return PF_Err_NONE;
}

// Nothing to undo: the checkout lends a pointer to the session's own world and keeps no count.
PF_Err HostSession::checkinLayerPixels(A_long) { return PF_Err_NONE; }

// The plug-in gets the address of the session's own world record, which stays the session's
// property.
PF_Err HostSession::checkoutOutput(PF_EffectWorld** output) {
    if (output == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *output = &outputWorld_;
    return PF_Err_NONE;
}

}  // namespace brevan::hostemu
