// The smart pre-render command: how large the frame's output will be.
#pragma once

#include "host/HostInterface.h"

PF_Err PreRender(PF_InData* in_data, PF_PreRenderExtra* extra);
