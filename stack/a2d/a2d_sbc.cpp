// Codec information elements of A2DP (A2DP v1.2, 4.3 SBC, 4.4 MPEG-1,2
// Audio, 4.5 MPEG-2,4 AAC): build, parse, and the check that a configuration
// selects exactly one option per field; the SBC media payload header (4.3.4).
#include "stack/a2d/a2d_api.h"

// Packs codec settings into the bytes of an A2DP element and unpacks them again. The Bld functions
// refuse values that do not fit their fields before writing anything. The Pars functions check
// length and codec type, fill the structure and, for a configuration, require a single choice in
// the option fields by means of this function and bits16. Both tell one bit from several by
// clearing the lowest: 0x20 & 0x1F is 0, so the result is 1, while 0x30 & 0x2F leaves 0x20, so it
// is 2.
uint8_t A2D_BitsSet(uint8_t num) {
  if (num == 0) return 0;
  return (num & (num - 1)) == 0 ? 1 : 2;
}

namespace {
// The wide form is needed for 16-bit fields: passed to A2D_BitsSet, 0x0100 would be cut to 0 and
// count as no choice.
uint8_t bits16(uint16_t v) {
  if (v == 0) return 0;
  return (v & (v - 1)) == 0 ? 1 : 2;
}
}  // namespace

uint8_t A2D_BldSbcInfo(uint8_t media_type, const a2d_sbc_cie* p_ie, uint8_t* p_result) {
  // A bit outside a field's mask would spill into its neighbour in the shared byte, so it is
  // refused. Several bits within the mask are accepted, since a capability may offer several
  // options.
  if (p_ie == nullptr || p_result == nullptr || (p_ie->samp_freq & ~A2D_SBC_IE_SAMP_FREQ_MSK) ||
      (p_ie->ch_mode & ~A2D_SBC_IE_CH_MD_MSK) || (p_ie->block_len & ~A2D_SBC_IE_BLOCKS_MSK) ||
      (p_ie->num_subbands & ~A2D_SBC_IE_SUBBAND_MSK) || (p_ie->alloc_mthd & ~A2D_SBC_IE_ALLOC_MD_MSK) ||
      p_ie->min_bitpool < A2D_SBC_IE_MIN_BITPOOL || p_ie->min_bitpool > A2D_SBC_IE_MAX_BITPOOL ||
      p_ie->max_bitpool < A2D_SBC_IE_MIN_BITPOOL || p_ie->max_bitpool > A2D_SBC_IE_MAX_BITPOOL ||
      p_ie->min_bitpool > p_ie->max_bitpool)
    return A2D_INVALID_PARAMS;
  // The caller's buffer needs room for 7 bytes: this length byte and the 6 it counts.
  p_result[0] = A2D_SBC_INFO_LEN;
  p_result[1] = media_type;
  p_result[2] = A2D_MEDIA_CT_SBC;
  p_result[3] = uint8_t(p_ie->samp_freq | p_ie->ch_mode);
  p_result[4] = uint8_t(p_ie->block_len | p_ie->num_subbands | p_ie->alloc_mthd);
  p_result[5] = p_ie->min_bitpool;
  p_result[6] = p_ie->max_bitpool;
  return A2D_SUCCESS;
}

