// RDS/RBDS decoder: turns the raw blocks the FM receiver reads from the
// chip's RDS buffer into programme information (IEC 62106; RBDS differs only
// in the programme-type names) and reports each item to one registered
// client. A plain library with one static control block, called in the
// stack task through the FM call-outs.
#pragma once

#include <cstdint>

// Callback events (bta_rds_evt).
inline constexpr uint8_t BTA_RDS_REG_EVT = 0;
inline constexpr uint8_t BTA_RDS_PI_EVT = 1;
inline constexpr uint8_t BTA_RDS_TPY_EVT = 2;
inline constexpr uint8_t BTA_RDS_TP_EVT = 3;
inline constexpr uint8_t BTA_RDS_DI_EVT = 4;
inline constexpr uint8_t BTA_RDS_MS_EVT = 5;
inline constexpr uint8_t BTA_RDS_AF_EVT = 6;
inline constexpr uint8_t BTA_RDS_PS_EVT = 7;
inline constexpr uint8_t BTA_RDS_TPYN_EVT = 8;
inline constexpr uint8_t BTA_RDS_RT_EVT = 9;
inline constexpr uint8_t BTA_RDS_PIN_EVT = 10;
inline constexpr uint8_t BTA_RDS_CT_EVT = 11;
inline constexpr uint8_t BTA_RDS_ODA_EVT = 12;
inline constexpr uint8_t BTA_RDS_TDC_EVT = 13;
inline constexpr uint8_t BTA_RDS_EWS_EVT = 14;
inline constexpr uint8_t BTA_RDS_SLC_EVT = 15;
inline constexpr uint8_t BTA_RDS_CHARSET_EVT = 16;
inline constexpr uint8_t BTA_RDS_EON_EVT = 17;
inline constexpr uint8_t BTA_RDS_TMC_EVT = 18;
inline constexpr uint8_t BTA_RDS_RTP_EVT = 19;
inline constexpr uint8_t BTA_RDS_END_EVT = 20;

// Feature mask bits.
inline constexpr uint32_t BTA_RDS_PI_BIT = 0x00001;
inline constexpr uint32_t BTA_RDS_PTY_BIT = 0x00002;
inline constexpr uint32_t BTA_RDS_TP_BIT = 0x00004;
inline constexpr uint32_t BTA_RDS_DI_BIT = 0x00008;
inline constexpr uint32_t BTA_RDS_MS_BIT = 0x00010;
inline constexpr uint32_t BTA_RDS_AF_BIT = 0x00020;
inline constexpr uint32_t BTA_RDS_PS_BIT = 0x00040;
inline constexpr uint32_t BTA_RDS_PTYN_BIT = 0x00080;
inline constexpr uint32_t BTA_RDS_RT_BIT = 0x00100;
inline constexpr uint32_t BTA_RDS_PIN_BIT = 0x00200;
inline constexpr uint32_t BTA_RDS_CT_BIT = 0x00400;
inline constexpr uint32_t BTA_RDS_ODA_BIT = 0x00800;
inline constexpr uint32_t BTA_RDS_TDC_BIT = 0x01000;
inline constexpr uint32_t BTA_RDS_EWS_BIT = 0x02000;
inline constexpr uint32_t BTA_RDS_SLC_BIT = 0x04000;
inline constexpr uint32_t BTA_RDS_EON_BIT = 0x08000;
inline constexpr uint32_t BTA_RDS_TMC_BIT = 0x10000;
inline constexpr uint32_t BTA_RDS_RTP_BIT = 0x20000;

// Results of the decoder's entry points.
inline constexpr uint8_t BTA_RDS_OK = 0;
inline constexpr uint8_t BTA_RDS_REFUSED = 1;
inline constexpr uint8_t BTA_RDS_WRONG_APP = 4;

inline constexpr int BTA_RDS_MAX_AF = 25;
inline constexpr uint8_t BTA_RDS_AF_TYPE_FM = 1;
inline constexpr uint8_t BTA_RDS_AF_TYPE_LF = 2;
inline constexpr uint8_t BTA_RDS_AF_TYPE_MF = 3;
inline constexpr uint8_t BTA_RDS_AF_METHOD_A = 1;
inline constexpr uint8_t BTA_RDS_AF_METHOD_B = 2;

