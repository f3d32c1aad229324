// SDP entry points called by the stack task.
#pragma once

#include <cstdint>

void sdp_init();
// Channel timer (timer type 5): p_ccb is the SDP connection held in the entry's parameter word.
void sdp_conn_timeout(void* p_ccb);
