// DUN in its least form: the initialisation the stack task calls.
#include "stack/dun/dun_api.h"

#include "stack/dun/dun_trace.h"

void DUN_Init() { DUN_TRACE_DEBUG("DUN_Init"); }
