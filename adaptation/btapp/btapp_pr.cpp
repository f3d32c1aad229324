// The printing adapter: the framework's printing service (subsystem PR)
// drives the printing client of the application layer. Requests arrive as
// control messages in the bulk field format and are read whole through the
// bounded reader before anything is called: a request whose fields run past
// the message end is refused whole and only logged. The client's events go
// back as control messages whose records are written field by field, with
// every pointer field of the in-memory records sent as zero.
//
// btapp_pr_on_rx_ctrl runs in the framework-interface server thread and only
// posts to the application layer; btui_pr_cback runs in the stack task and
// only sends control messages.
#include "adaptation/btapp/btapp_pr.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_bulk.h"
#include "adaptation/btapp/btapp_fs.h"
#include "adaptation/zml-if/server/zml_if_server.h"
#include "app/pr/bta_pr_int.h"
#include "stack/bpp/bpp_api.h"
#include "stack/bpp/bpp_ops.h"
#include "kernel/byte_stream.h"
#include "main/trace.h"
#include "platform/log.h"

using namespace btapp_bulk;

tBTUI_PR_CB btui_pr_cb;

namespace {

std::atomic<int> zml_if_pr_handle{-1};

constexpr const char* btapp_pr_type_tbl[BTAPP_PR_NUM_TYPES] = {
    "text/x-vcard", "text/x-vcalendar", "text/x-vcalendar", "text/x-vnote",          "text/x-vmessage",
    "text/plain",   "application/pdf",  "application/vnd.hp-pcl", "application/vnd.pwg-multiplexed",
    "application/postscript"};

constexpr const char* bp_job_state[] = {"reserved", "Printing", "Waiting",  "Stopped",
                                        "Completed", "Aborted", "Cancelled", "Unknown"};
constexpr const char* bp_printer_state[] = {"reserved", "Idle", "Processing", "Stopped"};
constexpr const char* bp_prst_reason[] = {"reserved",         "None",           "Attention Required",
                                          "Media Jam",        "Paused",         "Door Open",
                                          "Media Low",        "Media Empty",    "Out Area Almost Full",
                                          "Out Area Full",    "Marker Supply Low", "Marker Supply Empty",
                                          "Marker Failure"};

template <size_t N>
const char* name_of(const char* const (&tbl)[N], uint16_t v) {
  return v < N ? tbl[v] : "";
}

const char* service_name(uint8_t id) {
  switch (id) {
    case BTA_PR_SVC_BPP:
      return "BPP";
    case BTA_PR_SVC_BIP:
      return "BIP";
    case BTA_PR_SVC_OPP:
      return "OPP";
    default:
      return "unknown";
  }
}

// A control message toward the framework, built in a bounded writer.
class Out {
 public:
  zml::ByteWriter& w() { return w_; }
  void send(uint16_t id) {
    const int h = zml_if_pr_handle.load();
    if (!w_.ok()) {
      APPL_TRACE_ERROR("btapp_pr: event %d does not fit a message; not sent", id);
      return;
    }
    ZML_IF_CtrlSend(h, ZMLIF_SUB_PR, id, buf_.data(), static_cast<uint16_t>(w_.written()));
  }
  // The 212-byte event record: the fields given, the rest zero.
  void record(const uint8_t* p, size_t n) {
    uint8_t rec[kEvtRecordSize] = {};
    std::memcpy(rec, p, n < sizeof(rec) ? n : sizeof(rec));
    w_.bytes(rec, sizeof(rec));
  }

