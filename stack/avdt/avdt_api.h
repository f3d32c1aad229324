// AVDTP's service interface: registration, stream endpoints, the signalling
// requests and answers of the upper layer, media and reports, and the records
// and callback events by which AVDTP reports back. Everything is called in
// the stack task; callbacks run synchronously in it.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Two kinds of key run through this interface: a peer address for discovery, capabilities and the
// connection, and a handle from AVDT_CreateStream for everything on one stream. The usual path is
// register, create a stream, discover the peer's endpoints, read their capabilities into an
// avdt_cfg, open with a chosen seid, then start and write media. A return code says only whether a
// request was taken up. Its outcome arrives as a CFM event with the matching member of avdt_ctrl,
// while IND events report what the peer did, and some of them need an answer through a Rsp call.
inline constexpr uint16_t AVDT_PSM = 0x0019;

// Results of the API calls.
inline constexpr uint8_t AVDT_SUCCESS = 0;
inline constexpr uint8_t AVDT_BAD_PARAMS = 1;
// Also returned when the report channel is not open, or a media buffer is set without a media
// callback, not just when blocks or buffers run out.
inline constexpr uint8_t AVDT_NO_RESOURCES = 2;
inline constexpr uint8_t AVDT_BAD_HANDLE = 3;
inline constexpr uint8_t AVDT_BUSY = 4;
// This value and the next equal AVDT_ERR_BAD_STATE and AVDT_ERR_RESOURCE. Return codes and the
// err_code of a callback are separate sets and must not be compared with each other.
inline constexpr uint8_t AVDT_WRITE_FAIL = 0x31;
inline constexpr uint8_t AVDT_OUT_OF_BUFFERS = 0x81;

// Error codes of the signalling (AVDTP v1.2, 8.20.6.2) and the local ones.
inline constexpr uint8_t AVDT_ERR_HEADER = 0x01;
inline constexpr uint8_t AVDT_ERR_CONNECT = 0x07;  // signalling channel lost
inline constexpr uint8_t AVDT_ERR_TIMEOUT = 0x08;
inline constexpr uint8_t AVDT_ERR_LENGTH = 0x11;
inline constexpr uint8_t AVDT_ERR_SEID = 0x12;
inline constexpr uint8_t AVDT_ERR_IN_USE = 0x13;
inline constexpr uint8_t AVDT_ERR_NOT_IN_USE = 0x14;
inline constexpr uint8_t AVDT_ERR_CATEGORY = 0x17;
inline constexpr uint8_t AVDT_ERR_PAYLOAD = 0x18;
inline constexpr uint8_t AVDT_ERR_NSC = 0x19;
inline constexpr uint8_t AVDT_ERR_INVALID_CAP = 0x1A;
inline constexpr uint8_t AVDT_ERR_RECOV_TYPE = 0x22;
inline constexpr uint8_t AVDT_ERR_MEDIA_TRANS = 0x23;
inline constexpr uint8_t AVDT_ERR_RECOV_FMT = 0x25;
inline constexpr uint8_t AVDT_ERR_ROHC_FMT = 0x26;
inline constexpr uint8_t AVDT_ERR_CP_FMT = 0x27;
inline constexpr uint8_t AVDT_ERR_MUX_FMT = 0x28;
inline constexpr uint8_t AVDT_ERR_UNSUP_CFG = 0x29;
inline constexpr uint8_t AVDT_ERR_BAD_STATE = 0x31;
inline constexpr uint8_t AVDT_ERR_SERVICE = 0x80;
inline constexpr uint8_t AVDT_ERR_RESOURCE = 0x81;

// Service categories and their bits in psc_mask (1 << category).
inline constexpr uint8_t AVDT_CAT_TRANS = 1;
inline constexpr uint8_t AVDT_CAT_REPORT = 2;
inline constexpr uint8_t AVDT_CAT_RECOV = 3;
inline constexpr uint8_t AVDT_CAT_PROTECT = 4;
inline constexpr uint8_t AVDT_CAT_HDRCMP = 5;
inline constexpr uint8_t AVDT_CAT_MUX = 6;
inline constexpr uint8_t AVDT_CAT_CODEC = 7;
inline constexpr uint8_t AVDT_CAT_DELAY_RPT = 8;
// Highest category known here; a new one must raise it.
inline constexpr uint8_t AVDT_CAT_MAX_CUR = 8;
inline constexpr uint16_t AVDT_PSC_TRANS = 1 << AVDT_CAT_TRANS;
inline constexpr uint16_t AVDT_PSC_REPORT = 1 << AVDT_CAT_REPORT;
inline constexpr uint16_t AVDT_PSC_RECOV = 1 << AVDT_CAT_RECOV;
inline constexpr uint16_t AVDT_PSC_HDRCMP = 1 << AVDT_CAT_HDRCMP;
inline constexpr uint16_t AVDT_PSC_MUX = 1 << AVDT_CAT_MUX;
// Bit 8 gives 0x100, which is why psc_mask needs 16 bits.
inline constexpr uint16_t AVDT_PSC_DELAY_RPT = 1 << AVDT_CAT_DELAY_RPT;
// Capabilities an endpoint may offer (codec and protection are counted apart).
inline constexpr uint16_t AVDT_PSC = AVDT_PSC_TRANS | AVDT_PSC_REPORT | AVDT_PSC_MUX | AVDT_PSC_DELAY_RPT;

