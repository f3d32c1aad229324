// Printing module, service discovery: the ordered list of candidate
// services of a request, the search of each with SDP, the attributes read
// from each record (document formats, imaging features, the IEEE 1284
// device id), the reuse of an earlier query's results, and the capabilities
// report.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <string_view>

#include "app/fs/bta_fs_api.h"
#include "app/pr/bta_pr_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/sdp/sdp_api.h"

namespace {

// A request becomes a list of services in bta_pr_cb.svc, and svc_idx walks it while
// bta_pr_find_service starts one search at a time. sdp_cback reads the answer, frees the database
// and posts a result message, so the work goes on in the state machine. A print stops at the first
// suitable service; a capabilities query goes on through the list, and bta_pr_sdp_next collects
// the hits in found. bta_pr_report_caps turns these into the report, and they outlive the request
// so that a later print to the same address can skip the search.
constexpr uint32_t kDbSize = 1712;
constexpr uint16_t kUuidBpp = 0x1118, kUuidOpp = 0x1105, kUuidBip = 0x111B;
constexpr uint16_t kUuidRfcomm = 0x0003;
// A search that ended because the database was full is still used: the records that did fit are
// read.
constexpr uint16_t kSdpDbFull = 0xFFF4;
constexpr uint32_t kOtherFmtBit = 1u << BTA_PR_OTHER_FMT;

// MIME types of formats 0..10, and of images of kinds 0 (JPEG) and 1 (GIF).
constexpr const char* kTypeHdr[] = {"application/vnd.pwg-xhtml-print",
                                    "text/x-vcard",
                                    "text/x-vcalendar",
                                    "text/x-vcalendar",
                                    "text/x-vnote",
                                    "text/x-vmessage",
                                    "text/plain",
                                    "application/pdf",
                                    "application/vnd.hp-pcl",
                                    "application/vnd.pwg-multiplexed",
                                    "application/postscript"};
// This text begins with the first entry of kTypeHdr, so an entry that matches it also matches
// format 0; the longer form is a further test on top of that match.
constexpr const char* kXhtmlXml = "application/vnd.pwg-xhtml-print+xml";
constexpr const char* kImageTypeHdr[] = {"image/jpeg", "image/gif"};

// Object-push formats list values 1..6 to format bits.
constexpr uint32_t kOppFmt[7] = {0, 1u << 1, 1u << 1, 1u << 2, 1u << 3, 1u << 4, 1u << 5};

// The order of the calls is the order of the searches. An entry that no longer fits is dropped.
void add_svc(uint8_t id, uint16_t uuid) {
  if (bta_pr_cb.svc_count >= BTA_PR_MAX_SVC) return;
  bta_pr_cb.svc[bta_pr_cb.svc_count++] = tBTA_PR_SVC{id, uuid};
}

void free_db() {
  if (bta_pr_cb.p_db) GKI_freebuf(bta_pr_cb.p_db);
  bta_pr_cb.p_db = nullptr;
}

// The image kind of a file name's extension: 0 JPEG, 1 GIF, 2 other.
uint8_t image_kind(const char* p_path) {
  const char* dot = p_path ? std::strrchr(p_path, '.') : nullptr;
  if (!dot) return 2;
  // Just the file name's letters are raised to upper case, so the extensions passed in must be
  // upper case already.
  auto is = [dot](const char* ext) {
    const char* a = dot + 1;
    for (; *a && *ext; ++a, ++ext)
      if (std::toupper(static_cast<unsigned char>(*a)) != *ext) return false;
    return *a == '\0' && *ext == '\0';
  };
  if (is("JPG") || is("JPEG")) return 0;
  if (is("GIF")) return 1;
  return 2;
}

void sdp_cback(uint16_t status);

bool bp_available() { return true; }

}  // namespace

// Gives the bit that stands for a document in the format masks. Images use bits 24 to 26 by kind,
// so a GIF gives 1 << 25, and kinds above 2 share bit 26. A format of 32 or more gives 0, which
// avoids an undefined shift and matches no mask.
uint32_t bta_pr_format_bit(uint8_t format, uint8_t img_kind) {
  if (format == BTA_PR_IMAGE_FMT) return 1u << (24 + std::min<uint8_t>(img_kind, 2));
  return format < 32 ? 1u << format : 0;
}