uint8_t A2D_ParsSbcInfo(a2d_sbc_cie* p_ie, const uint8_t* p_info, BOOLEAN for_caps) {
  if (p_ie == nullptr || p_info == nullptr) return A2D_INVALID_PARAMS;
  // On a mismatch the structure is left as it was. Past this point it is filled, even if an error
  // is returned below.
  if (p_info[0] != A2D_SBC_INFO_LEN || p_info[2] != A2D_MEDIA_CT_SBC) return A2D_WRONG_CODEC;
  p_ie->samp_freq = p_info[3] & A2D_SBC_IE_SAMP_FREQ_MSK;
  p_ie->ch_mode = p_info[3] & A2D_SBC_IE_CH_MD_MSK;
  p_ie->block_len = p_info[4] & A2D_SBC_IE_BLOCKS_MSK;
  p_ie->num_subbands = p_info[4] & A2D_SBC_IE_SUBBAND_MSK;
  p_ie->alloc_mthd = p_info[4] & A2D_SBC_IE_ALLOC_MD_MSK;
  p_ie->min_bitpool = p_info[5];
  p_ie->max_bitpool = p_info[6];
  uint8_t status = A2D_SUCCESS;
  if (p_ie->min_bitpool < A2D_SBC_IE_MIN_BITPOOL || p_ie->min_bitpool > A2D_SBC_IE_MAX_BITPOOL)
    status = A2D_BAD_MIN_BITPOOL;
  // Runs after the minimum check and overrides it: 1 and 1 give A2D_BAD_MAX_BITPOOL. A minimum of
  // 40 with a maximum of 30 fails here too, though both are in range.
  if (p_ie->max_bitpool < A2D_SBC_IE_MIN_BITPOOL || p_ie->max_bitpool > A2D_SBC_IE_MAX_BITPOOL ||
      p_ie->max_bitpool < p_ie->min_bitpool)
    status = A2D_BAD_MAX_BITPOOL;
  // Capabilities may offer several options per field, so only the bitpool range matters for them.
  if (for_caps) return status;
  // A configuration names one option per field; the last failing check decides.
  uint8_t field = A2D_SUCCESS;
  if (A2D_BitsSet(p_ie->samp_freq) != 1) field = A2D_BAD_SAMP_FREQ;
  if (A2D_BitsSet(p_ie->ch_mode) != 1) field = A2D_BAD_CH_MODE;
  if (A2D_BitsSet(p_ie->block_len) != 1) field = A2D_BAD_BLOCK_LEN;
  if (A2D_BitsSet(p_ie->num_subbands) != 1) field = A2D_BAD_SUBBANDS;
  if (A2D_BitsSet(p_ie->alloc_mthd) != 1) field = A2D_BAD_ALLOC_MTHD;
  // A field error takes precedence over a bitpool error.
  return field != A2D_SUCCESS ? field : status;
}

// The frame count has four bits, so a larger num is cut: 17 is written as 1.
void A2D_BldSbcMplHdr(uint8_t* p_dst, BOOLEAN frag, BOOLEAN start, BOOLEAN last, uint8_t num) {
  if (p_dst == nullptr) return;
  *p_dst = uint8_t((frag ? 0x80 : 0) | (start ? 0x40 : 0) | (last ? 0x20 : 0) | (num & 0x0F));
}

void A2D_ParsSbcMplHdr(const uint8_t* p_src, BOOLEAN* p_frag, BOOLEAN* p_start, BOOLEAN* p_last, uint8_t* p_num) {
  // With any pointer null nothing is written, so the outputs keep their former values.
  if (!p_src || !p_frag || !p_start || !p_last || !p_num) return;
  *p_frag = (*p_src & 0x80) ? TRUE : FALSE;
  *p_start = (*p_src & 0x40) ? TRUE : FALSE;
  *p_last = (*p_src & 0x20) ? TRUE : FALSE;
  *p_num = *p_src & 0x0F;
}

uint8_t A2D_BldM12Info(uint8_t media_type, const a2d_m12_cie* p_ie, uint8_t* p_result) {
  if (p_ie == nullptr || p_result == nullptr || (p_ie->layer & ~0x07) || (p_ie->ch_mode & ~0x0F) ||
      (p_ie->samp_freq & ~0x3F) || (p_ie->bitrate & ~0x7FFF))
    return A2D_INVALID_PARAMS;
  p_result[0] = A2D_M12_INFO_LEN;
  p_result[1] = media_type;
  p_result[2] = A2D_MEDIA_CT_M12;
  // Layer bits 0 to 2 move up to bits 5 to 7: layer 1 with CRC and channel mode 0x02 gives 0x20 |
  // 0x10 | 0x02 = 0x32.
  p_result[3] = uint8_t(p_ie->layer << 5 | (p_ie->crc ? 0x10 : 0) | p_ie->ch_mode);
  p_result[4] = uint8_t((p_ie->mpf ? 0x40 : 0) | p_ie->samp_freq);
  // The top bit carries the VBR flag, which is why bitrate is limited to 15 bits: 0x4000 with VBR
  // becomes C0 00.
  p_result[5] = uint8_t((p_ie->vbr ? 0x80 : 0) | (p_ie->bitrate >> 8));
  p_result[6] = uint8_t(p_ie->bitrate);
  return A2D_SUCCESS;
}

