// Start actions and machines of the imaging engine's role blocks.
#pragma once

#include "kernel/gki.h"
#include "stack/bip/bip_int.h"

void bip_ip_start(bip_msg* p_msg);
void bip_is_start(bip_msg* p_msg);
void bip_rs_start(bip_msg* p_msg);
void bip_rp_start(bip_msg* p_msg);
void bip_cl_sm_execute(bip_cblk* p_blk, uint8_t event, bip_msg* p_msg);
void bip_sr_sm_execute(bip_sblk* p_blk, uint8_t event, bip_msg* p_msg);

// Shared helpers.
// Trace names of commands and of server and client states.
const char* bip_sm_evt_name(uint8_t event);
const char* bip_ss_state_name(uint8_t state);
const char* bip_cs_state_name(uint8_t state);
// Writes an XML body to the debug trace, one line per line feed.
void bip_int_trace_xml(const char* p, uint16_t len);
// Number of services a responder's features offer; 0 when features, functions and
// capabilities disagree.
uint8_t bip_validate_features(uint16_t features, uint32_t functions, uint8_t caps);
bool bip_int_add_img_hdl_hdr(obx_pkt* p_pkt, const char* p_handle);
bool bip_int_read_img_hdl_hdr(const obx_pkt* p_pkt, char* p_handle);
// Matches a Type header against an operation table's texts; 0 when none.
uint8_t bip_match_get_type(const obx_pkt* p_pkt, bool* p_present);
uint8_t bip_match_put_type(const obx_pkt* p_pkt, bool* p_present);
// Application-parameters header of a packet walked for the given tags.
uint8_t bip_read_pkt_app_params(const obx_pkt* p_pkt, const uint8_t* tags, uint8_t n, const uint8_t** out);
inline constexpr uint8_t BIP_HI_IMG_HANDLE = 0x30, BIP_HI_IMG_DESCR = 0x71;
inline constexpr uint16_t BIP_MTU = 8080;
inline constexpr size_t BIP_REC_BUF_SIZE = 1712;

// A buffer of size bytes: a public pool up to the OBEX packet threshold, the
// large pool above it (parser states, body copies, kept answers).
inline void* bip_getbuf(size_t size) {
  if (size < 1712) return GKI_getbuf(static_cast<uint32_t>(size));
  if (size <= GKI_get_pool_bufsize(GKI_POOL_ID_4)) return GKI_getpoolbuf(GKI_POOL_ID_4);
  return nullptr;
}