// Null means that there is no known type, as for images of kind 2, and the caller then has to do
// without one. The longer XHTML name is used when the printer's own list contained it.
const char* bta_pr_mime_of(uint8_t format, uint8_t img_kind) {
  if (format == BTA_PR_XHTML_FMT && bta_pr_cb.xhtml_xml) return kXhtmlXml;
  if (format < std::size(kTypeHdr)) return kTypeHdr[format];
  if (format == BTA_PR_IMAGE_FMT && img_kind < 2) return kImageTypeHdr[img_kind];
  return nullptr;
}

// Builds the list for a capabilities query in the order basic printing, object push, imaging. If
// nothing was selected the list stays empty, and bta_pr_find_service ends the query with a report
// that names no service.
void bta_pr_init_getcaps(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_PR_API_GETCAPS*>(p_msg);
  bta_pr_cb.op = BTA_PR_OP_GETCAPS;
  if (p_bta_pr_cfg->p_bi_action) p_bta_pr_cfg->p_bi_action->free_xml();
  std::memcpy(bta_pr_cb.bd_addr, m->bd_addr, BD_ADDR_LEN);
  std::memcpy(bta_pr_cb.found[0].bd_addr, m->bd_addr, BD_ADDR_LEN);
  bta_pr_cb.svc_idx = 0;
  bta_pr_cb.svc_count = 0;
  // The earlier results are dropped here, so from now on the list describes this printer alone.
  bta_pr_cb.found_count = 0;
  if ((m->services & BTA_PR_MASK_BPP) && bp_available()) add_svc(BTA_PR_SVC_BPP, kUuidBpp);
  if (m->services & BTA_PR_MASK_OPP) add_svc(BTA_PR_SVC_OPP, kUuidOpp);
  if ((m->services & BTA_PR_MASK_BIP) && p_bta_pr_cfg->bi_print) add_svc(BTA_PR_SVC_BIP, kUuidBip);
}

