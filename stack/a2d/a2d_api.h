// A2DP support: the source or sink service record, the search of a peer's
// record, and the media-codec information elements of SBC, MPEG-1,2 Audio
// and MPEG-2,4 AAC (A2DP v1.2, 4.3 to 4.5) with the SBC media payload header.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/sdp/sdp_api.h"

// Defines the constants, field layouts and calls shared by the A2DP record code and the codec
// element code. A codec structure is filled by the caller and packed by a Bld function, or filled
// by the matching Pars function from received bytes. Its fields mostly hold option bits as they
// stand in the element, not decoded values, so a capability can name several options at once and a
// configuration one. The record calls depend on A2D_Init having set the AVDTP version.
inline constexpr uint16_t A2D_AVDT_VERSION = 0x0102;
inline constexpr uint16_t UUID_SERVCLASS_AUDIO_SOURCE = 0x110A;
inline constexpr uint16_t UUID_SERVCLASS_AUDIO_SINK = 0x110B;
inline constexpr uint16_t UUID_SERVCLASS_ADV_AUDIO_DISTRIBUTION = 0x110D;
inline constexpr uint16_t UUID_PROTOCOL_AVDTP = 0x0019;
// The profile version written to the profile descriptor list. It is separate from
// A2D_AVDT_VERSION, though both now read 1.2.
inline constexpr uint16_t A2D_VERSION = 0x0102;
inline constexpr uint16_t ATTR_ID_SUPPORTED_FEATURES = 0x0311;
// An attribute identifier; its equality with the version numbers above is a coincidence.
inline constexpr uint16_t ATTR_ID_PROVIDER_NAME = 0x0102;

// Results.
inline constexpr uint8_t A2D_SUCCESS = 0;
inline constexpr uint8_t A2D_FAIL = 10;
inline constexpr uint8_t A2D_BUSY = 11;
inline constexpr uint8_t A2D_INVALID_PARAMS = 12;
inline constexpr uint8_t A2D_WRONG_CODEC = 13;
// The codes from here on each name the field that failed a parser's check, while the smaller ones
// describe the call as a whole.
inline constexpr uint8_t A2D_BAD_SAMP_FREQ = 0xC3;
inline constexpr uint8_t A2D_BAD_CH_MODE = 0xC5;
inline constexpr uint8_t A2D_BAD_SUBBANDS = 0xC7;
inline constexpr uint8_t A2D_BAD_ALLOC_MTHD = 0xC9;
inline constexpr uint8_t A2D_BAD_MIN_BITPOOL = 0xCB;
inline constexpr uint8_t A2D_BAD_MAX_BITPOOL = 0xCD;
inline constexpr uint8_t A2D_BAD_LAYER = 0xCF;
inline constexpr uint8_t A2D_BAD_BIT_RATE = 0xD4;
inline constexpr uint8_t A2D_BAD_OBJ_TYPE = 0xD6;
inline constexpr uint8_t A2D_BAD_CHANNEL = 0xD8;
inline constexpr uint8_t A2D_BAD_BLOCK_LEN = 0xDD;

inline constexpr uint8_t A2D_MEDIA_CT_SBC = 0;
inline constexpr uint8_t A2D_MEDIA_CT_M12 = 1;
inline constexpr uint8_t A2D_MEDIA_CT_M24 = 2;

// SBC field bits.
inline constexpr uint8_t A2D_SBC_IE_SAMP_FREQ_MSK = 0xF0;
inline constexpr uint8_t A2D_SBC_IE_SAMP_FREQ_16 = 0x80;
inline constexpr uint8_t A2D_SBC_IE_SAMP_FREQ_32 = 0x40;
inline constexpr uint8_t A2D_SBC_IE_SAMP_FREQ_44 = 0x20;
inline constexpr uint8_t A2D_SBC_IE_SAMP_FREQ_48 = 0x10;
// Shares one byte with the sampling frequency: 44.1 kHz and joint stereo give 0x20 | 0x01 = 0x21.
inline constexpr uint8_t A2D_SBC_IE_CH_MD_MSK = 0x0F;
inline constexpr uint8_t A2D_SBC_IE_CH_MD_MONO = 0x08;
inline constexpr uint8_t A2D_SBC_IE_CH_MD_DUAL = 0x04;
inline constexpr uint8_t A2D_SBC_IE_CH_MD_STEREO = 0x02;
inline constexpr uint8_t A2D_SBC_IE_CH_MD_JOINT = 0x01;
// Block length, subbands and allocation share the next byte, and their masks 0xF0, 0x0C and 0x03
// do not overlap. 16 blocks, 8 subbands and loudness give 0x10 | 0x04 | 0x01 = 0x15.
inline constexpr uint8_t A2D_SBC_IE_BLOCKS_MSK = 0xF0;
inline constexpr uint8_t A2D_SBC_IE_BLOCKS_4 = 0x80;
inline constexpr uint8_t A2D_SBC_IE_BLOCKS_8 = 0x40;
inline constexpr uint8_t A2D_SBC_IE_BLOCKS_12 = 0x20;
inline constexpr uint8_t A2D_SBC_IE_BLOCKS_16 = 0x10;
inline constexpr uint8_t A2D_SBC_IE_SUBBAND_MSK = 0x0C;
inline constexpr uint8_t A2D_SBC_IE_SUBBAND_4 = 0x08;
inline constexpr uint8_t A2D_SBC_IE_SUBBAND_8 = 0x04;
inline constexpr uint8_t A2D_SBC_IE_ALLOC_MD_MSK = 0x03;
inline constexpr uint8_t A2D_SBC_IE_ALLOC_MD_S = 0x02;
inline constexpr uint8_t A2D_SBC_IE_ALLOC_MD_L = 0x01;
inline constexpr uint8_t A2D_SBC_IE_MIN_BITPOOL = 2;
inline constexpr uint8_t A2D_SBC_IE_MAX_BITPOOL = 250;
// The lengths do not count the length byte itself, so an SBC element takes 7 bytes in a buffer and
// an AAC element takes 9.
inline constexpr uint8_t A2D_SBC_INFO_LEN = 6;
inline constexpr uint8_t A2D_M12_INFO_LEN = 6;
inline constexpr uint8_t A2D_M24_INFO_LEN = 8;

