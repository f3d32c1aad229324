// The AV module's video source (VDP v1.0): the video register function that
// gives a registered video stream (channel 0x80) its AVDTP endpoint from the
// video call-outs and fills its Video Source record, and the search of a
// peer's Video Sink record with which a video stream's open begins. The
// stream itself runs on the audio stream's machine and actions.
#include <cstring>

#include "app/av/bta_av_int.h"
#include "main/trace.h"

namespace {

// What a Video Sink search fetches: class list, protocols, profiles.
constexpr uint16_t bta_av_vdp_attrs[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST,
                                         ATTR_ID_BT_PROFILE_DESC_LIST};

// The one search in progress, shared by the request and its callback. A non-null p_cback marks it
// as busy, so both fields are set and cleared together.
struct tBTA_AV_VDP_FIND {
  sdp_discovery_db* p_db;
  a2d_find_cback p_cback;
};
tBTA_AV_VDP_FIND bta_av_vdp_find;

// Ends the search with exactly one call to the stored callback, whether or not a sink was found.
// The info record lives on this stack frame, so the receiver must copy what it wants to keep.
void bta_av_vdp_sdp_cback(uint16_t status) {
  a2d_service_info info{};
  bool found = false;
  if (status == SDP_SUCCESS && bta_av_vdp_find.p_db != nullptr) {
    if (sdp_disc_rec* p_rec = SDP_FindServiceInDb(bta_av_vdp_find.p_db, UUID_SERVCLASS_VIDEO_SINK, nullptr)) {
      found = true;
      sdp_protocol_elem elem{};
      if (SDP_FindProtocolListElemInRec(bta_av_vdp_find.p_db, p_rec, UUID_PROTOCOL_AVDTP, &elem) &&
          elem.num_params >= 1) {
        // The version stays 0 when the record has no AVDTP element or the element has no
        // parameter; the sink still counts as found.
        info.avdt_version = elem.params[0];
      }
    }
  }
  APPL_TRACE_DEBUG("bta_av_vdp_sdp_cback status: %d found: %d avdt: 0x%x", status, found, info.avdt_version);
  const a2d_find_cback cb = bta_av_vdp_find.p_cback;
  // Cleared before the callback runs, so that the callback can itself start a new search without
  // being refused as busy.
  bta_av_vdp_find = {};
  if (cb) cb(found ? TRUE : FALSE, &info);
}

}  // namespace

// Returns false if any attribute fails, but the &= form still tries the remaining ones. Handle 0
// means there is no record to fill.
bool bta_av_vdp_add_record(uint32_t sdp_handle) {
  if (sdp_handle == 0) return false;
  const uint16_t service = UUID_SERVCLASS_VIDEO_SOURCE;
  bool ok = SDP_AddServiceClassIdList(sdp_handle, 1, &service);
  sdp_protocol_elem proto[2]{};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[0].num_params = 1;
  proto[0].params[0] = UUID_PROTOCOL_AVDTP;  // the AVDTP PSM, 0x19
  proto[1].protocol_uuid = UUID_PROTOCOL_AVDTP;
  proto[1].num_params = 1;
  proto[1].params[0] = A2D_AVDT_VERSION;
  ok &= SDP_AddProtocolList(sdp_handle, 2, proto);
  ok &= SDP_AddProfileDescriptorList(sdp_handle, UUID_SERVCLASS_VIDEO_DISTRIBUTION, BTA_AV_VDP_VERSION);
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok &= SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  return ok;
}

