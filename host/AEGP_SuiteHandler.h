// The suites of one command, fetched by name and version from the host's basic
// suite on first use and released together when the handler goes out of scope.
#pragma once

#include "host/HostInterface.h"
#include "host/ThreadedSamplingSuite.h"

class AEGP_SuiteHandler {
public:
    explicit AEGP_SuiteHandler(const SPBasicSuite* basic) : basic_(basic) {}
    ~AEGP_SuiteHandler();
    AEGP_SuiteHandler(const AEGP_SuiteHandler&) = delete;
    AEGP_SuiteHandler& operator=(const AEGP_SuiteHandler&) = delete;

    // nullptr when the host refuses the suite. A refusal is remembered: the host is
    // asked once per suite and handler.
    const AEGP_UtilitySuite10* UtilitySuite10();
    const PF_SamplingFloatSuite1* SamplingFloatSuite1();
    const BrevanThreadedSamplingSuite1* ThreadedSamplingSuite1();

private:
    struct Slot {
        const char* name;
        A_long version;
        bool asked = false;
        const void* suite = nullptr;
    };
    const void* Acquire(Slot& slot);

    const SPBasicSuite* basic_;
    Slot utility_{kAEGPUtilitySuite, kAEGPUtilitySuiteVersion10};
    Slot samplingFloat_{kPFSamplingFloatSuite, kPFSamplingFloatSuiteVersion1};
    Slot threadedSampling_{kBrevanThreadedSamplingSuite, kBrevanThreadedSamplingSuiteVersion1};
    Slot* acquired_[3] = {};  // in the order of acquisition; released in reverse
    int acquiredCount_ = 0;
};
