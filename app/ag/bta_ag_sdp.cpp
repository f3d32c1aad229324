// The audio gateway's SDP records (HSP 1.2, 5.3; HFP 1.5, 5.3) and the
// discovery of a peer's headset or hands-free record, its RFCOMM channel,
// version and features.
#include <cstring>

#include "app/ag/bta_ag_int.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_sec.h"

namespace {

// Publishes SDP records for the audio gateway's profiles and reads the matching record of a peer.
// bta_ag_create_records fills them through bta_ag_add_record and keeps handle and channel in
// bta_ag_cb.profile, which the control blocks share. bta_ag_do_disc starts a search whose
// completion callback receives nothing but a status, so fixed wrappers supply the control block
// index and sdp_cback posts the result as a message, with the event chosen by role. The database
// stays in p_disc_db for bta_ag_sdp_find_attr until bta_ag_free_db releases it.
void sdp_cback(uint16_t status, uint8_t idx) {
  APPL_TRACE_DEBUG("bta_ag_sdp_cback status:0x%x", status);
  tBTA_AG_SCB* p_scb = bta_ag_scb_by_idx(idx);
  if (p_scb == nullptr) return;
  auto* p = static_cast<tBTA_AG_DISC_RESULT*>(GKI_getbuf(sizeof(tBTA_AG_DISC_RESULT)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = p_scb->role == BTA_AG_INT ? BTA_AG_DISC_INT_RES_EVT : BTA_AG_DISC_ACP_RES_EVT;
  p->hdr.layer_specific = idx;
  p->status = status;
  bta_sys_sendmsg(p);
}

void bta_ag_sdp_cback_1(uint16_t status) { sdp_cback(status, 1); }
void bta_ag_sdp_cback_2(uint16_t status) { sdp_cback(status, 2); }
void bta_ag_sdp_cback_3(uint16_t status) { sdp_cback(status, 3); }
// Control block indexes start at 1, so index 2 uses entry 1, bta_ag_sdp_cback_2. The table must
// have an entry for every index bta_ag_do_disc can pass.
constexpr sdp_disc_cmpl_cb bta_ag_sdp_cback_tbl[] = {bta_ag_sdp_cback_1, bta_ag_sdp_cback_2, bta_ag_sdp_cback_3};

}  // namespace

// Results are and-ed without an early exit: a failed attribute makes the function return false,
// but the later ones are still added.
BOOLEAN bta_ag_add_record(uint16_t service_uuid, const char* p_service_name, uint8_t scn, uint32_t features,
                          uint32_t sdp_handle) {
  APPL_TRACE_DEBUG("bta_ag_add_record uuid: %x", service_uuid);
  bool result = true;
  // The list runs from the lower layer up. The channel a peer must connect to is the single
  // parameter of the RFCOMM element.
  sdp_protocol_elem proto[2] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[0].num_params = 0;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  result &= SDP_AddProtocolList(sdp_handle, 2, proto);

  const uint16_t classes[2] = {service_uuid, UUID_SERVCLASS_GENERIC_AUDIO};
  result &= SDP_AddServiceClassIdList(sdp_handle, 2, classes);

  // The profile descriptor names the hands-free profile itself, not the gateway's service class,
  // which is already in the class list above.
  const bool hfp = service_uuid == UUID_SERVCLASS_AG_HANDSFREE;
  result &= SDP_AddProfileDescriptorList(sdp_handle, hfp ? UUID_SERVCLASS_HF_HANDSFREE : UUID_SERVCLASS_HEADSET,
                                         hfp ? BTA_AG_VERSION_1_5 : BTA_AG_HSP_VERSION_1_2);

  // The length counts the terminating zero, so the name "AG" is stored as 3 bytes. A null or empty
  // name leaves the attribute out.
  if (p_service_name != nullptr && p_service_name[0] != '\0') {
    result &= SDP_AddAttribute(sdp_handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE,
                               static_cast<uint32_t>(std::strlen(p_service_name) + 1),
                               reinterpret_cast<const uint8_t*>(p_service_name));
  }
  if (hfp) {
    const uint8_t network = (features & BTA_AG_FEAT_REJECT) ? 1 : 0;
    result &= SDP_AddAttribute(sdp_handle, ATTR_ID_NETWORK, UINT_DESC_TYPE, 1, &network);
    // The low five feature bits go out as they are, while wide band speech is mapped to bit 5
    // separately. With low bits 0x0B and WBS set, the value is 0x2B.
    uint16_t sdp_features = static_cast<uint16_t>(features & 0x001F);
    if (features & BTA_AG_FEAT_WBS) sdp_features |= 0x0020;
    // SDP integers are big-endian, so 0x002B is stored as 00 2B whatever the host's byte order.
    const uint8_t buf[2] = {static_cast<uint8_t>(sdp_features >> 8), static_cast<uint8_t>(sdp_features)};
    result &= SDP_AddAttribute(sdp_handle, ATTR_ID_SUPPORTED_FEATURES, UINT_DESC_TYPE, 2, buf);
  }
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  result &= SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  return result;
}

void bta_ag_create_records(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  // After the shift, bit i stands for profile i: a value of 2 selects profile 1 alone.
  const uint32_t services = p_scb->reg_services >> BTA_HSP_SERVICE_ID;
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    // A nonzero handle means another control block has already published this profile, so its
    // record and channel are reused.
    if (!(services & (1u << i)) || bta_ag_cb.profile[i].sdp_handle != 0) continue;
    bta_ag_cb.profile[i].sdp_handle = SDP_CreateRecord();
    // Hands-free has the fixed channel 1; the other profile takes whichever channel the allocator
    // hands out.
    bta_ag_cb.profile[i].scn = i == BTA_AG_HFP ? 1 : BTM_AllocateSCN();
    if (bta_ag_cb.profile[i].sdp_handle == 0 || bta_ag_cb.profile[i].scn == 0) {
      APPL_TRACE_ERROR("bta_ag_create_records: no record or channel for profile %d", i);
      continue;
    }
    // An incomplete record is logged but kept, and its UUID is still announced. Without p_data the
    // record gets no name and a feature mask of 0.
    if (!bta_ag_add_record(bta_ag_uuid[i], p_data != nullptr ? p_data->api_register.p_name[i] : nullptr,
                           bta_ag_cb.profile[i].scn, p_data != nullptr ? p_data->api_register.features : 0,
                           bta_ag_cb.profile[i].sdp_handle))
      APPL_TRACE_ERROR("bta_ag_create_records: record of profile %d incomplete", i);
    bta_sys_add_uuid(bta_ag_uuid[i]);
  }
  p_scb->hsp_version = BTA_AG_HSP_VERSION_1_2;
}

void bta_ag_del_records(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  // Collects the services that other live control blocks still need; blocks being deallocated do
  // not count.
  uint32_t others = 0;
  for (const auto& scb : bta_ag_cb.scb)
    if (scb.in_use && &scb != p_scb && !scb.dealloc) others |= scb.reg_services;
  // Only services nobody else holds are removed. If this block has both profiles and another block
  // has hands-free, just the headset record goes.
  const uint32_t services = (p_scb->reg_services & ~others) >> BTA_HSP_SERVICE_ID;
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    if (!(services & (1u << i))) continue;
    APPL_TRACE_DEBUG("bta_ag_del_records %d", i);
    if (bta_ag_cb.profile[i].sdp_handle != 0) {
      SDP_DeleteRecord(bta_ag_cb.profile[i].sdp_handle);
      // Zero marks the profile as unpublished, which lets a later bta_ag_create_records build it
      // again.
      bta_ag_cb.profile[i].sdp_handle = 0;
    }
    BTM_FreeSCN(bta_ag_cb.profile[i].scn);
    BTM_SecClrService(bta_ag_sec_id[i]);
    bta_sys_remove_uuid(bta_ag_uuid[i]);
  }
}

