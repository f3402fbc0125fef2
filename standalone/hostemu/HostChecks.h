// What a checking session injects and what it saw: the faults it is told to answer
// with, and the counters and the event log of the last command.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "host/HostInterface.h"

namespace brevan::hostemu {

// Makes the Nth call (1-based, counted within one command) of a host operation fail.
// 0 never fails.
struct CallFault {
    int call = 0;
    PF_Err error = PF_Err_INVALID_CALLBACK;  // for new_handle/lock_handle: a null result instead
};

struct HostFaults {
    CallFault addParam;
    CallFault checkoutParam;
    CallFault checkoutLayer;
    CallFault checkoutLayerPixels;
    CallFault checkoutOutput;
    CallFault newHandle;                  // returns a null handle
    CallFault lockHandle;                 // returns a null address
    bool missingInputWorld = false;       // checkout_layer_pixels succeeds with a null world
    bool missingOutputWorld = false;      // checkout_output succeeds with a null world
    std::set<std::string> refusedSuites;  // AcquireSuite of these names fails
    PF_Err registerError = PF_Err_NONE;   // result of AEGP_RegisterWithAEGP
};

// Counted within one command (reset when the next command starts).
struct HostCounters {
    int addParam = 0;
    int checkoutParam = 0;  // calls, failed ones included
    int checkinParam = 0;
    int paramsCheckedOut = 0;        // successful checkouts not yet checked in
    int checkoutParamNotZeroed = 0;  // definitions handed to checkout_param that were not all zero
    int checkoutLayer = 0;
    int checkoutLayerPixels = 0;
    int checkinLayerPixels = 0;
    int checkoutOutput = 0;
    int newHandle = 0;  // calls, failed ones included
    int disposeHandle = 0;
    int handlesAlive = 0;
    int lockHandle = 0;
    int unlockHandle = 0;
    int locksHeld = 0;
    int suitesAcquired = 0;  // successful acquisitions
    int suitesReleased = 0;
    int suitesHeld = 0;
    int sample8 = 0, sample16 = 0, sampleFloat = 0;
    int samplesOfInput = 0;        // samples whose src is the checked-out input world
    int samplesOfOther = 0;        // samples through any other world record
    int sampleBlockNotZeroed = 0;  // PF_SampPB with anything but src set
    int sampleBadSource = 0;       // null or damaged src world, wrong effect_ref
    int unexpectedCalls = 0;       // callbacks the plug-in is not expected to use
    int textTruncated = 0;         // sprintf/strcpy output cut to the destination's size
    // With guard bytes on (CheckingHostSession::setGuardBytes):
    int guardBytesDamaged = 0;  // worlds and handle blocks whose guard bytes were overwritten
    int inputWorldWritten = 0;  // smart renders that changed a byte of the input world
    // "Brevan Threaded Sampling Suite", kept apart from the suite counters above:
    int extensionSuitesHeld = 0;          // acquired and not released
    int samplesFromAnyThreadGranted = 0;  // SamplesFromAnyThread calls that said yes
    int samplesOffCommandThread = 0;      // samples made on a thread other than the command's
};

// One host call of the event log, e.g. {"checkout_param", 1}, {"new_handle", 40000},
// {"lock_handle", 1}, {"acquire_suite", 1, "PF SamplingFloat Suite"}. Handles are
// numbered 1, 2, ... in the order of allocation within the session. Samples are
// counted, not logged.
struct HostEvent {
    std::string call;
    int64_t value = 0;
    std::string name;
    bool operator==(const HostEvent&) const = default;
};

}  // namespace brevan::hostemu