 private:
  std::array<uint8_t, ZMLIF_TX_MAX_PARAMS> buf_{};
  zml::ByteWriter w_{buf_.data(), buf_.size()};
};

// Imaging capabilities: the 48-byte record, then its image formats and
// attachment formats (counts from the record).
void AppendBipCapsStruct(zml::ByteWriter& w, const bip_img_caps* c) {
  if (c == nullptr) {
    APPL_TRACE_DEBUG("No BIP Attributes detected");
    return;
  }
  const uint8_t n_img = c->p_img_fmts ? c->num_img_fmts : 0;
  const uint8_t n_att = c->p_att_fmts ? c->num_att_fmts : 0;
  WriteImgDesc(w, c->preferred);
  w.le32(0);  // image formats pointer
  w.le32(0);  // attachment formats pointer
  for (uint8_t v : {c->filt_created, c->filt_modified, c->filt_encoding, c->filt_pixel, c->elem_flags, n_img, n_att,
                    c->dpof_standard, c->dpof_index, c->dpof_multiple, c->dpof_specific, c->number_sets,
                    c->char_stamp, c->trimming})
    w.u8(v);
  w.le16(0);
  for (uint8_t i = 0; i < n_img; ++i) WriteImgDesc(w, c->p_img_fmts[i]);
  for (uint8_t i = 0; i < n_att; ++i) {
    w.bytes(reinterpret_cast<const uint8_t*>(c->p_att_fmts[i].content_type), BIP_CTYPE_SIZE);
    w.bytes(reinterpret_cast<const uint8_t*>(c->p_att_fmts[i].charset), BIP_CHARSET_SIZE);
  }
}

// Printer attributes of basic printing: the 452-byte record (its numbers,
// pointer slots telling only what follows), the eight loaded-media size
// texts, name and location, then the three lists node by node.
constexpr const bpp_text_list* list_of(const void* p) { return static_cast<const bpp_text_list*>(p); }
const bpp_text_node* first_of(const bpp_text_list* l) { return l ? l->first : nullptr; }

void AppendBpAttrStruct(zml::ByteWriter& w, const tBTA_BP_PR_CAPS* c) {
  if (c == nullptr) {
    APPL_TRACE_DEBUG("No BPP Attributes detected");
    return;
  }
  BpAttrRecord a;
  a.status = c->status;
  a.op_status = c->op_status;
  a.max_copies = c->max_copies;
  a.number_up = c->number_up;
  a.queued_jobs = c->queued_jobs;
  a.text_width = c->text_width;
  a.text_height = c->text_height;
  a.num_media = c->num_media;
  a.media_types[0] = c->media_types[0];
  a.media_types[1] = c->media_types[1];
  std::memcpy(a.char_rep, c->char_rep, sizeof(a.char_rep));
  a.id1284_len = c->id1284.len < kBp1284Max ? c->id1284.len : kBp1284Max;
  std::memcpy(a.id1284, c->id1284.text, strnlen(c->id1284.text, a.id1284_len));
  a.has_name = c->name != nullptr;
  a.has_location = c->location != nullptr;
  for (uint8_t i = 0; i < kBpMedia; ++i) {
    a.media_type[i] = c->media[i].type;
    a.media_has_size[i] = c->media[i].size != nullptr;
  }
  a.state = c->state;
  a.state_reason = c->state_reason;
  a.sides = c->sides;
  a.quality = c->quality;
  a.orientations = c->orientations;
  a.color = c->color;
  a.enhanced = c->enhanced;
  const bpp_text_list* lists[3] = {list_of(c->p_doc_formats), list_of(c->p_media_sizes), list_of(c->p_image_formats)};
  // What the record and its texts take; the lists get the room that is
  // left, node by node in their order, so that a printer with long lists
  // still gets its capabilities through (the event has a fixed size).
  const auto string_size = [](const char* t) { return 4 + (t ? strnlen(t, kMaxString - 1) + 1 : 0); };
  size_t need = kBpAttrSize + string_size(c->name) + string_size(c->location);
  for (const auto& m : c->media) need += string_size(m.size);
  size_t room = w.remaining() > need ? w.remaining() - need : 0;
  uint16_t kept[3] = {};
  for (int l = 0; l < 3; ++l)
    for (const bpp_text_node* t = first_of(lists[l]); t; t = t->next) {
      const size_t node = 8 + string_size(t->text);
      if (node > room) {
        room = 0;
        break;
      }
      room -= node;
      ++kept[l];
    }
  for (int l = 0; l < 3; ++l) {
    a.has_list[l] = kept[l] > 0;
    if (lists[l] && kept[l] < lists[l]->num)
      APPL_TRACE_WARNING("BPP attribute list %d cut to %u of %u items to fit the event", l, kept[l], lists[l]->num);
  }
  WriteBpAttrRecord(w, a);
  for (const auto& m : c->media) AppendStructString(w, m.size);
  AppendStructString(w, c->name);
  AppendStructString(w, c->location);
  // Document formats, media sizes, image formats: node by node, the node's
  // next slot (1 while another follows) and text slot, then its text; an
  // empty list adds nothing.
  for (int l = 0; l < 3; ++l) {
    const uint16_t n = kept[l];
    const bpp_text_node* t = first_of(lists[l]);
    for (uint16_t i = 0; i < n && t; ++i, t = t->next) {
      w.le32(i + 1 < n ? 1 : 0);
      w.le32(1);
      AppendStructString(w, t->text);
    }
  }
}

// Names of the media types by their value (1 stationery .. 34 roll).
const char* media_type_name(uint32_t v) { return v > 0 && v < 35 ? bpp_int_md_type[v] : "reserved"; }

std::string safe(const char* t, size_t max = BPP_TEXT_LEN + 1) { return PrintableText(t, t ? strnlen(t, max) : 0); }

std::string joined(const bpp_text_list* l) {
  std::string out;
  for (const bpp_text_node* t = first_of(l); t; t = t->next) out += (out.empty() ? "" : ", ") + safe(t->text);
  return out;
}

// The enumeration bits of a sides, orientation or quality mask (bit n + 3
// for value n) as the values' names.
std::string mask_names(uint16_t mask, const char* const* names, uint8_t count) {
  std::string out;
  for (uint8_t v = 1; v < count; ++v)
    if (mask & (1u << (v + 3))) out += std::string(out.empty() ? "" : ", ") + names[v];
  return out;
}

// The printer's attributes, one line each, every text from the printer with
// its control characters replaced.
void log_bp_attrs(const tBTA_BP_PR_CAPS& c) {
  if (c.status != 0) {
    APPL_TRACE_ERROR("BPP Capabilities FAILED: bpp code 0x%04x", c.op_status);
    return;
  }
  static const char* const sides[] = {"", "one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  static const char* const orien[] = {"", "portrait", "landscape", "reverse-landscape", "reverse-portrait"};
  static const char* const quality[] = {"", "draft", "normal", "high"};
  APPL_TRACE_EVENT("BPP Printer Name: %s", safe(c.name).c_str());
  APPL_TRACE_EVENT("BPP Printer Location: %s", safe(c.location).c_str());
  APPL_TRACE_EVENT("BPP Printable Area: %u x %u characters", c.text_width, c.text_height);
  APPL_TRACE_EVENT("BPP Max Copies: %u, Max Number Up: %u", c.max_copies, c.number_up);
  APPL_TRACE_EVENT("BPP Printer State: (%d) [%s], Reason: (%d) [%s]", c.state, name_of(bp_printer_state, c.state),
                   c.state_reason, name_of(bp_prst_reason, c.state_reason));
  APPL_TRACE_EVENT("BPP Queued Jobs: %u", c.queued_jobs);
  APPL_TRACE_EVENT("BPP Orientations: 0x%x [%s]", c.orientations, mask_names(c.orientations, orien, 5).c_str());
  APPL_TRACE_EVENT("BPP Sides: 0x%x [%s]", c.sides, mask_names(c.sides, sides, 4).c_str());
  APPL_TRACE_EVENT("BPP Print Quality: 0x%x [%s]", c.quality, mask_names(c.quality, quality, 4).c_str());
  APPL_TRACE_EVENT("BPP Color Supported: %s", c.color ? "yes" : "no");
  APPL_TRACE_EVENT("BPP Enhanced Layout: %s", c.enhanced ? "yes" : "no");
  char rep[16 * 2 + 1] = {};
  for (int i = 0; i < 16; ++i) std::snprintf(rep + 2 * i, 3, "%02x", c.char_rep[i]);
  APPL_TRACE_EVENT("BPP Character Repertoires: %s", rep);
  APPL_TRACE_EVENT("BPP IEEE 1284 ID: %s", PrintableText(c.id1284.text, strnlen(c.id1284.text, kBp1284Max)).c_str());
  std::string types;
  for (uint32_t v = 1; v < 65; ++v)
    if (c.media_types[(v - 1) / 32] & (1u << ((v - 1) % 32)))
      types += std::string(types.empty() ? "" : ", ") + media_type_name(v);
  APPL_TRACE_EVENT("BPP Media Types: %s", types.c_str());
  APPL_TRACE_EVENT("BPP Media Sizes: %s", joined(list_of(c.p_media_sizes)).c_str());
  APPL_TRACE_EVENT("BPP Image Formats: %s", joined(list_of(c.p_image_formats)).c_str());
  APPL_TRACE_EVENT("BPP Document Formats: %s", joined(list_of(c.p_doc_formats)).c_str());
  const uint32_t loaded = c.num_media < kBpMedia ? c.num_media : kBpMedia;
  for (uint32_t i = 0; i < loaded; ++i)
    APPL_TRACE_EVENT("BPP Loaded Media %u: %s [%s]", i + 1, safe(c.media[i].size).c_str(),
                     media_type_name(c.media[i].type));
}

void update_caps_summary(const bta_pr_caps& caps) {
  tBTUI_PR_CB& cb = btui_pr_cb;
  cb.caps_pending = 0;
  tBTUI_PR_CAPS& s = cb.caps;
  s = {};
  s.services = caps.services;
  s.bp_formats = caps.bp_formats;
  s.op_formats = caps.op_formats;
  s.bi_features = caps.bi_features;
  for (uint8_t bit = 0; bit < BTAPP_PR_NUM_TYPES && s.num_types < BTAPP_PR_MAX_TYPES; ++bit)
    if (caps.bp_formats & (1u << bit)) {
      std::strncpy(s.types[s.num_types], btapp_pr_type_tbl[bit], BTAPP_PR_TYPE_LEN - 1);
      ++s.num_types;
    }
  if (caps.p_bi_caps != nullptr) {
    const bip_img_caps& c = *caps.p_bi_caps;
    s.bi_preferred = c.preferred;
    s.num_img_fmts = c.p_img_fmts ? (c.num_img_fmts < BTAPP_PR_MAX_FMTS ? c.num_img_fmts : BTAPP_PR_MAX_FMTS) : 0;
    for (uint8_t i = 0; i < s.num_img_fmts; ++i) s.img_fmts[i] = c.p_img_fmts[i];
    s.num_att_fmts = c.p_att_fmts ? (c.num_att_fmts < BTAPP_PR_MAX_FMTS ? c.num_att_fmts : BTAPP_PR_MAX_FMTS) : 0;
    for (uint8_t i = 0; i < s.num_att_fmts; ++i) s.att_fmts[i] = c.p_att_fmts[i];
  } else {
    s.services &= ~BTA_PR_MASK_BIP;
  }
  // The attributes themselves were logged with the event (every query).
  const auto* bp = static_cast<const tBTA_BP_PR_CAPS*>(caps.p_bp_caps);
  bta_pr_bp_params& d = cb.bp_defaults;
  d = {};
  d.copies = 1;
  d.number_up = 1;
  d.orientation = 16;
  d.sides = 16;
  d.quality = 32;
  if (bp != nullptr && bp->status == 0) {
    // Each document format the printer lists joins the type list, unless it
    // is a known type already in the format mask; a known type sets its bit.
    if (const auto* docs = static_cast<const bpp_text_list*>(bp->p_doc_formats)) {
      for (const bpp_text_node* n = docs->first; n; n = n->next) {
        const char* t = n->text;
        int known = -1;
        for (int bit = 0; bit < BTAPP_PR_NUM_TYPES; ++bit)
          if (std::strncmp(t, btapp_pr_type_tbl[bit], std::strlen(btapp_pr_type_tbl[bit])) == 0) known = bit;
        if (known >= 0 && (s.bp_formats & (1u << known))) continue;
        if (known >= 0) s.bp_formats |= 1u << known;
        if (s.num_types < BTAPP_PR_MAX_TYPES) {
          std::strncpy(s.types[s.num_types], t, BTAPP_PR_TYPE_LEN - 1);
          ++s.num_types;
        }
      }
    }
    // Media size: the first index-card 4x6 size, else the first listed.
    if (const auto* sizes = static_cast<const bpp_text_list*>(bp->p_media_sizes)) {
      const char* pick = nullptr;
      for (const bpp_text_node* n = sizes->first; n && !pick; n = n->next)
        if (std::strstr(n->text, "na_index") && std::strstr(n->text, "4x6")) pick = n->text;
      if (!pick && sizes->first) pick = sizes->first->text;
      if (pick) {
        const size_t n = strnlen(pick, sizeof(d.media_size) - 1);
        std::memcpy(d.media_size, pick, n);
        d.media_size[n] = '\0';
      }
    }
    const uint64_t types = uint64_t(bp->media_types[0]) | (uint64_t(bp->media_types[1]) << 32);
    for (int bit = 33; bit >= 1; --bit)
      if (types & (uint64_t(1) << bit)) {
        d.media_type = static_cast<uint16_t>(bit + 1);
        break;
      }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Events of the printing client (stack task).

void btui_pr_cback(uint8_t event, void* p_data) {
  Out o;
  zml::ByteWriter& w = o.w();
  switch (event) {
    case BTA_PR_ENABLE_EVT:
      btui_pr_cb.enabled = 1;
      APPL_TRACE_EVENT("Printer Client ENABLED");
      o.send(ZMLIF_PR_ENABLE_EVT);
      return;
    case BTA_PR_OPEN_EVT: {
      const uint8_t id = p_data ? *static_cast<const uint8_t*>(p_data) : 0;
      APPL_TRACE_EVENT("Printer Client CONNECTED: %s", service_name(id));
      btui_pr_cb.bytes_so_far = 0;
      AppendBulkByte(w, id);
      o.send(ZMLIF_PR_OPEN_EVT);
      return;
    }
    case BTA_PR_PROGRESS_EVT: {
      bta_pr_progress p{};
      if (p_data) p = *static_cast<const bta_pr_progress*>(p_data);
      btui_pr_cb.bytes_so_far = p.bytes;
      if (p.size == 0xFFFFFFFFu)
        APPL_TRACE_DEBUG("Printer Client PROGRESS (%u bytes total)...", p.bytes);
      else
        APPL_TRACE_DEBUG("Printer Client PROGRESS (%u of %u total)...", p.bytes, p.size);
      w.le32(p.size);
      w.le32(p.bytes);
      o.send(ZMLIF_PR_PROGRESS_EVT);
      return;
    }
    case BTA_PR_CLOSE_EVT: {
      const uint8_t status = p_data ? *static_cast<const uint8_t*>(p_data) : BTA_PR_FAIL;
      APPL_TRACE_EVENT("Printer Client DISCONNECTED (status %d)", status);
      btui_pr_cb.aborting = 0;
      AppendBulkByte(w, status);
      o.send(ZMLIF_PR_CLOSE_EVT);
      return;
    }
    case BTA_PR_GETCAPS_EVT: {
      if (p_data == nullptr) return;
      const bta_pr_caps& caps = *static_cast<const bta_pr_caps*>(p_data);
      APPL_TRACE_EVENT(
          "Printer Client Caps services: 0x%X, bpp doc support: 0x%X, opp doc support: 0x%X, bip features: 0x%X",
          caps.services, caps.bp_formats, caps.op_formats, caps.bi_features);
      std::string feats;
      if (caps.bi_features & 0x05) feats = "Image Push";
      if (caps.bi_features & 0x20) feats += feats.empty() ? "Advanced Image Print" : "and Advanced Image Print";
      if (!feats.empty()) APPL_TRACE_EVENT("Supported BIP feature(s): %s.", feats.c_str());
      if (caps.p_bp_caps != nullptr) log_bp_attrs(*static_cast<const tBTA_BP_PR_CAPS*>(caps.p_bp_caps));
      if (btui_pr_cb.caps_pending) update_caps_summary(caps);
      APPL_TRACE_DEBUG("Serializing printer capabilities.");
      CapsRecord rec;
      rec.services = caps.services;
      rec.bp_formats = caps.bp_formats;
      rec.op_formats = caps.op_formats;
      rec.bi_features = caps.bi_features;
      rec.has_bi = caps.p_bi_caps != nullptr;
      rec.has_bp = caps.p_bp_caps != nullptr;
      WriteCapsRecord(w, rec);
      AppendBipCapsStruct(w, caps.p_bi_caps);
      AppendBpAttrStruct(w, static_cast<const tBTA_BP_PR_CAPS*>(caps.p_bp_caps));
      o.send(ZMLIF_PR_GETCAPS_EVT);
      return;
    }
    case BTA_PR_AUTH_EVT: {
      // Every path (object push, imaging, basic printing) hands over the
      // printer's challenge as {text pointer, length, character set, user id
      // required}; the record carries the length and options, the text's
      // bytes follow it. The text is the printer's: logged made safe.
      bta_pr_auth a{};
      if (p_data) std::memcpy(&a, p_data, sizeof(a));
      AuthRecord rec;
      rec.text_len = a.p_realm ? a.realm_len : 0;
      rec.charset = a.realm_charset;
      rec.userid_required = a.userid_required;
      APPL_TRACE_EVENT("Printer Client AUTH requested (realm \"%s\", user id %s)",
                       AuthRealmText(rec, std::string(reinterpret_cast<const char*>(a.p_realm), rec.text_len)).c_str(),
                       rec.userid_required ? "required" : "not required");
      WriteAuthRecord(w, rec, a.p_realm);
      o.send(ZMLIF_PR_AUTH_EVT);
      return;
    }
    case BTA_PR_THUMBNAIL_EVT:
      btui_pr_cb.bytes_so_far = 0;
      o.send(ZMLIF_PR_THUMBNAIL_EVT);
      return;
    case BTA_PR_PARTIAL_IMAGE_EVT: {
      // The record holds the image name as text.
      const char* name = static_cast<const char*>(p_data);
      const size_t n = name ? strnlen(name, kEvtRecordSize - 1) : 0;
      o.record(reinterpret_cast<const uint8_t*>(name), n);
      o.send(ZMLIF_PR_PARTIAL_IMAGE_EVT);
      return;
    }
    case BTA_PR_GET_OBJ_EVT: {
      const auto* q = static_cast<const bpp_ref_obj_req*>(p_data);
      uint8_t rec[12] = {};
      zml::ByteWriter r(rec, sizeof(rec));
      r.le32(0);  // name pointer; the name follows as a string
      r.le32(q ? q->count : 0);
      r.le32(q ? q->offset : 0);
      APPL_TRACE_EVENT("Ref Obj Name: %s", q ? safe(q->p_name, kMaxString).c_str() : "");
      o.record(rec, sizeof(rec));
      AppendStructString(w, q ? q->p_name : nullptr);
      o.send(ZMLIF_PR_GET_OBJ_EVT);
      return;
    }
    case BTA_PR_BP_DOC_CMPL_EVT: {
      const uint8_t status = p_data ? *static_cast<const uint8_t*>(p_data) : BTA_PR_FAIL;
      if (status == 0)
        APPL_TRACE_EVENT("Printer Client BP Document Sent (Spooled):");
      else
        APPL_TRACE_EVENT("Printer Client BP Document Not Sent (Error: %d):", status);
      AppendBulkByte(w, status);
      o.send(ZMLIF_PR_BP_DOC_CMPL_EVT);
      return;
    }
    case BTA_PR_JOB_STATUS_EVT: {
      uint16_t v[3] = {};
      if (p_data) std::memcpy(v, p_data, sizeof(v));
      APPL_TRACE_EVENT("    Job State: (%d) [%s]", v[0], name_of(bp_job_state, v[0]));
      APPL_TRACE_EVENT("    Printer State: (%d) [%s]", v[1], name_of(bp_printer_state, v[1]));
      APPL_TRACE_EVENT("    Printer State Reason: (%d) [%s]", v[2], name_of(bp_prst_reason, v[2]));
      for (uint16_t x : v) w.le16(x);
      o.send(ZMLIF_PR_JOB_STATUS_EVT);
      return;
    }
    default:
      APPL_TRACE_WARNING("Unexpected event received (%d)", event);
      return;
  }
}

// ---------------------------------------------------------------------------
// Requests of the framework (server thread).

void btapp_pr_enable() {
  // The documents the framework names are opened below the phone's storage
  // folder only; a path that leaves it is refused by the file call-outs and
  // the print closes as having no document.
  if (!btapp_fs_set_root(BTAPP_PR_APP_ID, BTAPP_PR_ROOT))
    APPL_TRACE_ERROR("btapp_pr_enable: no document folder %s", BTAPP_PR_ROOT);
  btui_pr_cb.enabled = 1;
  btui_pr_cb.caps_pending = 0;
  BTA_PrEnable(0, btui_pr_cback, BTAPP_PR_APP_ID);
}

void btapp_pr_abort() {
  btui_pr_cb.aborting = 1;
  BTA_PrAbort();
}

int btapp_pr_get_printer_caps(const BD_ADDR bd_addr) {
  if (!btui_pr_cb.enabled) return 0;
  btui_pr_cb.caps = {};
  btui_pr_cb.caps_pending = 1;
  BTA_PrGetCaps(bd_addr, btui_pr_cb.services);
  return 1;
}

int btapp_pr_get_file_size() { return 0; }
int btapp_act_print_file() { return 0; }

namespace {

void refuse(const char* what, uint16_t id) {
  APPL_TRACE_ERROR("%s: request %d refused: its fields run past the message end", what, id);
}

void pr_print(zml::ByteReader& r) {
  BD_ADDR bd{};
  uint32_t found = 0;
  ExtractBulkFixedByteArray(r, bd, BD_ADDR_LEN, &found);
  if (found != BD_ADDR_LEN) APPL_TRACE_WARNING("ExtractBulkFixedByteArray: Required %d, Found %u", static_cast<int>(BD_ADDR_LEN), found);
  const uint32_t services = ExtractBulkInt32(r);
  const uint8_t format = ExtractBulkByte(r);
  const std::optional<std::string> mime = ExtractBulkString(r);
  const std::optional<std::string> path = ExtractBulkString(r);
  ExtractBulkInt32(r);  // filled by the framework, not used
  bta_pr_bi_params bi{};
  bta_pr_bp_params bp{};
  const bool has_bi = ExtractBulkBipParameters(r, &bi);
  const bool has_bp = ExtractBulkBppParameters(r, &bp);
  if (!r.ok()) {
    refuse("btapp_pr_print", ZMLIF_PR_PRINT);
    return;
  }
  APPL_TRACE_EVENT("Address:  %02x-%02x-%02x-%02x-%02x-%02x", bd[0], bd[1], bd[2], bd[3], bd[4], bd[5]);
  APPL_TRACE_EVENT("service mask 0x%x, format %d, mime %s, name %s", services, format, mime ? mime->c_str() : "",
                   path ? path->c_str() : "");
  if (has_bi) APPL_TRACE_EVENT("BIP parameters: size %u, encoding %s", bi.desc.size, bi.desc.encoding);
  if (has_bp)
    APPL_TRACE_EVENT("BPP parameters: copies %u, number-up %u, media %s", bp.copies, bp.number_up, bp.media_size);
  BTA_PrPrint(bd, services, format, mime ? mime->c_str() : nullptr, path ? path->c_str() : nullptr,
              has_bi ? &bi : nullptr, has_bp ? &bp : nullptr);
}

}  // namespace

void btapp_pr_on_rx_ctrl(int handle, uint16_t id, uint8_t* params) {
  zml_if_pr_handle = handle;
  zml::ByteReader r(params, params != nullptr ? ZML_IF_CtrlParamLen() : 0);
  switch (id) {
    case ZMLIF_PR_ENABLE:
      btapp_pr_enable();
      return;
    case ZMLIF_PR_DISABLE:
      BTA_PrDisable();
      return;
    case ZMLIF_PR_GET_CAPS: {
      BD_ADDR bd{};
      uint32_t found = 0;
      ExtractBulkFixedByteArray(r, bd, BD_ADDR_LEN, &found);
      if (found != BD_ADDR_LEN)
        APPL_TRACE_WARNING("ExtractBulkFixedByteArray: Required %d, Found %u", static_cast<int>(BD_ADDR_LEN), found);
      const uint32_t services = ExtractBulkInt32(r);
      if (!r.ok()) return refuse("btapp_pr_get_caps", id);
      BTA_PrGetCaps(bd, services);
      return;
    }
    case ZMLIF_PR_AUTH_RSP: {
      const std::optional<std::string> password = ExtractBulkString(r);
      const std::optional<std::string> userid = ExtractBulkString(r);
      if (!r.ok()) return refuse("btapp_pr_auth_rsp", id);
      BTA_PrAuthRsp(password ? password->c_str() : nullptr, userid ? userid->c_str() : nullptr);
      return;
    }
    case ZMLIF_PR_PRINT:
      pr_print(r);
      return;
    case ZMLIF_PR_PARTIAL_IMAGE_RSP:
    case ZMLIF_PR_REF_OBJ_RSP: {
      const std::optional<std::string> name = ExtractBulkString(r);
      if (!r.ok()) return refuse("btapp_pr_obj_rsp", id);
      const char* p = name ? name->c_str() : nullptr;
      if (id == ZMLIF_PR_PARTIAL_IMAGE_RSP)
        BTA_PrPartialImageRsp(p);
      else
        BTA_PrRefObjRsp(p);
      return;
    }
    case ZMLIF_PR_ABORT:
      btapp_pr_abort();
      return;
    case ZMLIF_PR_CANCEL_BP_STATUS:
      BTA_PrCancelBpStatus();
      return;
    case ZMLIF_SUBSYSTEM_ATTACHED:
    case ZMLIF_SUBSYSTEM_DETACHED:
    case ZMLIF_PR_CARD_TO_XHTML:
    case ZMLIF_PR_CAL_TO_XHTML:
    case ZMLIF_PR_NOTE_TO_XHTML:
      return;
    default:
      APPL_TRACE_WARNING("%s: Command not supported (%d)", "btapp_pr_on_rx_ctrl", id);
      return;
  }
}

namespace {
// Registers the subsystem; its two log lines under the adapter's own tag.
int pr_register() {
  const int res = ZML_IF_ServerInit();
  int handle = -1;
  const int reg = ZML_IF_RegisterSubSystem(&handle, ZMLIF_SUB_PR, nullptr, btapp_pr_on_rx_ctrl);
  if (reg == 0) zml_if_pr_handle = handle;
  __android_log_print(ANDROID_LOG_DEBUG, "ZML-BTAPP_PR", "Initialized IFS (res = %d)", res);
  __android_log_print(ANDROID_LOG_DEBUG, "ZML-BTAPP_PR", "Registered IFS (res = %d)", reg);
  return reg;
}
}  // namespace

void btapp_pr_init() {
  APPL_TRACE_API("btapp_pr_init");
  pr_register();
}

void btapp_pr_register() { pr_register(); }