// Returns TRUE once a usable record is found and its version and features are copied to the
// control block. Hands-free wins if service holds both kinds; a headset lookup is accepted only as
// initiator.
BOOLEAN bta_ag_sdp_find_attr(tBTA_AG_SCB* p_scb, uint32_t service) {
  uint16_t uuid;
  if (service & BTA_HFP_SERVICE_MASK) {
    uuid = UUID_SERVCLASS_HF_HANDSFREE;
    // The oldest version is assumed first and stays in place if the record carries no profile
    // version.
    p_scb->peer_version = BTA_AG_HFP_VERSION_1_1;
  } else if ((service & BTA_HSP_SERVICE_MASK) && p_scb->role == BTA_AG_INT) {
    uuid = UUID_SERVCLASS_HEADSET_HS;
    p_scb->peer_version = BTA_AG_HSP_VERSION_1_0;
  } else {
    return FALSE;
  }
  sdp_discovery_db* db = p_scb->p_disc_db;
  if (db == nullptr) return FALSE;
  sdp_disc_rec* p_rec = nullptr;
  for (;;) {
    // Passing the previous record continues the search behind it; null starts at the beginning.
    p_rec = SDP_FindServiceInDb(db, uuid, p_rec);
    if (p_rec == nullptr) {
      if (uuid == UUID_SERVCLASS_HEADSET_HS) {
        // p_rec is null here, so the search restarts from the first record with the older class.
        // The changed uuid also makes a second miss end the loop.
        uuid = UUID_SERVCLASS_HEADSET;  // a headset record of HSP 1.0
        continue;
      }
      return FALSE;
    }
    // An acceptor already has the peer's connection and needs no channel, so the first matching
    // record will do.
    if (p_scb->role != BTA_AG_INT) break;
    sdp_protocol_elem pe{};
    // RFCOMM server channels run from 1 to 30. A record with no channel or one outside that range
    // is passed over and the next is tried.
    if (SDP_FindProtocolListElemInRec(db, p_rec, UUID_PROTOCOL_RFCOMM, &pe) && pe.num_params > 0 &&
        pe.params[0] >= 1 && pe.params[0] <= 30) {
      p_scb->peer_scn = static_cast<uint8_t>(pe.params[0]);
      break;
    }
  }
  uint16_t version = 0;
  if (SDP_FindProfileVersionInRec(db, p_rec, uuid == UUID_SERVCLASS_HF_HANDSFREE ? UUID_SERVCLASS_HF_HANDSFREE
                                                                                 : UUID_SERVCLASS_HEADSET,
                                  &version))
    p_scb->peer_version = version;
  if (service & BTA_HFP_SERVICE_MASK) {
    // Features that are already known are not overwritten by the record; only a 2-byte unsigned
    // integer is accepted.
    if (p_scb->peer_features == 0) {
      sdp_disc_attr* a = SDP_FindAttributeInRec(db, p_rec, ATTR_ID_SUPPORTED_FEATURES);
      if (a != nullptr && SDP_DISC_ATTR_TYPE(a->len_type) == UINT_DESC_TYPE && SDP_DISC_ATTR_LEN(a->len_type) == 2)
        p_scb->peer_features = a->v.u16;
    }
  } else {
    sdp_disc_attr* a = SDP_FindAttributeInRec(db, p_rec, ATTR_ID_REMOTE_AUDIO_VOLUME_CONTROL);
    // Only an explicit boolean changes the volume bit; if the attribute is missing, the bit keeps
    // its earlier value.
    if (a != nullptr && SDP_DISC_ATTR_TYPE(a->len_type) == BOOLEAN_DESC_TYPE) {
      if (a->v.u8)
        p_scb->peer_features |= BTA_AG_PEER_FEAT_VOL;
      else
        p_scb->peer_features &= static_cast<uint16_t>(~BTA_AG_PEER_FEAT_VOL);
    }
  }
  return TRUE;
}