// Checks the document and builds the list in order of preference: imaging, then basic printing,
// then object push. The early returns leave the list empty on purpose, and act_find_service then
// ends the request with the status stored here.
void bta_pr_init_print(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<const tBTA_PR_API_PRINT*>(p_msg);
  // Failure is the starting value, so an exit that sets no reason of its own is still reported as
  // a failed print.
  bta_pr_cb.status = BTA_PR_FAIL;
  bta_pr_cb.svc_count = 0;
  bta_pr_cb.svc_idx = 0;
  bta_pr_cb.p_path = static_cast<char*>(GKI_getbuf(BTA_PR_PATH_LEN + 1));
  if (!bta_pr_cb.p_path) {
    bta_pr_cb.op = BTA_PR_OP_PRINT;
    return;  // no service list: the search action ends the request
  }
  bta_pr_cb.op = BTA_PR_OP_PRINT;
  bta_pr_cb.format = m->format;
  std::memcpy(bta_pr_cb.p_path, m->path, sizeof(m->path));
  // Ends the text even if the path in the message filled its whole field.
  bta_pr_cb.p_path[BTA_PR_PATH_LEN] = '\0';
  std::memcpy(bta_pr_cb.bd_addr, m->bd_addr, BD_ADDR_LEN);
  bta_pr_cb.bp_present = 0;
  // The GIF version test is made once per document, so its flag must be cleared for each print.
  bta_pr_cb.ver_checked = 0;
  // A document that is not there ends the print before any search or
  // connection, with that reason.
  BOOLEAN is_dir = FALSE;
  if (bta_fs_co_access(bta_pr_cb.p_path, BTA_FS_ACC_EXIST, &is_dir, bta_pr_cb.app_id) != BTA_FS_CO_OK || is_dir) {
    APPL_TRACE_ERROR("Print: no document [%s]: nothing is sent", bta_pr_cb.p_path);
    bta_pr_cb.status = BTA_PR_NO_DOC;
    return;  // no service list: the search action ends the request
  }
  uint32_t services = m->services;
  bool to_bpp = false;
  // A MIME type given by the caller takes precedence over the format number. The document then
  // counts as BTA_PR_OTHER_FMT and goes to basic printing alone, because to_bpp shuts out the
  // other two services below.
  if ((services & BTA_PR_MASK_BPP) && m->mime[0]) {
    APPL_TRACE_DEBUG("header: %s, format:%d", m->mime, m->format);
    bta_pr_cb.p_mime = static_cast<char*>(GKI_getbuf(BTA_PR_MIME_LEN));
    if (bta_pr_cb.p_mime) {
      std::memcpy(bta_pr_cb.p_mime, m->mime, BTA_PR_MIME_LEN);
      bta_pr_cb.p_mime[BTA_PR_MIME_LEN - 1] = '\0';
    }
    bta_pr_cb.format = BTA_PR_OTHER_FMT;
    to_bpp = true;
  } else if ((services & BTA_PR_MASK_BPP) && m->format == BTA_PR_OTHER_FMT) {
    // Basic printing is dropped because there is no type to give the printer. Object push may
    // still take the document, since it can be sent without a type header.
    services &= ~BTA_PR_MASK_BPP;
    APPL_TRACE_WARNING("BPP deselected! No MIME type specified and BTA_PR_OTHER_FMT specified");
  }
  if (!to_bpp && m->format == BTA_PR_PRINT_ORDER_FMT) {
    if (p_bta_pr_cfg->bi_print && (services & BTA_PR_MASK_BIP)) add_svc(BTA_PR_SVC_BIP, kUuidBip);
    APPL_TRACE_DEBUG("svc_list_size: %d, format:%d", bta_pr_cb.svc_count, bta_pr_cb.format);
    return;  // without the imaging service the list stays empty: the request fails
  }
  if (!to_bpp && m->format == BTA_PR_IMAGE_FMT) {
    // The kind decides the format bit, the MIME type and whether the GIF version is checked.
    bta_pr_cb.img_kind = image_kind(m->path);
    // Imaging needs its own parameters. A picture without them can still go to basic printing or
    // object push.
    if (p_bta_pr_cfg->bi_print && (services & BTA_PR_MASK_BIP) && m->has_bi) {
      // The parameters are copied because they are needed after this message has been handled.
      // Without memory for the copy, imaging is left out and the next service gets its chance.
      bta_pr_cb.p_bi = static_cast<bta_pr_bi_params*>(GKI_getbuf(sizeof(bta_pr_bi_params)));
      if (bta_pr_cb.p_bi) {
        *bta_pr_cb.p_bi = m->bi;
        add_svc(BTA_PR_SVC_BIP, kUuidBip);
      }
    }
  }
  if (services & BTA_PR_MASK_BPP) {
    if (m->has_bp) {
      bta_pr_cb.bp = m->bp;
      bta_pr_cb.bp_present = 1;
    }
    add_svc(BTA_PR_SVC_BPP, kUuidBpp);
  }
  if (!to_bpp && (services & BTA_PR_MASK_OPP)) add_svc(BTA_PR_SVC_OPP, kUuidOpp);
  APPL_TRACE_DEBUG("svc_list_size: %d, format:%d", bta_pr_cb.svc_count, bta_pr_cb.format);
}

