// The smart render command: one frame, from the checkouts to the released handles.
#pragma once

#include "host/HostInterface.h"

PF_Err SmartRender(PF_InData* in_data, PF_SmartRenderExtra* extra);