// The first five fields are the bits defined above, in place and unshifted; the bitpools are plain
// numbers.
struct a2d_sbc_cie {
  uint8_t samp_freq;
  uint8_t ch_mode;
  uint8_t block_len;
  uint8_t num_subbands;
  uint8_t alloc_mthd;
  uint8_t max_bitpool;
  uint8_t min_bitpool;
};
// The layer is held shifted down to bits 0 to 2, and bitrate is a 15-bit set of options, not a
// rate.
struct a2d_m12_cie {
  uint8_t layer;
  uint8_t crc;
  uint8_t ch_mode;
  uint8_t mpf;
  uint8_t samp_freq;
  uint8_t vbr;
  uint16_t bitrate;
};
// samp_freq is a 12-bit option set kept in the upper bits, so its low four bits are zero. Here
// bitrate is a number of up to 23 bits.
struct a2d_m24_cie {
  uint8_t obj_type;
  uint16_t samp_freq;
  uint8_t chnl;
  uint8_t vbr;
  uint32_t bitrate;
};

// The names point into the discovery database and are valid only as long as its contents are. A
// name the peer did not give is null with length 0.
struct a2d_service_info {
  uint16_t service_len;
  uint16_t provider_len;
  const char* p_service_name;
  const char* p_provider_name;
  uint16_t features;
  uint16_t avdt_version;
};
using a2d_find_cback = void (*)(BOOLEAN found, a2d_service_info* p_service);

// The caller owns the database, which must stay in place until the callback has run. With p_attrs
// null a default list is used and num_attr is ignored.
struct a2d_sdp_db_params {
  uint32_t db_len;
  uint16_t num_attr;
  const uint16_t* p_attrs;
  sdp_discovery_db* p_db;
};

void A2D_Init();
void a2d_set_avdt_sdp_ver(uint16_t avdt_sdp_ver);
uint8_t A2D_AddRecord(uint16_t service_uuid, const char* p_service_name, const char* p_provider_name,
                      uint16_t features, uint32_t sdp_handle);
uint8_t A2D_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, const a2d_sdp_db_params* p_db,
                        a2d_find_cback p_cback);
// Returns 0 for no bit, 1 for exactly one and 2 for more than one, not the true count.
uint8_t A2D_BitsSet(uint8_t num);
uint8_t A2D_BldSbcInfo(uint8_t media_type, const a2d_sbc_cie* p_ie, uint8_t* p_result);
uint8_t A2D_ParsSbcInfo(a2d_sbc_cie* p_ie, const uint8_t* p_info, BOOLEAN for_caps);
void A2D_BldSbcMplHdr(uint8_t* p_dst, BOOLEAN frag, BOOLEAN start, BOOLEAN last, uint8_t num);
void A2D_ParsSbcMplHdr(const uint8_t* p_src, BOOLEAN* p_frag, BOOLEAN* p_start, BOOLEAN* p_last, uint8_t* p_num);
uint8_t A2D_BldM12Info(uint8_t media_type, const a2d_m12_cie* p_ie, uint8_t* p_result);
uint8_t A2D_ParsM12Info(a2d_m12_cie* p_ie, const uint8_t* p_info, BOOLEAN for_caps);
uint8_t A2D_BldM24Info(uint8_t media_type, const a2d_m24_cie* p_ie, uint8_t* p_result);
uint8_t A2D_ParsM24Info(a2d_m24_cie* p_ie, const uint8_t* p_info, BOOLEAN for_caps);