// Starts the search for the entry at svc_idx. It is called for the first entry and again after
// each step forward, and an index past the end means that the list is used up.
void bta_pr_find_service(BT_HDR*) {
  if (bta_pr_cb.svc_idx >= bta_pr_cb.svc_count) {
    bta_pr_cb.status = BTA_PR_NO_SERVICE;
    bta_pr_run(BTA_PR_SDP_FAIL_EVT);
    return;
  }
  const tBTA_PR_SVC& svc = bta_pr_cb.svc[bta_pr_cb.svc_idx];
  // A print to the printer of the last query reuses what it found.
  if (bta_pr_cb.op == BTA_PR_OP_PRINT && bta_pr_cb.found_count &&
      std::memcmp(bta_pr_cb.bd_addr, bta_pr_cb.found[0].bd_addr, BD_ADDR_LEN) == 0) {
    // Comparing the first address is enough, because a query fills the list for one printer. The
    // stored entry must also accept the document's format; otherwise the loop stops and a normal
    // search follows.
    const uint32_t bit = bta_pr_format_bit(bta_pr_cb.format, bta_pr_cb.img_kind);
    for (uint8_t i = 0; i < bta_pr_cb.found_count; ++i) {
      const tBTA_PR_FOUND& f = bta_pr_cb.found[i];
      if (f.service_id != svc.service_id) continue;
      if (!(f.formats & bit)) break;
      auto* r = static_cast<tBTA_PR_SDP_RESULT*>(GKI_getbuf(sizeof(tBTA_PR_SDP_RESULT)));
      // Without memory for the short cut, the normal search is tried.
      if (!r) break;
      std::memset(r, 0, sizeof(*r));
      // The result is posted and not run directly, so it takes the same way through the state
      // machine as a real search that succeeded.
      r->hdr.event = BTA_PR_SDP_OK_EVT;
      r->hdr.len = sizeof(*r) - sizeof(BT_HDR);
      r->scn = f.scn;
      r->formats = f.formats;
      r->bi_features = f.bi_features;
      bta_sys_sendmsg(r);
      return;
    }
  }
  // The database has to outlive this call, since the search fills it later. While the pointer is
  // set, act_stop_client takes it as a sign that a search is running and waits for its result.
  bta_pr_cb.p_db = static_cast<sdp_discovery_db*>(GKI_getbuf(kDbSize));
  if (!bta_pr_cb.p_db) {
    bta_pr_cb.status = BTA_PR_NO_SERVICE;
    bta_pr_run(BTA_PR_SDP_FAIL_EVT);
    return;
  }
  // SDP wants attribute ids in ascending order, so an added id must go in its sorted place. The
  // longest list, for basic printing, uses 2 + 7 = 9 of the 12 slots.
  uint16_t attrs[12] = {0x0001, 0x0004};
  uint16_t n = 2;
  if (svc.service_id == BTA_PR_SVC_BPP) {
    for (uint16_t a : {0x000D, 0x0350, 0x0352, 0x0354, 0x0356, 0x0358, 0x0366}) attrs[n++] = a;
    APPL_TRACE_DEBUG("BTA_PR looking for Basic Printing service.");
  } else if (svc.service_id == BTA_PR_SVC_OPP) {
    attrs[n++] = 0x0303;
    APPL_TRACE_DEBUG("BTA_PR looking for Object Push service.");
  } else {
    attrs[n++] = 0x0311;
    APPL_TRACE_DEBUG("BTA_PR looking for Basic Imaging service.");
  }
  bt_uuid_rec u{};
  u.len = 2;
  u.uu.uuid16 = svc.uuid;
  if (!SDP_InitDiscoveryDb(bta_pr_cb.p_db, kDbSize, 1, &u, n, attrs) ||
      !SDP_ServiceSearchAttributeRequest(bta_pr_cb.bd_addr, bta_pr_cb.p_db, sdp_cback)) {
    // The database needs no release here, because the failure event runs act_free_db before it
    // completes the request.
    bta_pr_cb.status = BTA_PR_NO_SERVICE;
    bta_pr_run(BTA_PR_SDP_FAIL_EVT);
  }
}

