// Test mode: the framework's TEST subsystem takes the stack out of normal
// operation (controller sleep and every profile module off), puts the
// controller into device-under-test mode or runs one of the maker's radio
// tests (transmit carrier, transmit test, receive test) by vendor command,
// forwards the receive test's reports, leaves a test by a controller reset,
// switches the HCI capture file, changes trace levels and passes a few raw
// stack commands. Requests arrive in the framework-interface server thread
// and are handled, in order, by the APPL task; the device-manager calls
// they make run in the stack task.
//
// Test mode is a factory and certification tool: every request that takes
// the controller out of normal operation, switches simple-pairing debug
// mode (the published debug key) or opens the capture file is refused while
// the setting ZML_TST_PROP_ALLOWED is not "1" (default off), beside the
// framework socket's own peer-credential check. Every switch is logged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "adaptation/zml-if/zml_if_msg_ids.h"
#include "kernel/bt_types.h"

// The setting that allows test mode ("1"); anything else refuses it.
inline constexpr const char* ZML_TST_PROP_ALLOWED = "service.tzel.bt.test_mode";

// Test states.
enum : uint8_t {
  ZML_TST_ST_OFF = 0,         // normal operation
  ZML_TST_ST_IDLE = 1,        // test mode on, no test
  ZML_TST_ST_DUT = 2,         // device under test
  ZML_TST_ST_TX_CARRIER = 3,  // the maker's transmit carrier
  ZML_TST_ST_TX_TEST = 4,
  ZML_TST_ST_RX_TEST = 5,
  ZML_TST_ST_COUNT = 6,
};
// Results of a state change and of a test command.
enum : int {
  ZML_TST_RES_DONE = 0,
  ZML_TST_RES_PENDING = 1,   // a reset (or a command) runs; its completion follows
  ZML_TST_RES_ALREADY = 3,   // already in that state
  ZML_TST_RES_BUSY = 4,      // another test runs
  ZML_TST_RES_FAILED = 5,
};

// The framework-interface messages of the TEST subsystem (ZMLIF_TST_*) are rows
// of adaptation/zml-if/zml_if_msg_ids.def.

// Mode words of the framework.
inline constexpr uint32_t ZML_TST_MODE_QUERY = 0xFFFFFFFFu;
inline constexpr uint32_t ZML_TST_MODE_DUT = 0x11;
// Command word of a forwarded vendor event in ZMLIF_TST_SEND_TST_CMD_RSP.
inline constexpr uint32_t ZML_TST_RAW_EVT_CMD = 0x0201FFFFu;
inline constexpr uint8_t ZML_TST_VSE_RX_REPORT = 7;  // first byte of a receive-test report

// Vendor opcodes of the radio tests and the audio loopback.
inline constexpr uint16_t ZML_TST_VSC_TX_CARRIER = 0xFC14;
inline constexpr uint16_t ZML_TST_VSC_TX_TEST = 0xFC51;
inline constexpr uint16_t ZML_TST_VSC_RX_TEST = 0xFC52;
inline constexpr uint16_t ZML_TST_VSC_LOOPBACK = 0xFC24;

// The framework's transmit/receive request (23 bytes, little-endian): mode
// u32, byte 4, the peer's address (bytes 5 to 10, least significant first),
// u16 (bytes 11, 12), bytes 13 to 20, u16 (bytes 21, 22).
inline constexpr size_t ZML_TST_TXRX_REQ_LEN = 23;
struct tZML_TST_TXRX_REC {
  uint32_t mode;
  uint8_t b4;
  BD_ADDR peer;  // most significant byte first
  uint16_t w11;
  uint8_t b[8];  // request bytes 13 to 20: b[n - 13] is byte n
  uint16_t w21;
};
// Reads a 23-byte request; false when it is short.
bool zml_tst_parse_txrx(const uint8_t* p, size_t len, tZML_TST_TXRX_REC* out);
// The APPL message payload of a transmit/receive record (24 bytes) and back.
inline constexpr size_t ZML_TST_TXRX_MSG_LEN = 24;
void zml_tst_pack_txrx(const tZML_TST_TXRX_REC& r, uint8_t out[ZML_TST_TXRX_MSG_LEN]);
bool zml_tst_unpack_txrx(const uint8_t* p, size_t len, tZML_TST_TXRX_REC* out);
// The vendor command of a test state (3 carrier, 4 transmit, 5 receive)
// for a record: its opcode and parameter bytes; 0 for another state.
inline constexpr size_t ZML_TST_VSC_MAX_PARAMS = 16;
size_t zml_tst_vsc_params(uint8_t state, const tZML_TST_TXRX_REC& r, uint16_t* opcode,
                          uint8_t out[ZML_TST_VSC_MAX_PARAMS]);

// Test state to mode word, and the state of a transmit/receive mode
// (index mode / 16 + 1; ZML_TST_ST_COUNT for an unknown one).
extern const uint32_t zml_state_to_mode_map[ZML_TST_ST_COUNT];
uint8_t zml_tst_state_of_mode(uint32_t mode);

// Called once a reset that leaves a test has completed.
using tZML_TST_CMPL_CBACK = void (*)(uint8_t test_st, uint8_t status);

int ZML_TestmodeInit();
uint8_t ZML_GetTestmodeState();
int ZML_SetTestmodeState(uint8_t new_state, tZML_TST_CMPL_CBACK p_cback);
int ZML_EnableDisableTestMode(uint8_t state);
// Sends a raw-stack command record to the APPL task: 1, or -1 when no
// buffer is free.
int ZML_SendZmldCmd(uint16_t id, uint32_t return_chn, const uint8_t* params, uint16_t len);
// Forwards a controller event to the framework: its length, or -1.
int ZML_SendApiRawHCIEvent(uint8_t event_code, uint16_t len, const uint8_t* data);

// Stack-task side (zml_test_hcicmds.cpp).
void KSV_ResetAfterPOR(BOOLEAN no_evt);
int KSV_TxTest(const tZML_TST_TXRX_REC* p_rec, BOOLEAN block, BOOLEAN no_cback);
int KSV_RxTest(const tZML_TST_TXRX_REC* p_rec, BOOLEAN block, BOOLEAN no_cback);
int KSV_SetTxCarrierFrequency(const tZML_TST_TXRX_REC* p_rec, BOOLEAN block, BOOLEAN no_cback);

// 1 while test mode is enabled for the framework (device-manager side).
extern std::atomic<uint8_t> btapp_dm_testmode_cb;