// Endpoint types and not-supported commands.
inline constexpr uint8_t AVDT_TSEP_SRC = 0;
inline constexpr uint8_t AVDT_TSEP_SNK = 1;
// Bits for nsc_mask that can be combined: 0x01 | 0x04 marks both suspend and security as
// unsupported.
inline constexpr uint16_t AVDT_NSC_SUSPEND = 0x01;
inline constexpr uint16_t AVDT_NSC_RECONFIG = 0x02;
inline constexpr uint16_t AVDT_NSC_SECURITY = 0x04;

inline constexpr uint8_t AVDT_MEDIA_AUDIO = 0;
inline constexpr uint8_t AVDT_SEID_MIN = 1;
// Requests that name a peer endpoint for opening or capabilities refuse a seid outside 1 to 62
// before anything is sent.
inline constexpr uint8_t AVDT_SEID_MAX = 62;
// Handles run from 1 to this number, so 0 can never name a stream.
inline constexpr uint8_t AVDT_NUM_SEPS = 3;    // stream blocks
// Each peer takes one block, so two peers can be served at once.
inline constexpr uint8_t AVDT_NUM_LINKS = 2;   // channel blocks
inline constexpr uint8_t AVDT_CODEC_SIZE = 10;    // length byte and up to 9 codec bytes
inline constexpr uint8_t AVDT_PROTECT_SIZE = 90;  // content-protection elements, each with its length byte

// Headroom a media packet given to AVDT_WriteReq must have: the RTP header
// and the lower layers' headers.
inline constexpr uint16_t AVDT_MEDIA_HDR_SIZE = 12;
// 13 bytes for the lower layers plus the 12 of AVDT_MEDIA_HDR_SIZE; AVDT_SendReport leaves the
// same 13 in front of its reports.
inline constexpr uint16_t AVDT_MEDIA_OFFSET = 25;

// Report packet types.
inline constexpr uint8_t AVDT_RTCP_PT_SR = 200;
inline constexpr uint8_t AVDT_RTCP_PT_RR = 201;
inline constexpr uint8_t AVDT_RTCP_PT_SDES = 202;
inline constexpr uint8_t AVDT_RTCP_SDES_CNAME = 1;
// AVDT_SendReport cuts longer names to this length.
inline constexpr uint8_t AVDT_MAX_CNAME_SIZE = 28;

// Configuration record: the capabilities of an endpoint or the configuration
// of a stream.
struct avdt_cfg {
  // With a length byte of 6, bytes 1 to 6 hold the information. AVDT_SendReport derives the
  // sender's identifier from bytes 1 and 2.
  uint8_t codec_info[AVDT_CODEC_SIZE];      // [0] length, then the codec information
  uint8_t protect_info[AVDT_PROTECT_SIZE];  // elements, each a length byte and its bytes
  uint8_t num_codec;
  // Protection and codec are signalled by these counts, as AVDT_PSC contains no bit for either.
  uint8_t num_protect;
  // AVDT_ReconfigReq sets this to 0 in the record it is given.
  uint16_t psc_mask;
  uint8_t recov_type;
  uint8_t recov_mrws;
  uint8_t recov_mnmp;
  uint8_t hdrcmp_mask;
  uint8_t mux_mask;  // 0x80 fragmentation
  // Must be nonzero for AVDT_WriteDataReq to accept data.
  uint8_t mux_tsid_media;
  uint8_t mux_tcid_media;
  // Sent in the upper five bits of a byte, so only values up to 31 survive the shift.
  uint8_t mux_tsid_report;
  uint8_t mux_tcid_report;
  uint8_t mux_tsid_recov;
  uint8_t mux_tcid_recov;
};

// Header of every callback's data.
struct avdt_sig_hdr {
  uint8_t err_code;
  uint8_t err_param;
  // Ties an answer to its command: take it from the indication and hand it back in the matching
  // Rsp call.
  uint8_t label;
  uint8_t seid;
  uint8_t sig_id;
  uint8_t ccb_idx;
};