// Turns a comma-separated list of types into format bits. "text/plain,image/gif:89a,foo/bar" sets
// bit 6, bit 25 and the other-format bit, leaves "89a" in gif_ver and keeps "foo/bar" in
// p_other_fmts. The text is changed in place, so the caller must pass a writable buffer.
uint32_t bta_pr_get_xhtml_doc_fmts(char* p_text, uint16_t len) {
  bta_pr_cb.jpeg_ver[0] = '\0';
  bta_pr_cb.gif_ver[0] = '\0';
  bta_pr_cb.xhtml_xml = 0;
  uint16_t n = 0;
  // Lower case makes the comparison with the type tables independent of case. The loop also finds
  // the real end, since the text may stop at a zero byte before len.
  for (; n < len && p_text[n]; ++n) p_text[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(p_text[n])));
  uint32_t bits = 0;
  const char* kept[5];
  uint16_t kept_len[5];
  uint8_t num_kept = 0;
  uint16_t at = 0;
  while (at < n) {
    uint16_t end = at;
    while (end < n && p_text[end] != ',') ++end;
    std::string_view entry(p_text + at, end - at);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    bool known = false;
    for (size_t j = 0; j < std::size(kTypeHdr) && !known; ++j) {
      const std::string_view t(kTypeHdr[j]);
      // Comparing just the start lets an entry carry something after its type, such as a version.
      if (entry.substr(0, t.size()) == t) {
        bits |= 1u << j;
        if (j == 0 && entry.substr(0, std::strlen(kXhtmlXml)) == kXhtmlXml) bta_pr_cb.xhtml_xml = 1;
        known = true;
      }
    }
    for (uint8_t k = 0; k < 2 && !known; ++k) {
      const std::string_view t(kImageTypeHdr[k]);
      if (entry.substr(0, t.size()) != t) continue;
      bits |= 1u << (24 + k);
      known = true;
      char* ver = k == 0 ? bta_pr_cb.jpeg_ver : bta_pr_cb.gif_ver;
      if (entry.size() > t.size() && entry[t.size()] == ':') {
        // At most six characters of the version are taken, which bounds the copy.
        const std::string_view v = entry.substr(t.size() + 1, 6);
        std::memcpy(ver, v.data(), v.size());
        ver[v.size()] = '\0';
      }
    }
    if (!known && !entry.empty()) {
      bits |= kOtherFmtBit;
      // Up to five unknown types are kept by name; further ones still set the bit. The kept
      // pointers lead into p_text and are copied before the function returns.
      if (num_kept < 5) {
        kept[num_kept] = entry.data();
        kept_len[num_kept++] = static_cast<uint16_t>(entry.size());
      }
    }
    at = static_cast<uint16_t>(end + 1);
  }
  if (num_kept) {
    size_t total = 0;
    // One extra byte per entry pays for the commas. Entries of 7 and 3 characters give 8 + 4 = 12
    // and a buffer of 13, while the joined text needs 11 and its end mark.
    for (uint8_t i = 0; i < num_kept; ++i) total += kept_len[i] + 1;
    if (bta_pr_cb.p_other_fmts) GKI_freebuf(bta_pr_cb.p_other_fmts);
    bta_pr_cb.p_other_fmts = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(total + 1)));
    if (char* o = bta_pr_cb.p_other_fmts) {
      size_t w = 0;
      for (uint8_t i = 0; i < num_kept; ++i) {
        if (i) o[w++] = ',';
        std::memcpy(o + w, kept[i], kept_len[i]);
        w += kept_len[i];
      }
      o[w] = '\0';
    }
  }
  return bits;
}

// Values 1 and 2 share one bit, so the list {1, 2, 3} gives 0x2 | 0x4 = 0x6. The value 0xFF means
// that any format is accepted and ends the scan with all bits set; values that are not in the
// table are ignored.
uint32_t bta_pr_get_opp_doc_fmts(const uint8_t* p_list, uint16_t num) {
  uint32_t bits = 0;
  for (uint16_t i = 0; i < num; ++i) {
    if (p_list[i] == 0xFF) return 0xFFFFFFFFu;
    if (p_list[i] < std::size(kOppFmt)) bits |= kOppFmt[p_list[i]];
  }
  return bits;
}

// The value starts with a two-byte length, high byte first, that counts itself, and the text
// follows. The record is cleared first, so a refused value leaves it empty.
void bta_pr_parse_1284_str(tBTA_PR_1284* p_rec, const uint8_t* p_value, uint16_t attr_len) {
  std::memset(p_rec, 0, sizeof(*p_rec));
  if (!p_value || attr_len < 2) {
    APPL_TRACE_ERROR("ERROR bta_pr_parse_1284_str -> null string");
    return;
  }
  // The attribute must hold at least the two length bytes, as tested above, or this subtraction
  // would wrap.
  const uint16_t text_len = static_cast<uint16_t>(std::min<uint16_t>(attr_len - 2, BTA_PR_1284_MAX));
  const uint16_t embedded = static_cast<uint16_t>(p_value[0] << 8 | p_value[1]);
  const char* text = reinterpret_cast<const char*>(p_value + 2);
  if (embedded != attr_len) {
    APPL_TRACE_WARNING("bta_pr_parse_1284_str -> wrong len %d", embedded);
    // The text taken with either length must be the same.
    const uint16_t a = static_cast<uint16_t>(std::min<uint16_t>(embedded >= 2 ? embedded - 2 : 0, BTA_PR_1284_MAX));
    // With an attribute of 12 bytes and an embedded length of 10, the two limits are 8 and 10.
    // Text that ends with a zero after 8 characters gives 8 both times and is accepted; text that
    // runs on gives 8 and 10 and is refused.
    const size_t la = strnlen(text, std::min(a, text_len)), lb = strnlen(text, text_len);
    if (la != lb) {
      APPL_TRACE_ERROR("ERROR unmatched string1  %s, len=%d", bta_pr_log_text(text, la).c_str(), a);
      APPL_TRACE_ERROR("                string2  %s, len=%d", bta_pr_log_text(text, lb).c_str(), text_len);
      return;
    }
    APPL_TRACE_WARNING("wrong lenth but strings are same. So do copying 1284 ID string");
  }
  const size_t n = strnlen(text, text_len);
  std::memcpy(p_rec->text, text, n);
  p_rec->text[n] = '\0';
  // This is the length of the attribute with its two length bytes, up to the maximum, and not the
  // length of the text stored above.
  p_rec->len = static_cast<uint16_t>(std::min<uint16_t>(attr_len, BTA_PR_1284_MAX));
  APPL_TRACE_DEBUG("bta_pr_parse_1284_str len = %d string = %s", p_rec->len,
                   bta_pr_log_text(p_rec->text, BTA_PR_1284_MAX).c_str());
}

