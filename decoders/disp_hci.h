// The trace gates the HCI transport calls (see decoders/ksv_disp.h), and the
// start-up switch of the capture file.
#pragma once

#include "decoders/ksv_disp.h"

// Opens the HCI capture at start-up when its property asks for one (see
// decoders/btsnoopdisp.h). Declared weak here so that a program built from the
// transport without the capture writer (the transport's own tests, with
// stand-in gates) links and simply has no capture; wherever the gates are
// linked, the writer is too and the call is made.
int DispBtSnoopInitFromProperty() __attribute__((weak));
