// Entry functions of the A2DP audio tasks: SBC (kernel task 3) encodes,
// AVR (kernel task 4) reads the framework's PCM input.
#pragma once

#include <cstdint>

void sbc_encode_task(uint32_t param);
void av_src_read_task(uint32_t param);