namespace {

const sdp_disc_attr* attr_of(sdp_disc_rec* r, uint16_t id) { return SDP_FindAttributeInRec(bta_pr_cb.p_db, r, id); }

// Called by SDP when the search ends. It picks the first suitable record, copies what is needed
// into a message and lets the database go, so nothing later may point into it.
void sdp_cback(uint16_t status) {
  APPL_TRACE_DEBUG("bta_pr_sdp_cback status:%d", status);
  auto* res = static_cast<tBTA_PR_SDP_RESULT*>(GKI_getbuf(sizeof(tBTA_PR_SDP_RESULT)));
  if (!res) return;
  std::memset(res, 0, sizeof(*res));
  res->hdr.len = sizeof(*res) - sizeof(BT_HDR);
  res->status = BTA_PR_SDP_NONE;
  const tBTA_PR_SVC& svc = bta_pr_cb.svc[std::min<uint8_t>(bta_pr_cb.svc_idx, BTA_PR_MAX_SVC - 1)];
  const bool print = bta_pr_cb.op == BTA_PR_OP_PRINT;
  // A query has no document to match, so it takes any format bit.
  const uint32_t need = print ? bta_pr_format_bit(bta_pr_cb.format, bta_pr_cb.img_kind) : 0xFFFFFFFFu;
  bool found = false;
  sdp_discovery_db* db = bta_pr_cb.p_db;
  if (db && (status == 0 || status == kSdpDbFull)) {
    for (sdp_disc_rec* r = SDP_FindServiceInDb(db, svc.uuid, nullptr); r && !found;
         r = SDP_FindServiceInDb(db, svc.uuid, r)) {
      sdp_protocol_elem pe{};
      // A record without an RFCOMM channel cannot be connected to, so the next one is tried.
      if (!SDP_FindProtocolListElemInRec(db, r, kUuidRfcomm, &pe) || pe.num_params == 0 || pe.params[0] == 0) continue;
      res->scn = static_cast<uint8_t>(pe.params[0]);
      if (svc.service_id == BTA_PR_SVC_BPP) {
        sdp_protocol_elem st{};
        if (SDP_FindAddProtoListsElemInRec(db, r, kUuidRfcomm, &st) && st.num_params) {
          res->sts_scn = static_cast<uint8_t>(st.params[0]);
          APPL_TRACE_EVENT("Found BPP Status Channel on SCN %d", res->sts_scn);
        }
        for (uint16_t id : {uint16_t{0x0350}, uint16_t{0x0354}}) {
          if (const sdp_disc_attr* a = attr_of(r, id)) {
            char text[256];
            // Longer text is cut to 255 bytes to leave room for the end mark. The copy is also
            // what makes it possible for the parser to change the text.
            const uint16_t l = std::min<uint16_t>(SDP_DISC_ATTR_LEN(a->len_type), sizeof(text) - 1);
            std::memcpy(text, SDP_AttrBytes(a), l);
            text[l] = '\0';
            // The bits of the two attributes are joined into one mask.
            res->formats |= bta_pr_get_xhtml_doc_fmts(text, l);
          }
        }
        // The field is filled from a value of 16 bytes or more; a shorter one is left out, as the
        // copy would read past its end.
        if (const sdp_disc_attr* a = attr_of(r, 0x0352); a && SDP_DISC_ATTR_LEN(a->len_type) >= 16)
          std::memcpy(res->char_rep, SDP_AttrBytes(a), 16);
        if (const sdp_disc_attr* a = attr_of(r, 0x0356)) res->color = a->v.u8 ? 1 : 0;
        if (const sdp_disc_attr* a = attr_of(r, 0x0366)) res->enhanced = a->v.u8 ? 1 : 0;
        if (const sdp_disc_attr* a = attr_of(r, 0x0358)) {
          bta_pr_parse_1284_str(&res->id1284, SDP_AttrBytes(a), SDP_DISC_ATTR_LEN(a->len_type));
          APPL_TRACE_DEBUG("ATTR_ID_1284ID %s, %d", bta_pr_log_text(res->id1284.text, BTA_PR_1284_MAX).c_str(),
                           res->id1284.len);
        } else {
          APPL_TRACE_DEBUG("Could not find ATTR_ID_1284ID");
        }
        // A basic printing record is accepted without comparing its formats with the document.
        found = true;
      } else if (svc.service_id == BTA_PR_SVC_OPP) {
        if (sdp_disc_attr* a = const_cast<sdp_disc_attr*>(attr_of(r, 0x0303))) {
          uint8_t list[32];
          uint16_t num = 0;
          // The scan stops after 32 entries, the size of the local list.
          for (sdp_disc_attr* e = SDP_FirstChild(db, a); e && num < sizeof(list); e = SDP_NextAttr(db, e))
            list[num++] = e->v.u8;
          res->formats = bta_pr_get_opp_doc_fmts(list, num);
        }
        found = (res->formats & need) != 0;
      } else if (p_bta_pr_cfg->bi_print) {
        const sdp_disc_attr* a = attr_of(r, 0x0311);
        if (!a) continue;
        res->bi_features = a->v.u16;
        APPL_TRACE_DEBUG("supported BIP features: x%x", res->bi_features);
        // One matching bit is enough. A query asks for 0x25, which is 0x20 and 0x05 together, so
        // it takes a printer that could serve either kind of print.
        const uint16_t want = !print ? 0x25 : bta_pr_cb.format == BTA_PR_PRINT_ORDER_FMT ? 0x20 : 0x05;
        found = (res->bi_features & want) != 0;
      }
    }
  }
  if (found) res->status = 0;
  // Freed before the message is posted, so by the time the state machine acts, no search is
  // pending.
  free_db();
  if (!print) {
    // A query gets this event whether or not something was found; the status in the message tells
    // bta_pr_sdp_next which. svc_idx stays put, because that function still needs to know which
    // service the result belongs to.
    res->hdr.event = BTA_PR_SDP_NEXT_EVT;
  } else if (found) {
    res->hdr.event = BTA_PR_SDP_OK_EVT;
  } else if (bta_pr_cb.svc_idx + 1 < bta_pr_cb.svc_count) {
    // A print moves on here instead, so bta_pr_sdp_next has just to start the search for the new
    // entry.
    ++bta_pr_cb.svc_idx;
    APPL_TRACE_DEBUG("BTA_PR service search failed, searching for next service.");
    res->hdr.event = BTA_PR_SDP_NEXT_EVT;
  } else {
    bta_pr_cb.status = BTA_PR_NO_SERVICE;
    APPL_TRACE_ERROR("BTA_PR service search failed.");
    res->hdr.event = BTA_PR_SDP_FAIL_EVT;
  }
  bta_sys_sendmsg(res);
}

}  // namespace

