// Reading parameter values at the command's time.
#pragma once

#include "host/HostInterface.h"
#include "host/Params.h"
#include "renderer/ReflectionSettings.h"

// Checks index out at the command's time into a zeroed definition, copies it to
// *value and checks it in again at once. A failed checkout is returned unchanged and
// not checked in. The checkout and checkin callbacks must be present.
PF_Err CheckoutParamValue(const PF_InData& in_data, ParamIndex index, PF_ParamDef* value);

// The twelve values of the frame, checked out one at a time in index order.
PF_Err CheckoutRenderParameters(const PF_InData& in_data, brevan::RawParameterValues* raw);