// The alternate-frequency list (78 bytes): count, types (25 used), frequencies
// (FM in 10 kHz units, LF and MF in kHz).
#pragma pack(push, 1)
struct tBTA_RDS_AF_LIST {
  uint16_t num_af;
  uint8_t af_type[BTA_RDS_MAX_AF + 1];
  uint16_t af_freq[BTA_RDS_MAX_AF];
};
#pragma pack(pop)
static_assert(sizeof(tBTA_RDS_AF_LIST) == 78, "AF list record is 78 bytes");
using bta_rds_af_list = tBTA_RDS_AF_LIST;

// One AF block: the list and how it is being collected.
struct tBTA_RDS_AF_CB {
  tBTA_RDS_AF_LIST list;
  uint8_t method;       // 0 unknown, 1 A, 2 B
  uint16_t tn_freq;     // tuned-frequency code (method B)
  uint16_t expected;    // expected count, 255 unknown
  uint16_t sample_len;  // method detection window
  uint8_t af_ready;     // the list has been reported
  uint8_t disagree;     // consecutive pairs that pointed to the other method
  uint8_t sample[4];
  uint8_t cur_idx;      // entries stored
  uint8_t lfmf;         // LF/MF marker for the next code
  uint8_t pre_mature;   // report the list now although not complete
};

// Clock time (event 11).
struct tBTA_RDS_CT {
  uint32_t mjd;
  uint8_t hour;
  uint8_t minute;
  uint8_t sign;    // 1: offset negative
  uint8_t offset;  // half hours
};

struct tBTA_RDS_RTP_TAG {
  uint8_t content;
  uint8_t start;
  uint8_t len;
};
struct tBTA_RDS_RTP {
  uint8_t running;
  uint8_t toggle;
  uint8_t tag_cnt;
  tBTA_RDS_RTP_TAG tag[6];
};

// Event data of the items that carry more than one value.
struct tBTA_RDS_PTY {
  uint8_t pty;
  const char* p_name;
};
struct tBTA_RDS_RT {
  const char* p_text;
  uint8_t g_type;
  uint8_t complete;
};
struct tBTA_RDS_PIN {
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
};
struct tBTA_RDS_ODA {
  uint16_t aid;
  uint8_t g_type;
  uint8_t b_bits;  // B lo & 0x1F (message for 3A: in c)
  uint16_t c;
  uint16_t d;
};
struct tBTA_RDS_TDC {
  uint8_t chan;
  uint8_t len;
  uint8_t data[4];
};
struct tBTA_RDS_EWS {
  uint8_t b_bits;
  uint16_t c;
  uint16_t d;
};
struct tBTA_RDS_SLC {
  uint8_t variant;
  uint16_t data;
};
// EON items: PI(ON), the item type, then the item.
inline constexpr uint8_t BTA_RDS_EON_PS = 0;
inline constexpr uint8_t BTA_RDS_EON_AF = 1;
inline constexpr uint8_t BTA_RDS_EON_MF = 2;
inline constexpr uint8_t BTA_RDS_EON_PIN = 3;
inline constexpr uint8_t BTA_RDS_EON_PTY = 4;
inline constexpr uint8_t BTA_RDS_EON_TA = 5;
inline constexpr uint8_t BTA_RDS_EON_TPTA = 6;
inline constexpr uint8_t BTA_RDS_EON_LINKAGE = 7;
struct tBTA_RDS_EON {
  uint16_t pi;
  uint8_t type;
  const char* p_name;        // PS, PTY
  const tBTA_RDS_AF_CB* p_af;  // AF list
  uint16_t tune_freq, mapped_freq;  // 100 kHz units
  uint8_t day, hour, minute;  // PIN
  uint8_t value;              // TA(ON), TP/TA from 14B
  uint8_t la, eg, ils, lsn_hi, lsn_lo;
};

// Client callback: (event, data, app id). The data pointer's type follows
// the event: u8 or u16 values by pointer, the records above, the AF block
// (event 6), the four block-statistics counters (event 20).
using tBTA_RDS_CBACK = void (*)(uint8_t event, void* p_data, uint8_t app_id);

void BTA_FmRDSInitDecoder();
uint8_t BTA_FmRDSRegister(uint8_t mode, uint32_t mask, tBTA_RDS_CBACK p_cback, uint8_t app_id);
uint8_t BTA_FmRDSResetDecoder(uint8_t app_id);
uint8_t BTA_FmRDSDecode(uint8_t app_id, const uint8_t* p_data, uint16_t len);

// Programme-type name of a code for RDS (mode 0) or RBDS (mode 1): 8
// characters and a terminating zero.
const char* bta_rds_pty_name(uint8_t pty, uint8_t mode);