uint8_t A2D_ParsM12Info(a2d_m12_cie* p_ie, const uint8_t* p_info, BOOLEAN for_caps) {
  if (p_ie == nullptr || p_info == nullptr) return A2D_INVALID_PARAMS;
  if (p_info[0] != A2D_M12_INFO_LEN || p_info[2] != A2D_MEDIA_CT_M12) return A2D_WRONG_CODEC;
  p_ie->layer = p_info[3] >> 5;
  p_ie->crc = (p_info[3] >> 4) & 1;
  p_ie->ch_mode = p_info[3] & 0x0F;
  p_ie->mpf = (p_info[4] >> 6) & 1;
  p_ie->samp_freq = p_info[4] & 0x3F;
  p_ie->vbr = p_info[5] >> 7;
  p_ie->bitrate = uint16_t((p_info[5] & 0x7F) << 8 | p_info[6]);
  if (for_caps) return A2D_SUCCESS;
  uint8_t status = A2D_SUCCESS;
  if (A2D_BitsSet(p_ie->layer) != 1) status = A2D_BAD_LAYER;
  if (A2D_BitsSet(p_ie->ch_mode) != 1) status = A2D_BAD_CH_MODE;
  if (A2D_BitsSet(p_ie->samp_freq) != 1) status = A2D_BAD_SAMP_FREQ;
  // The bit rate is an option set in this codec, so a configuration must select exactly one. As
  // the last check, it hides the errors found before it.
  if (bits16(p_ie->bitrate) != 1) status = A2D_BAD_BIT_RATE;
  return status;
}

uint8_t A2D_BldM24Info(uint8_t media_type, const a2d_m24_cie* p_ie, uint8_t* p_result) {
  // Object type and sampling frequency must have their low four bits clear; in the frequency's
  // case those bits of the byte belong to the channels.
  if (p_ie == nullptr || p_result == nullptr || (p_ie->obj_type & 0x0F) || (p_ie->samp_freq & 0x000F) ||
      (p_ie->chnl & ~0x0C) || p_ie->bitrate > 0x7FFFFF)
    return A2D_INVALID_PARAMS;
  p_result[0] = A2D_M24_INFO_LEN;
  p_result[1] = media_type;
  p_result[2] = A2D_MEDIA_CT_M24;
  p_result[3] = p_ie->obj_type;
  p_result[4] = uint8_t(p_ie->samp_freq >> 8);
  // The frequency is split over two bytes: 0x0080 with channels 0x04 is written as 00 84.
  p_result[5] = uint8_t((p_ie->samp_freq & 0xF0) | p_ie->chnl);
  // The 23-bit rate goes out high byte first under the VBR flag: 320000 is 0x04E200, so with VBR
  // the bytes are 84 E2 00.
  p_result[6] = uint8_t((p_ie->vbr ? 0x80 : 0) | (p_ie->bitrate >> 16));
  p_result[7] = uint8_t(p_ie->bitrate >> 8);
  p_result[8] = uint8_t(p_ie->bitrate);
  return A2D_SUCCESS;
}

uint8_t A2D_ParsM24Info(a2d_m24_cie* p_ie, const uint8_t* p_info, BOOLEAN for_caps) {
  if (p_ie == nullptr || p_info == nullptr) return A2D_INVALID_PARAMS;
  if (p_info[0] != A2D_M24_INFO_LEN || p_info[2] != A2D_MEDIA_CT_M24) return A2D_WRONG_CODEC;
  // The low four bits are dropped here, so stray bits from the peer do not affect the check for a
  // single choice.
  p_ie->obj_type = p_info[3] & 0xF0;
  p_ie->samp_freq = uint16_t(p_info[4] << 8 | (p_info[5] & 0xF0));
  p_ie->chnl = p_info[5] & 0x0C;
  p_ie->vbr = p_info[6] >> 7;
  p_ie->bitrate = uint32_t(p_info[6] & 0x7F) << 16 | uint32_t(p_info[7]) << 8 | p_info[8];
  if (for_caps) return A2D_SUCCESS;
  uint8_t status = A2D_SUCCESS;
  if (A2D_BitsSet(p_ie->obj_type) != 1) status = A2D_BAD_OBJ_TYPE;
  if (bits16(p_ie->samp_freq) != 1) status = A2D_BAD_SAMP_FREQ;
  if (A2D_BitsSet(p_ie->chnl) != 1) status = A2D_BAD_CHANNEL;
  // The rate is a number here, so any non-zero value passes, whatever its number of bits.
  if (p_ie->bitrate == 0) status = A2D_BAD_BIT_RATE;
  return status;
}
