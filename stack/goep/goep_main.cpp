// GOEP in its least form: the initialisation the stack task calls.
#include "stack/goep/goep_api.h"

#include "stack/goep/goep_trace.h"

void GOEP_Init() { GOEP_TRACE_DEBUG("GOEP_Init"); }
