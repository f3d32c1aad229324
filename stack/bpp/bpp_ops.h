// Requests and responses of both printing roles: the sender's request
// builders and response parser, the printer's request parser and response
// builders.
#pragma once

#include <cstdint>

#include "stack/bpp/bpp_soap.h"

inline constexpr uint16_t BPP_TEXT_LEN = 63;
inline constexpr uint8_t BPP_MAX_LOADED_MEDIA = 8;
// The printer-attribute texts (list nodes and their texts) are kept in a
// chain of pool buffers of this size, at most this many for one response:
// a printer's lists fit many times over, and a printer cannot take the
// pool that the links need.
inline constexpr uint16_t BPP_ATTR_MEM_BUF_SIZE = 1712;
inline constexpr uint8_t BPP_ATTR_MEM_MAX_BUFS = 8;

// A request of the sender (the SOAP part of a BPP_CL_SOAP_REQ_EVT message).
struct bpp_soap_req {
  uint16_t op;
  uint32_t job_id;
  uint32_t mask;
  uint16_t media_type;
  const char* media_size;
  bpp_attr_list list;
};

// Writes the first packet of a request into body; the continuation keeps
// what did not fit. Returns BPP_BLD_DONE, BPP_BLD_MORE, BPP_BLD_BAD_ARG or
// BPP_BLD_BAD_REQ.
uint8_t bpp_ssb_build(bpp_body* p_body, bpp_bld_cont* p_cont, const bpp_soap_req* p_req);
// Writes the next packet of a request that did not fit.
uint8_t bpp_ssb_continue(bpp_body* p_body, bpp_bld_cont* p_cont, const bpp_soap_req* p_req);

// Printer attributes of a GetPrinterAttributes response. A list of texts
// (document formats, media sizes, image formats), node by node in the
// order received; the nodes and their texts live in the attribute memory.
struct bpp_text_node {
  const bpp_text_node* next;
  const char* text;
};
struct bpp_text_list {
  const bpp_text_node* first;
  bpp_text_node* last;
  uint16_t num;
};
struct bpp_loaded_medium {
  uint16_t type;
  const char* size;  // into media_sizes or own_size
  char own_size[BPP_MEDIUM_SIZE_LEN + 1];
};
struct bpp_pr_attrs_rec {
  uint32_t max_copies;
  uint32_t number_up;
  uint32_t queued_jobs;
  uint32_t text_width;
  uint32_t text_height;
  uint32_t num_media;
  uint32_t media_types[2];
  uint16_t op_status;
  char name[BPP_TEXT_LEN + 1];
  char location[BPP_TEXT_LEN + 1];
  bpp_loaded_medium media[BPP_MAX_LOADED_MEDIA];
  uint16_t state;
  uint16_t state_reason;
  uint16_t sides;
  uint16_t quality;
  uint16_t orientations;
  uint8_t color;
  // The three lists (held below; these point at them).
  bpp_text_list* p_doc_formats;
  bpp_text_list* p_media_sizes;
  bpp_text_list* p_image_formats;
  bpp_text_list lists[3];
  // The attribute memory: a chain of pool buffers holding the lists' nodes
  // and texts, and whether a text found it full.
  void* p_mem;
  uint8_t mem_full;
};

// Result of the other responses; fields by op.
struct bpp_op_result {
  uint32_t job_id;
  uint16_t job_state;
  uint16_t pr_state;
  uint16_t pr_state_reason;
  uint16_t op_status;
  char job_name[BPP_TEXT_LEN + 1];
  char user_name[BPP_TEXT_LEN + 1];
  uint32_t sheets_completed;
  uint32_t intervening_jobs;
  char margins[BPP_TEXT_LEN + 1];
};

// Sender parser state: the core and the result memory.
struct bpp_ssp {
  bpp_isp isp;
  bpp_pr_attrs_rec* p_pr_attrs;  // pool buffer, kept until released
  bpp_op_result* p_result;       // pool buffer per response
  bool held;                     // a complete response waits for the final packet
  bool medium_open;              // the current LoadedMediumDetails has an entry
};

using bpp_ssp_deliver = void (*)(void* user, uint16_t op, const void* p_record);

void bpp_ssp_init(bpp_ssp* p_ssp);
void bpp_ssp_free(bpp_ssp* p_ssp);  // also releases the printer attributes
void bpp_ssp_free_pr_attrs(bpp_ssp* p_ssp);
// Frees a printer-attribute record taken out of a parser, with its lists.
void bpp_ssp_release_attrs(bpp_pr_attrs_rec* p_attrs);
// Parses one response chunk: 0x20 complete, 0x10 continues, 0x40 malformed.
// While more_expected, only GetEvent documents are delivered.
uint8_t bpp_ssp_parse(bpp_ssp* p_ssp, char* p_chunk, uint16_t len, bool more_expected, bpp_ssp_deliver deliver,
                      void* user);

// ---------------------------------------------------------------------------
// Printer side
// ---------------------------------------------------------------------------

inline constexpr uint8_t BPP_MAX_REQ_ATTRS = 12;
inline constexpr uint8_t BPP_MAX_PR_IDS = 19;
inline constexpr uint8_t BPP_MAX_JOB_IDS = 6;
inline constexpr uint16_t BPP_REQ_STR_SIZE = 1024;

// A parsed request for the printer application. Texts of attributes point
// into str, which the record owns.
struct bpp_pr_req {
  uint16_t op;
  uint8_t ids[BPP_MAX_PR_IDS];
  uint8_t num_ids;
  bpp_attr attrs[BPP_MAX_REQ_ATTRS];
  uint8_t num_attrs;
  uint8_t complete;
  uint32_t job_id;
  uint16_t str_used;
  char str[BPP_REQ_STR_SIZE];
};

struct bpp_psp {
  bpp_isp isp;
  bpp_pr_req* p_req;  // pool buffer while a request is parsed
};

using bpp_psp_deliver = void (*)(void* user, uint16_t op, const bpp_pr_req* p_req);

void bpp_psp_init(bpp_psp* p_psp);
void bpp_psp_free(bpp_psp* p_psp);
// Parses one request chunk: 0x20 complete (reported), 0x10 more is coming,
// 0x40 refused without a report.
uint8_t bpp_psp_parse(bpp_psp* p_psp, char* p_chunk, uint16_t len, bool more_coming, bpp_psp_deliver deliver,
                      void* user);

// A response of the printer application.
struct bpp_pr_rsp {
  uint16_t op;
  uint16_t status;
  uint32_t job_id;
  bpp_attr_list list;
  const char* margins;
};

uint8_t bpp_psb_build(bpp_body* p_body, bpp_bld_cont* p_cont, const bpp_pr_rsp* p_rsp);
uint8_t bpp_psb_continue(bpp_body* p_body, bpp_bld_cont* p_cont, const bpp_pr_rsp* p_rsp);
