// SDP inside the stack: the control block with its channel blocks and local
// record database, and the routines the server, client and database share.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "stack/sdp/sdp_api.h"
#include "stack/sdp/sdp_l2c_if.h"

// Entry points called by the stack task.
void sdp_init();
// Channel timer (timer type 5): p_ccb is the SDP connection held in the entry's parameter word.
void sdp_conn_timeout(void* p_ccb);

inline constexpr uint16_t SDP_PSM = 0x0001;
inline constexpr uint16_t SDP_MTU_SIZE = 256;
inline constexpr uint16_t SDP_MAX_CONNECTIONS = 4;
inline constexpr uint16_t SDP_MAX_DISC_SERVER_RECS = 21;
inline constexpr uint16_t SDP_MAX_ATTR_LIST_BYTES = 240;
inline constexpr uint16_t SDP_MAX_SEARCH_HANDLES = 20;
inline constexpr uint32_t SDP_INACT_TIMEOUT = 30;
inline constexpr uint16_t SDP_MAX_LIST_BYTE_COUNT = 1000;
inline constexpr uint8_t SDP_MAX_CONTINUATION_LEN = 16;
inline constexpr uint16_t SDP_MAX_UUID_SEQ = 16;
inline constexpr uint16_t SDP_MAX_ATTR_SEQ = 16;
inline constexpr uint16_t SDP_MAX_ACCEPTED_SEQ = 15;
inline constexpr uint16_t SDP_DATA_BUF_OFFSET = 13;  // headroom for the lower layers
inline constexpr uint8_t SDP_PDU_POOL = GKI_POOL_ID_2;
inline constexpr uint16_t SDP_MAX_PARTIAL_ENTRY = 256;
inline constexpr uint16_t SDP_MIN_ATTR_BYTE_COUNT = 7;  // smallest legal MaximumAttributeByteCount

// PDU ids.
inline constexpr uint8_t SDP_PDU_ERROR_RESPONSE = 0x01;
inline constexpr uint8_t SDP_PDU_SERVICE_SEARCH_REQ = 0x02;
inline constexpr uint8_t SDP_PDU_SERVICE_SEARCH_RSP = 0x03;
inline constexpr uint8_t SDP_PDU_SERVICE_ATTR_REQ = 0x04;
inline constexpr uint8_t SDP_PDU_SERVICE_ATTR_RSP = 0x05;
inline constexpr uint8_t SDP_PDU_SERVICE_SEARCH_ATTR_REQ = 0x06;
inline constexpr uint8_t SDP_PDU_SERVICE_SEARCH_ATTR_RSP = 0x07;

// Error codes of an error response.
inline constexpr uint16_t SDP_INVALID_SERV_REC_HDL = 0x0002;
inline constexpr uint16_t SDP_INVALID_REQ_SYNTAX = 0x0003;
inline constexpr uint16_t SDP_INVALID_PDU_SIZE_ERR = 0x0004;
inline constexpr uint16_t SDP_INVALID_CONT_STATE_ERR = 0x0005;
inline constexpr uint16_t SDP_NO_RESOURCES_ERR = 0x0006;

// Header size indexes.
inline constexpr uint8_t SIZE_ONE_BYTE = 0;
inline constexpr uint8_t SIZE_TWO_BYTES = 1;
inline constexpr uint8_t SIZE_FOUR_BYTES = 2;
inline constexpr uint8_t SIZE_EIGHT_BYTES = 3;
inline constexpr uint8_t SIZE_SIXTEEN_BYTES = 4;
inline constexpr uint8_t SIZE_IN_NEXT_BYTE = 5;
inline constexpr uint8_t SIZE_IN_NEXT_WORD = 6;
inline constexpr uint8_t SIZE_IN_NEXT_LONG = 7;

struct sdp_local_attr {
  uint32_t len;
  uint16_t value_off;  // position of the value in the owning record's pad
  uint16_t id;
  uint8_t type;
};

struct sdp_local_record {
  uint32_t record_handle;
  uint32_t free_pad_ptr;
  uint16_t num_attributes;
  sdp_local_attr attribute[SDP_MAX_REC_ATTR];
  uint8_t attr_pad[SDP_MAX_PAD_LEN];
};

struct sdp_db {
  uint16_t num_records;
  sdp_local_record record[SDP_MAX_RECORDS];
  uint32_t di_primary_handle;
};

struct sdp_uuid_seq {
  uint16_t num_uids;
  struct {
    uint16_t len;
    uint8_t value[16];
  } uuid_entry[SDP_MAX_UUID_SEQ];
};

struct sdp_attr_seq {
  uint16_t num_attr;
  struct {
    uint16_t start;
    uint16_t end;
  } attr_entry[SDP_MAX_ATTR_SEQ];
};

// Connection states and flags.
inline constexpr uint8_t SDP_STATE_IDLE = 0;
inline constexpr uint8_t SDP_STATE_CONN_SETUP = 1;
inline constexpr uint8_t SDP_STATE_CFG_SETUP = 2;
inline constexpr uint8_t SDP_STATE_CONNECTED = 3;
inline constexpr uint8_t SDP_FLAGS_IS_ORIG = 0x01;
inline constexpr uint8_t SDP_FLAGS_HIS_CFG_DONE = 0x02;
inline constexpr uint8_t SDP_FLAGS_MY_CFG_DONE = 0x04;

