// A suite of our own, not the compositing host's: a host whose sub-pixel samplers may
// be called from any thread offers it, and the plug-in then samples on all its
// workers. The compositing host has no such suite, so there every sample stays on the
// thread of the command.
#pragma once

#include "host/HostInterface.h"

#define kBrevanThreadedSamplingSuite "Brevan Threaded Sampling Suite"
#define kBrevanThreadedSamplingSuiteVersion1 1

typedef struct {
    // Sets *from_any_thread to non-zero when, until the command returns, subpixel_sample,
    // subpixel_sample16 and the float suite's subpixel_sample_float may be called from
    // any thread, several at once.
    PF_Err (*SamplesFromAnyThread)(PF_ProgPtr effect_ref, A_long* from_any_thread);
} BrevanThreadedSamplingSuite1;
