/*
 * Looks up host suites on demand, keeps each answer in its slot and hands the suites back on
 * destruction. The typed getters go through Acquire, which pushes every success onto a stack that
 * the destructor pops.
 */
#include "host/AEGP_SuiteHandler.h"

AEGP_SuiteHandler::~AEGP_SuiteHandler() {
    while (acquiredCount_ > 0) {
        const Slot* slot = acquired_[--acquiredCount_];
        // basic_ needs no null test here: the count is above zero only after a call through it
        // succeeded.
        if (basic_->ReleaseSuite != nullptr) basic_->ReleaseSuite(slot->name, slot->version);
    }
}

const void* AEGP_SuiteHandler::Acquire(Slot& slot) {
    if (slot.asked) return slot.suite;
    // Set before the host is asked, so a failure also counts as an answer and later calls return
    // the stored nullptr.
    slot.asked = true;
    if (basic_ == nullptr || basic_->AcquireSuite == nullptr) return nullptr;
    const void* suite = nullptr;
    if (basic_->AcquireSuite(slot.name, slot.version, &suite) != kSPNoError) return nullptr;
    slot.suite = suite;
    acquired_[acquiredCount_++] = &slot;
    return suite;
}

const AEGP_UtilitySuite10* AEGP_SuiteHandler::UtilitySuite10() {
    return static_cast<const AEGP_UtilitySuite10*>(Acquire(utility_));
}

const PF_SamplingFloatSuite1* AEGP_SuiteHandler::SamplingFloatSuite1() {
    return static_cast<const PF_SamplingFloatSuite1*>(Acquire(samplingFloat_));
}

const BrevanThreadedSamplingSuite1* AEGP_SuiteHandler::ThreadedSamplingSuite1() {
    return static_cast<const BrevanThreadedSamplingSuite1*>(Acquire(threadedSampling_));
}