struct avdt_sep_info {
  uint8_t in_use;
  uint8_t seid;
  uint8_t media_type;
  uint8_t tsep;
};

// Control callback events.
inline constexpr uint8_t AVDT_EVT_DISCOVER_CFM = 0;
inline constexpr uint8_t AVDT_EVT_GETCAP_CFM = 1;
inline constexpr uint8_t AVDT_EVT_OPEN_CFM = 2;
inline constexpr uint8_t AVDT_EVT_OPEN_IND = 3;
inline constexpr uint8_t AVDT_EVT_CONFIG_IND = 4;
inline constexpr uint8_t AVDT_EVT_START_CFM = 5;
inline constexpr uint8_t AVDT_EVT_START_IND = 6;
inline constexpr uint8_t AVDT_EVT_SUSPEND_CFM = 7;
inline constexpr uint8_t AVDT_EVT_SUSPEND_IND = 8;
inline constexpr uint8_t AVDT_EVT_CLOSE_CFM = 9;
inline constexpr uint8_t AVDT_EVT_CLOSE_IND = 10;
inline constexpr uint8_t AVDT_EVT_RECONFIG_CFM = 11;
inline constexpr uint8_t AVDT_EVT_RECONFIG_IND = 12;
inline constexpr uint8_t AVDT_EVT_SECURITY_CFM = 13;
inline constexpr uint8_t AVDT_EVT_SECURITY_IND = 14;
inline constexpr uint8_t AVDT_EVT_WRITE_CFM = 15;
inline constexpr uint8_t AVDT_EVT_CONNECT_IND = 16;
inline constexpr uint8_t AVDT_EVT_DISCONNECT_IND = 17;
inline constexpr uint8_t AVDT_EVT_REPORT_CONN = 18;
inline constexpr uint8_t AVDT_EVT_REPORT_DISCONN = 19;
inline constexpr uint8_t AVDT_EVT_DELAY_REPORT_IND = 20;
inline constexpr uint8_t AVDT_EVT_DELAY_REPORT_CFM = 21;

struct avdt_discover_data {
  avdt_sig_hdr hdr;
  // Number of valid entries in p_sep_info.
  uint8_t num_seps;
  avdt_sep_info* p_sep_info;
};
struct avdt_config_data {
  avdt_sig_hdr hdr;
  avdt_cfg* p_cfg;
  uint8_t int_seid;
};
struct avdt_open_data {
  avdt_sig_hdr hdr;
  uint16_t peer_mtu;
  uint16_t lcid;
};
struct avdt_security_data {
  avdt_sig_hdr hdr;
  uint8_t* p_data;
  uint16_t len;
};
struct avdt_delay_rpt_data {
  avdt_sig_hdr hdr;
  uint16_t delay;
};

// Data of a control callback: the record that matches the event.
union avdt_ctrl {
  // Every record here begins with this header, so err_code can be read through hdr before looking
  // at the member for the event.
  avdt_sig_hdr hdr;
  avdt_discover_data discover_cfm;
  avdt_config_data getcap_cfm;    // p_cfg: the requester's record
  avdt_open_data open_cfm;
  avdt_open_data open_ind;
  avdt_config_data config_ind;
  avdt_config_data reconfig_cfm;  // p_cfg: the configuration in force
  avdt_config_data reconfig_ind;
  avdt_security_data security_cfm;
  avdt_security_data security_ind;
  avdt_delay_rpt_data delay_rpt_cmd;
};

using avdt_ctrl_cback = void (*)(uint8_t handle, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p_data);
using avdt_data_cback = void (*)(uint8_t handle, BT_HDR* p_pkt, uint32_t time_stamp, uint8_t m_pt);
using avdt_media_cback = void (*)(uint8_t handle, uint8_t* p_payload, uint32_t payload_len, uint32_t time_stamp,
                                  uint16_t seq_num, uint8_t m_pt, uint8_t marker);

struct avdt_sender_info {
  uint32_t ntp_sec;
  uint32_t ntp_frac;
  uint32_t rtp_time;
  uint32_t pkt_count;
  uint32_t octet_count;
};
struct avdt_report_blk {
  uint8_t frag_lost;
  // Only the low 24 bits are sent, and AVDT_SendReport clears the rest in this record.
  uint32_t packet_lost;
  uint32_t seq_num_rcvd;
  uint32_t jitter;
  uint32_t lsr;
  uint32_t dlsr;
};
// The type passed along selects the member: sr for AVDT_RTCP_PT_SR, rr for AVDT_RTCP_PT_RR, cname
// for AVDT_RTCP_PT_SDES. Nothing in the union itself records which one was filled.
union avdt_report_data {
  avdt_sender_info sr;
  avdt_report_blk rr;
  // Text ending in a zero byte unless it fills the whole limit; null sends an empty name.
  uint8_t* cname;
};
using avdt_report_cback = void (*)(uint8_t handle, uint8_t type, avdt_report_data* p_data);