// Refuses a second search while one is pending instead of queueing it. On a false return the
// callback is not called, so the caller must handle that failure itself.
bool bta_av_vdp_find_sink(const BD_ADDR bd_addr, const a2d_sdp_db_params* p_db, a2d_find_cback p_cback) {
  if (p_db == nullptr || p_db->p_db == nullptr || p_cback == nullptr || bta_av_vdp_find.p_cback != nullptr) {
    return false;
  }
  bt_uuid_rec uuid{};
  uuid.len = LEN_UUID_16;
  uuid.uu.uuid16 = UUID_SERVCLASS_VIDEO_SINK;
  // A caller's attribute list is used with its own count; without one, the three default
  // attributes are fetched.
  const uint16_t* attrs = p_db->p_attrs ? p_db->p_attrs : bta_av_vdp_attrs;
  const uint16_t num_attr =
      p_db->p_attrs ? p_db->num_attr : static_cast<uint16_t>(sizeof(bta_av_vdp_attrs) / sizeof(bta_av_vdp_attrs[0]));
  if (!SDP_InitDiscoveryDb(p_db->p_db, p_db->db_len, 1, &uuid, num_attr, attrs)) return false;
  // Stored before the request so that the callback finds it however early it runs, and reset if
  // the request is refused, since otherwise every later search would look busy.
  bta_av_vdp_find = {p_db->p_db, p_cback};
  if (!SDP_ServiceSearchAttributeRequest(bd_addr, p_db->p_db, bta_av_vdp_sdp_cback)) {
    bta_av_vdp_find = {};
    return false;
  }
  return true;
}

void bta_av_reg_vdp(tBTA_AV_SCB* p_scb, void* p_cfg) {
  auto* p_cs = static_cast<avdt_stream_cfg*>(p_cfg);
  p_cs->cfg.psc_mask = AVDT_PSC_TRANS;
  p_cs->media_type = BTA_AV_MEDIA_VIDEO;
  p_cs->mtu = p_bta_av_cfg->video_mtu;
  p_cs->flush_to = p_bta_av_cfg->video_flush_to;
  p_cs->tsep = AVDT_TSEP_SRC;
  p_cs->p_ctrl_cback = bta_av_dt_cback[p_scb->hdi];
  p_cs->nsc_mask = AVDT_NSC_RECONFIG;
  // Without content protection the security command joins reconfigure in the mask of commands this
  // endpoint does not support.
  if (!(bta_av_cb.features & BTA_AV_FEAT_PROTECT)) p_cs->nsc_mask |= AVDT_NSC_SECURITY;
  if (bta_av_cb.features & BTA_AV_FEAT_REPORT) {
    p_cs->cfg.psc_mask |= AVDT_PSC_REPORT;
    p_cs->p_report_cback = bta_av_a2dp_report_cback;
    p_cs->cfg.mux_tsid_report = 2;
  }
  p_cs->cfg.num_codec = 1;
  p_scb->p_cos = &bta_av_vdp_cos;
  p_scb->media_type = BTA_AV_MEDIA_VIDEO;
  // Endpoints are created from index 0 until the call-out has no more codecs or a creation fails,
  // so the entries filled here have no gaps. Each pass reuses p_cs and lets init overwrite its
  // codec and protection fields.
  for (uint8_t index = 0; index < BTA_AV_MAX_SEPS; ++index) {
    uint8_t codec_type = 0;
    if (!p_scb->p_cos->init(&codec_type, p_cs->cfg.codec_info, &p_cs->cfg.num_protect, p_cs->cfg.protect_info,
                            index)) {
      break;
    }
    uint8_t av_handle = 0;
    if (AVDT_CreateStream(&av_handle, p_cs) != AVDT_SUCCESS) break;
    // The stream starts from the first endpoint's configuration; later passes change p_cs but not
    // this copy.
    if (index == 0) p_scb->cfg = p_cs->cfg;
    p_scb->seps[index].av_handle = av_handle;
    p_scb->seps[index].codec_type = codec_type;
    APPL_TRACE_DEBUG("video[%d] av_handle: %d codec_type: %d", index, av_handle, codec_type);
  }
  if (!bta_av_vdp_add_record(bta_av_cb.sdp_vdp_handle)) APPL_TRACE_ERROR("video source record not written");
  bta_sys_add_uuid(UUID_SERVCLASS_VIDEO_SOURCE);
}