// Nothing is started and no event is raised when service has no hands-free bit and the request is
// not a headset search by the initiator.
void bta_ag_do_disc(tBTA_AG_SCB* p_scb, uint32_t service) {
  bt_uuid_rec uuid{};
  uuid.len = 2;
  uint16_t attrs[4];
  uint16_t num_attr = 0;
  if (service & BTA_HFP_SERVICE_MASK) {
    uuid.uu.uuid16 = UUID_SERVCLASS_HF_HANDSFREE;
    attrs[num_attr++] = ATTR_ID_SERVICE_CLASS_ID_LIST;
    // Only the initiator asks for the protocol list, because only it reads the channel in
    // bta_ag_sdp_find_attr.
    if (p_scb->role == BTA_AG_INT) attrs[num_attr++] = ATTR_ID_PROTOCOL_DESC_LIST;
    attrs[num_attr++] = ATTR_ID_BT_PROFILE_DESC_LIST;
    attrs[num_attr++] = ATTR_ID_SUPPORTED_FEATURES;
  } else if ((service & BTA_HSP_SERVICE_MASK) && p_scb->role == BTA_AG_INT) {
    uuid.uu.uuid16 = p_scb->hsp_version == BTA_AG_HSP_VERSION_1_2 ? UUID_SERVCLASS_HEADSET_HS : UUID_SERVCLASS_HEADSET;
    attrs[num_attr++] = ATTR_ID_SERVICE_CLASS_ID_LIST;
    attrs[num_attr++] = ATTR_ID_PROTOCOL_DESC_LIST;
    attrs[num_attr++] = ATTR_ID_BT_PROFILE_DESC_LIST;
    attrs[num_attr++] = ATTR_ID_REMOTE_AUDIO_VOLUME_CONTROL;
  } else {
    return;
  }
  const uint16_t idx = bta_ag_scb_to_idx(p_scb);
  if (p_scb->p_disc_db == nullptr)
    p_scb->p_disc_db = static_cast<sdp_discovery_db*>(GKI_getbuf(BTA_AG_DISC_BUF_SIZE));
  // The chain stops at the first failure: the database must exist and be initialised with the UUID
  // and attribute filter before the request can use it.
  bool ok = p_scb->p_disc_db != nullptr &&
            SDP_InitDiscoveryDb(p_scb->p_disc_db, BTA_AG_DISC_BUF_SIZE, 1, &uuid, num_attr, attrs) &&
            SDP_ServiceSearchAttributeRequest(p_scb->peer_addr, p_scb->p_disc_db, bta_ag_sdp_cback_tbl[idx - 1]);
  // No callback will follow a request that did not start, so the database is released here. The
  // initiator, which waits for the result, gets a failure event at once.
  if (!ok) {
    bta_ag_free_db(p_scb, nullptr);
    if (p_scb->role == BTA_AG_INT) bta_ag_sm_execute(p_scb, BTA_AG_DISC_FAIL_EVT, nullptr);
  }
}

// Clearing the pointer makes a repeated call harmless and lets the next bta_ag_do_disc allocate a
// new buffer.
void bta_ag_free_db(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  if (p_scb->p_disc_db != nullptr) {
    GKI_freebuf(p_scb->p_disc_db);
    p_scb->p_disc_db = nullptr;
  }
}