struct avdt_stream_cfg {
  avdt_cfg cfg;
  // Mandatory; AVDT_CreateStream refuses a null here.
  avdt_ctrl_cback p_ctrl_cback;
  avdt_data_cback p_data_cback;
  // Needed before AVDT_SetMediaBuf accepts a buffer.
  avdt_media_cback p_media_cback;
  avdt_report_cback p_report_cback;
  uint16_t mtu;
  uint16_t flush_to;
  // AVDT_TSEP_SRC or AVDT_TSEP_SNK; it also decides which report types the stream may send.
  uint8_t tsep;
  uint8_t media_type;
  uint16_t nsc_mask;
};

struct avdt_reg_params {
  uint16_t ctrl_mtu;
  uint8_t ret_tout;
  uint8_t sig_tout;
  uint8_t idle_tout;
  // Applies to the signalling channel in both directions; media and report channels are registered
  // with 0.
  uint8_t sec_mask;
};

void AVDT_Register(const avdt_reg_params* p_reg, avdt_ctrl_cback p_cback);
void AVDT_Deregister();
// Writes *p_handle only on success.
uint8_t AVDT_CreateStream(uint8_t* p_handle, const avdt_stream_cfg* p_cs);
uint8_t AVDT_RemoveStream(uint8_t handle);
uint8_t AVDT_DiscoverReq(const BD_ADDR bd_addr, avdt_sep_info* p_sep_info, uint8_t max_seps, avdt_ctrl_cback p_cback);
uint8_t AVDT_GetCapReq(const BD_ADDR bd_addr, uint8_t seid, avdt_cfg* p_cfg, avdt_ctrl_cback p_cback);
uint8_t AVDT_GetAllCapReq(const BD_ADDR bd_addr, uint8_t seid, avdt_cfg* p_cfg, avdt_ctrl_cback p_cback);
uint8_t AVDT_OpenReq(uint8_t handle, const BD_ADDR bd_addr, uint8_t seid, avdt_cfg* p_cfg);
uint8_t AVDT_ConfigRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t category);
uint8_t AVDT_StartReq(const uint8_t* p_handles, uint8_t num_handles);
// Takes 1 to AVDT_MAX_MULTI handles, as AVDT_StartReq does.
uint8_t AVDT_SuspendReq(const uint8_t* p_handles, uint8_t num_handles);
uint8_t AVDT_CloseReq(uint8_t handle);
uint8_t AVDT_AbortReq(uint8_t handle);
uint8_t AVDT_ReconfigReq(uint8_t handle, avdt_cfg* p_cfg);
uint8_t AVDT_ReconfigRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t category);
uint8_t AVDT_SecurityReq(uint8_t handle, uint8_t* p_data, uint16_t len);
uint8_t AVDT_SecurityRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t* p_data, uint16_t len);
uint8_t AVDT_DelayReport(uint8_t handle, uint8_t seid, uint16_t delay);
// The packet needs AVDT_MEDIA_OFFSET bytes of headroom, and m_pt is passed on unchanged, without a
// separate marker argument.
uint8_t AVDT_WriteReq(uint8_t handle, BT_HDR* p_pkt, uint32_t time_stamp, uint8_t m_pt);
uint8_t AVDT_WriteDataReq(uint8_t handle, uint8_t* p_data, uint32_t data_len, uint32_t time_stamp, uint8_t m_pt,
                          uint8_t marker);
// The pointer is kept, so the buffer must stay valid until it is replaced or cleared with null.
uint8_t AVDT_SetMediaBuf(uint8_t handle, uint8_t* p_buf, uint32_t buf_len);
uint8_t AVDT_SendReport(uint8_t handle, uint8_t type, avdt_report_data* p_data);
uint8_t AVDT_ConnectReq(const BD_ADDR bd_addr, uint8_t sec_mask, avdt_ctrl_cback p_cback);
uint8_t AVDT_DisconnectReq(const BD_ADDR bd_addr, avdt_ctrl_cback p_cback);
// Pass 0 as handle to search by address alone; a null address is allowed when the handle suffices.
uint16_t AVDT_GetSignalChannel(uint8_t handle, const BD_ADDR bd_addr);
uint16_t AVDT_GetL2CapChannel(uint8_t handle);
// AVDT_Register sets the warning level itself, so choose another level after registering.
uint8_t AVDT_SetTraceLevel(uint8_t new_level);
void AVDT_WriteMultiAv(void* p_unused);
