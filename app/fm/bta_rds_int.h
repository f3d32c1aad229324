// RDS decoder internals shared by the frame, the group decoders and the
// alternate-frequency list decoder: the one control block and the helpers.
#pragma once

#include <cstdint>

#include "app/fm/bta_rds_api.h"

inline constexpr int BTA_RDS_BLK_LEN = 3;
inline constexpr int BTA_RDS_GRP_LEN = 12;
inline constexpr int BTA_RDS_LEFTOVER_MAX = 24;
inline constexpr int BTA_RDS_RT_LEN = 64;
inline constexpr int BTA_RDS_PS_LEN = 8;
inline constexpr int BTA_RDS_MAX_ODA = 10;
inline constexpr uint8_t BTA_RDS_PTY_NONE = 32;

// Block identities in the status byte's high nibble.
inline constexpr uint8_t BTA_RDS_BLK_A = 0x00;
inline constexpr uint8_t BTA_RDS_BLK_B = 0x10;
inline constexpr uint8_t BTA_RDS_BLK_C = 0x20;
inline constexpr uint8_t BTA_RDS_BLK_D = 0x30;
inline constexpr uint8_t BTA_RDS_BLK_CP = 0x40;

// Repeat-filter items.
inline constexpr uint8_t BTA_RDS_ITEM_PI = 1;
inline constexpr uint8_t BTA_RDS_ITEM_PTY = 2;
inline constexpr uint8_t BTA_RDS_ITEM_TP = 3;
inline constexpr uint8_t BTA_RDS_ITEM_DI = 4;
inline constexpr uint8_t BTA_RDS_ITEM_MS = 5;

inline constexpr uint16_t BTA_RDS_AID_RTP = 0x4BD7;

struct tBTA_RDS_ODA_ENTRY {
  uint16_t aid;
  uint8_t g_type;
};

struct tBTA_RDS_CB {
  uint32_t mask;
  tBTA_RDS_CBACK p_cback;
  uint8_t app_id;
  uint8_t mode;  // 0 RDS, 1 RBDS
  uint8_t result;
  uint8_t charset;
  uint8_t cnt[7];  // repeat counters by item
  uint16_t pi;
  uint8_t pty;
  uint8_t tp_ta;
  uint8_t di;
  uint8_t di_flag;
  uint8_t ms;
  tBTA_RDS_PIN pin;
  tBTA_RDS_CT ct;
  char rt[BTA_RDS_RT_LEN + 1];
  uint8_t rt_q[BTA_RDS_RT_LEN / 2];
  uint8_t rt_ab;
  uint32_t rt_flag;
  uint8_t ptyn_flag;
  char ptyn[BTA_RDS_PS_LEN + 1];
  char ps[BTA_RDS_PS_LEN + 1];
  uint8_t ps_flag;
  uint8_t ps_ver;
  tBTA_RDS_AF_CB af;
  uint8_t left[BTA_RDS_LEFTOVER_MAX];
  uint8_t left_len;
  tBTA_RDS_ODA_ENTRY oda[BTA_RDS_MAX_ODA];
  char eon_ps[BTA_RDS_PS_LEN + 1];
  uint16_t eon_pi;
  uint16_t eon_ta_pi;
  tBTA_RDS_AF_CB eon_af;
  uint8_t eon_tpta;
  uint8_t eon_tpta_cnt;
  tBTA_RDS_RTP rtp;
  uint32_t stats[4];
};
extern tBTA_RDS_CB bta_rds_cb;

// A group as four blocks {status, hi, lo}.
struct tBTA_RDS_GROUP {
  const uint8_t* blk[4];
  uint8_t code;  // group type code, 0 invalid
  uint8_t st(int i) const { return blk[i][0]; }
  uint8_t hi(int i) const { return blk[i][1]; }
  uint8_t lo(int i) const { return blk[i][2]; }
  uint16_t word(int i) const { return static_cast<uint16_t>((blk[i][1] << 8) | blk[i][2]); }
};

bool bta_rds_blk_quality(uint8_t identity, uint8_t status, uint8_t max_descriptor);
uint8_t bta_fm_get_group_type(const tBTA_RDS_GROUP& g);
void bta_rds_raise(uint32_t bit, uint8_t event, void* p_data);
void bta_rds_filter_cback(uint8_t item, uint8_t value_changed_unused = 0);
// Checks a text's first pair for a character-set switch: TRUE when the pair
// is to be taken as text.
bool bta_rds_charset(uint8_t c1, uint8_t c2);

// Group decoders.
void bta_rds_read_pi(const tBTA_RDS_GROUP& g);
void bta_rds_read_pty(const tBTA_RDS_GROUP& g);
void bta_rds_read_tp(const tBTA_RDS_GROUP& g);
void bta_rds_read_di_ms(const tBTA_RDS_GROUP& g);
void bta_rds_read_ps(const tBTA_RDS_GROUP& g);
void bta_rds_read_rt(const tBTA_RDS_GROUP& g);
void bta_rds_read_ptyn(const tBTA_RDS_GROUP& g);
void bta_rds_read_ct(const tBTA_RDS_GROUP& g);
void bta_rds_read_pin(const tBTA_RDS_GROUP& g);
void bta_rds_read_slc(const tBTA_RDS_GROUP& g);
void bta_rds_read_tdc(const tBTA_RDS_GROUP& g);
void bta_rds_read_ews(const tBTA_RDS_GROUP& g);
void bta_rds_read_oda_aid(const tBTA_RDS_GROUP& g);
bool bta_rds_oda_claims(uint8_t code);
void bta_rds_read_oda(const tBTA_RDS_GROUP& g);
void bta_rds_read_eon(const tBTA_RDS_GROUP& g);
void bta_rds_read_eon_ta(const tBTA_RDS_GROUP& g);

// Alternate-frequency lists.
void bta_rds_af_reset(tBTA_RDS_AF_CB* p_af);
void bta_rds_read_af(const tBTA_RDS_GROUP& g);
void bta_rds_decode_af_a(tBTA_RDS_AF_CB* p_af, uint8_t b1, uint8_t b2);
void bta_rds_decode_af_b(tBTA_RDS_AF_CB* p_af, uint8_t b1, uint8_t b2);
void bta_rds_deduce_method(tBTA_RDS_AF_CB* p_af, uint8_t b1, uint8_t b2);
uint8_t bta_rds_proc_sample(tBTA_RDS_AF_CB* p_af, uint8_t b1, uint8_t b2);
// TRUE when the list is to be reported now (and marks it reported).
bool bta_rds_af_due(tBTA_RDS_AF_CB* p_af);