// For a query, stores the result and either reads further details from the printer or goes to the
// next entry. It is called again for the same entry when those details are done, and so the step
// forward stands at the end.
void bta_pr_sdp_next(BT_HDR* p_msg) {
  if (bta_pr_cb.op == BTA_PR_OP_PRINT) {
    bta_pr_find_service(p_msg);
    return;
  }
  const auto* r = reinterpret_cast<const tBTA_PR_SDP_RESULT*>(p_msg);
  const tBTA_PR_SVC& svc = bta_pr_cb.svc[std::min<uint8_t>(bta_pr_cb.svc_idx, BTA_PR_MAX_SVC - 1)];
  // The length test tells a full search result from a shorter message with the same event, whose
  // missing fields must not be read or stored as another find.
  if (p_msg->len >= sizeof(tBTA_PR_SDP_RESULT) - sizeof(BT_HDR) && r->status == 0 &&
      bta_pr_cb.found_count < BTA_PR_MAX_SVC) {
    tBTA_PR_FOUND& f = bta_pr_cb.found[bta_pr_cb.found_count++];
    std::memcpy(f.bd_addr, bta_pr_cb.bd_addr, BD_ADDR_LEN);
    f.service_id = svc.service_id;
    f.scn = r->scn;
    f.formats = r->formats;
    f.bi_features = r->bi_features;
    std::memcpy(f.char_rep, r->char_rep, sizeof(f.char_rep));
    f.sts_scn = r->sts_scn;
    f.color = r->color;
    f.enhanced = r->enhanced;
    f.id1284 = r->id1284;
    if (svc.service_id == BTA_PR_SVC_BPP) {
      APPL_TRACE_DEBUG("bta_pr_sdp_next registering to BTA BP");
      bta_pr_cb.scn = r->scn;
      tBTA_BP_START st{};
      std::memcpy(st.bd_addr, bta_pr_cb.bd_addr, BD_ADDR_LEN);
      st.scn = r->scn;
      st.app_id = bta_pr_cb.app_id;
      bta_bp_start_sender(&bta_pr_cb.bp_cb, &st);
      return;  // the sender comes back to the next entry itself
    }
    if (svc.service_id == BTA_PR_SVC_BIP && p_bta_pr_cfg->p_bi_action) {
      APPL_TRACE_DEBUG("bta_pr_sdp_next registering to BTA BI");
      bta_pr_cb.scn = r->scn;
      p_bta_pr_cfg->p_bi_action->reg(r);
      return;  // the imaging path comes back to the next entry itself
    }
  }
  // With three services the indexes are 0, 1 and 2, and at 2 the sum reaches 3: the query is
  // complete, and the close event leads to the report.
  if (bta_pr_cb.svc_idx + 1 >= bta_pr_cb.svc_count) {
    bta_pr_run(BTA_PR_CLOSE_CMPL_EVT);
    return;
  }
  ++bta_pr_cb.svc_idx;
  bta_pr_find_service(p_msg);
}

