// The stand-ins the FM fuzz targets (receiver and transmitter) share: the
// trace sinks, the system manager's registration and mailbox, and the device
// manager's vendor-specific commands and events, with the chip's answers to
// the oldest command. Each target keeps what differs: its own requests, how
// it pumps the mailbox and how its timers fire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"

namespace fm_fuzz {

// A vendor-specific command the module sent: its parameters and its completion.
struct Cmd {
  std::vector<uint8_t> p;
  tBTM_VSC_CMPL_CB cb;
};

extern std::deque<Cmd> g_cmds;         // unanswered commands, oldest first (at most 65: then the stand-in refuses)
extern std::deque<BT_HDR*> g_mbox;     // messages the module posted itself
extern const tBTA_SYS_REG* g_reg;      // the module's registration with the system manager
extern tBTM_VS_EVT_CB g_vse;           // the module's vendor-specific event callback, or null

// The chip's answer to the oldest command, exactly the n bytes given, as
// completion of opcode.
void Answer(uint16_t opcode, const uint8_t* d, size_t n);
// The right echoes of the oldest command's register and read flag with
// status 0, then the n read bytes given.
void AnswerWith(uint16_t opcode, const uint8_t* d, size_t n);
// The oldest command answered with success and as many zero bytes as it reads.
void AnswerOk(uint16_t opcode);

// The end of an input: the commands forgotten, the posted messages freed.
void Reset();

}  // namespace fm_fuzz