// Discovery states.
inline constexpr uint8_t SDP_DISC_WAIT_CONN = 0;
inline constexpr uint8_t SDP_DISC_WAIT_HANDLES = 1;
inline constexpr uint8_t SDP_DISC_WAIT_ATTR = 2;
inline constexpr uint8_t SDP_DISC_WAIT_SEARCH_ATTR = 3;
inline constexpr uint8_t SDP_DISC_WAIT_CANCEL = 5;
inline constexpr uint8_t SDP_DISC_ENDED = 6;  // the query's result is decided; its disconnect is under way

struct sdp_ccb {
  uint8_t con_state;
  uint8_t con_flags;
  BD_ADDR device_address;
  timer_list_ent timer_entry;
  uint16_t rem_mtu_size;
  uint16_t connection_id;
  uint16_t list_len;
  uint8_t* rsp_list;  // server scratch buffer or client reassembly buffer (pool buffer)

  // Client.
  sdp_discovery_db* p_db;
  sdp_disc_cmpl_cb p_cb;
  uint32_t handles[SDP_MAX_DISC_SERVER_RECS];
  uint16_t num_handles;
  uint16_t cur_handle;
  uint16_t transaction_id;
  uint16_t disconnect_reason;
  uint8_t disc_state;
  uint8_t is_attr_search;
  uint8_t cont_len;                               // continuation the peer sent last
  uint8_t cont_info[SDP_MAX_CONTINUATION_LEN];

  // Server.
  uint16_t cont_offset;
  uint16_t cont_info_valid;  // the server issued cont_offset on this channel
  uint8_t last_req_pdu;      // request kind for which cont_offset was issued
  uint16_t cont_range_idx;
  uint16_t cont_attr_id;
  const sdp_local_record* p_prev_rec;
  uint32_t prev_rec_handle;
  uint32_t cont_rec_handle;  // record of the service attribute request being continued
  bool rec_hdr_sent;
  uint16_t attr_offset;
  uint16_t scratch_size;
};

struct sdp_cb_t {
  l2c_cfg_info l2cap_my_cfg;
  sdp_ccb ccb[SDP_MAX_CONNECTIONS];
  sdp_db server_db;
  l2c_appl_callbacks reg_info;
  uint16_t max_attr_list_size;
  uint16_t max_recs_per_search;
};
extern sdp_cb_t sdp_cb;

extern const uint8_t sdp_base_uuid[16];

// Channel blocks and connections.
sdp_ccb* sdpu_allocate_ccb();
sdp_ccb* sdpu_find_ccb_by_cid(uint16_t cid);
sdp_ccb* sdpu_find_ccb_by_db(const sdp_discovery_db* p_db);
void sdpu_release_ccb(sdp_ccb* p_ccb);
sdp_ccb* sdp_conn_originate(const BD_ADDR p_bd_addr);
void sdp_disconnect(sdp_ccb* p_ccb, uint16_t reason);

// Data elements.
uint8_t* sdpu_build_attrib_entry(uint8_t* p_out, const sdp_local_record* p_rec, const sdp_local_attr* p_attr);
uint16_t sdpu_get_attrib_entry_len(const sdp_local_attr* p_attr);
uint8_t* sdpu_build_partial_attrib_entry(uint8_t* p_out, const sdp_local_record* p_rec, const sdp_local_attr* p_attr,
                                         uint16_t room, uint16_t* p_offset);
uint8_t* sdpu_build_attrib_seq(uint8_t* p_out, const uint16_t* p_attr, uint16_t num_attrs);
// Reads the size part of a header (r stands after the header byte); false
// when the bytes run out. A four-byte length keeps its low 16 bits.
bool sdpu_get_len_from_type(zml::ByteReader& r, uint8_t type, uint32_t* p_len);
bool sdpu_extract_uid_seq(const uint8_t* p, uint16_t param_len, sdp_uuid_seq* p_seq, uint16_t* p_used);
bool sdpu_extract_attr_seq(const uint8_t* p, uint16_t param_len, sdp_attr_seq* p_seq, uint16_t* p_used);
uint16_t sdpu_get_attrib_seq_len(const sdp_local_record* p_rec, const sdp_attr_seq* p_attr_seq);
uint16_t sdpu_get_list_len(const sdp_uuid_seq* p_uid_seq, const sdp_attr_seq* p_attr_seq);
bool sdpu_is_base_uuid(const uint8_t* p_uuid);
bool sdpu_compare_uuid_arrays(const uint8_t* p_uuid1, uint32_t len1, const uint8_t* p_uuid2, uint16_t len2);
bool sdpu_compare_bt_uuids(const bt_uuid_rec* p_uuid1, const bt_uuid_rec* p_uuid2);
bool sdpu_compare_uuid_with_attr(const bt_uuid_rec* p_btuuid, const sdp_disc_attr* p_attr);
void sdpu_sort_attr_list(uint16_t num_attr, sdp_discovery_db* p_db);
void sdpu_build_n_send_error(sdp_ccb* p_ccb, uint16_t trans_num, uint16_t error_code);
BT_HDR* sdpu_get_pdu_buf();

// Local database searches.
sdp_local_record* sdp_db_find_record(uint32_t handle);
const sdp_local_attr* sdp_db_find_attr_in_rec(const sdp_local_record* p_rec, uint16_t start_attr, uint16_t end_attr);
const sdp_local_record* sdp_db_service_search(const sdp_local_record* p_rec, const sdp_uuid_seq* p_seq);

// Server and client.
void sdp_server_handle_client_req(sdp_ccb* p_ccb, BT_HDR* p_msg);
void sdp_disc_connected(sdp_ccb* p_ccb);
void sdp_disc_server_rsp(sdp_ccb* p_ccb, BT_HDR* p_msg);