// Called by act_close_complete before the clean-up. The report is sent even when nothing was
// found, with an empty service mask. Pointers in it lead to data that the clean-up releases right
// afterwards, so a receiver that wants to keep it must copy it during the callback.
void bta_pr_report_caps() {
  bta_pr_caps caps{};
  for (uint8_t i = 0; i < bta_pr_cb.found_count; ++i) {
    const tBTA_PR_FOUND& f = bta_pr_cb.found[i];
    if (f.service_id == BTA_PR_SVC_OPP) {
      caps.services |= BTA_PR_MASK_OPP;
      caps.op_formats = f.formats;
    } else if (f.service_id == BTA_PR_SVC_BIP && p_bta_pr_cfg->bi_print) {
      APPL_TRACE_DEBUG("report bi_feature = 0x%x", f.bi_features);
      caps.services |= BTA_PR_MASK_BIP;
      caps.bi_features = f.bi_features;
      caps.p_bi_caps = bta_pr_cb.p_bi_caps;
    } else if (f.service_id == BTA_PR_SVC_BPP && bta_pr_cb.bp_cb.saved_status == 0) {
      caps.services |= BTA_PR_MASK_BPP;
      caps.bp_formats = f.formats;
      // Details from the SDP record are added to those the job has read, so the application gets
      // them in one structure.
      if (tBTA_BP_PR_CAPS* c = bta_pr_cb.bp_cb.p_caps) {
        c->enhanced = f.enhanced;
        std::memcpy(c->char_rep, f.char_rep, sizeof(c->char_rep));
        c->id1284 = f.id1284;
        caps.p_bp_caps = c;
      }
    }
  }
  if (bta_pr_cb.p_cback) bta_pr_cb.p_cback(BTA_PR_GETCAPS_EVT, &caps);
}
