// The trace gates the HCI transport calls (see decoders/ksv_disp.h).
#pragma once

#include "decoders/ksv_disp.h"
