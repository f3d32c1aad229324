// Lookups over a discovery database after a query.
#include "stack/sdp/sdp_int.h"

namespace {

// Walks the record, attribute and element links of a filled discovery database and hands back
// pointers into it, or copies a protocol's parameters or a profile's version out to the caller.
// Record searches begin after the record passed in, or at the first record when given null, so
// feeding each result back in steps through the matches. The per-record lookups fetch one
// attribute by id, check that it is a sequence and then go down through its children. Types are
// checked before a value is read, because the node's union holds different members for different
// types and lengths.
sdp_disc_rec* start_after(sdp_discovery_db* p_db, sdp_disc_rec* p_start) {
  return p_start ? SDP_NextRecord(p_db, p_start) : SDP_FirstRecord(p_db);
}

uint8_t type_of(const sdp_disc_attr* a) { return SDP_DISC_ATTR_TYPE(a->len_type); }
uint16_t len_of(const sdp_disc_attr* a) { return SDP_DISC_ATTR_LEN(a->len_type); }

// Matches only UUIDs stored in two bytes; one held in a longer form is not found through this
// test, even if it stands for the same service.
bool is_uuid16(const sdp_disc_attr* a, uint16_t uuid) {
  return type_of(a) == UUID_DESC_TYPE && len_of(a) == 2 && a->v.u16 == uuid;
}

uint16_t param_of(const sdp_disc_attr* a) { return len_of(a) == 2 ? a->v.u16 : a->v.u8; }

// Searches the elements of a protocol descriptor list for the protocol.
bool find_proto_in_list(sdp_discovery_db* p_db, sdp_disc_attr* p_list, uint16_t layer_uuid, sdp_protocol_elem* p_elem) {
  for (sdp_disc_attr* d = SDP_FirstChild(p_db, p_list); d; d = SDP_NextAttr(p_db, d)) {
    // An element that is not a descriptor sequence ends the search of this list, even if
    // descriptors follow it.
    if (type_of(d) != DATA_ELE_SEQ_DESC_TYPE) break;
    for (sdp_disc_attr* e = SDP_FirstChild(p_db, d); e; e = SDP_NextAttr(p_db, e)) {
      if (!is_uuid16(e, layer_uuid)) continue;
      p_elem->protocol_uuid = layer_uuid;
      p_elem->num_params = 0;
      // Parameters are the siblings right after the UUID, so an L2CAP descriptor with 0x0100 and
      // one integer gives num_params 1. A UUID with no integer behind it still counts as found,
      // with num_params 0. p_elem is written only on a match.
      sdp_disc_attr* p1 = SDP_NextAttr(p_db, e);
      if (p1 && type_of(p1) == UINT_DESC_TYPE) {
        p_elem->params[0] = param_of(p1);
        p_elem->num_params = 1;
        sdp_disc_attr* p2 = SDP_NextAttr(p_db, p1);
        if (p2 && type_of(p2) == UINT_DESC_TYPE) {
          p_elem->params[1] = param_of(p2);
          p_elem->num_params = 2;
        }
      }
      return true;
    }
  }
  return false;
}

template <typename Match>
sdp_disc_rec* find_service(sdp_discovery_db* p_db, sdp_disc_rec* p_start, Match match) {
  for (sdp_disc_rec* r = start_after(p_db, p_start); r; r = SDP_NextRecord(p_db, r)) {
    for (sdp_disc_attr* a = SDP_FirstAttr(p_db, r); a; a = SDP_NextAttr(p_db, a)) {
      if (a->attr_id == ATTR_ID_SERVICE_CLASS_ID_LIST && type_of(a) == DATA_ELE_SEQ_DESC_TYPE) {
        for (sdp_disc_attr* e = SDP_FirstChild(p_db, a); e; e = SDP_NextAttr(p_db, e))
          if (type_of(e) == UUID_DESC_TYPE && match(e)) return r;
        break;  // the rest of the record is not looked at
      }
      // Reached only while no class id sequence has come earlier in the record's chain.
      if (a->attr_id == ATTR_ID_SERVICE_ID && type_of(a) == UUID_DESC_TYPE && match(a)) return r;
    }
  }
  return nullptr;
}

}  // namespace

sdp_disc_rec* SDP_FindAttributeInDb(sdp_discovery_db* p_db, uint16_t attr_id, sdp_disc_rec* p_start_rec) {
  for (sdp_disc_rec* r = start_after(p_db, p_start_rec); r; r = SDP_NextRecord(p_db, r))
    if (SDP_FindAttributeInRec(p_db, r, attr_id)) return r;
  return nullptr;
}

sdp_disc_attr* SDP_FindAttributeInRec(sdp_discovery_db* p_db, sdp_disc_rec* p_rec, uint16_t attr_id) {
  for (sdp_disc_attr* a = SDP_FirstAttr(p_db, p_rec); a; a = SDP_NextAttr(p_db, a))
    if (a->attr_id == attr_id) return a;
  return nullptr;
}

sdp_disc_rec* SDP_FindServiceInDb(sdp_discovery_db* p_db, uint16_t service_uuid, sdp_disc_rec* p_start_rec) {
  return find_service(p_db, p_start_rec, [&](const sdp_disc_attr* e) { return is_uuid16(e, service_uuid); });
}

sdp_disc_rec* SDP_FindServiceUUIDInDb(sdp_discovery_db* p_db, const bt_uuid_rec* p_uuid, sdp_disc_rec* p_start_rec) {
  return find_service(p_db, p_start_rec, [&](const sdp_disc_attr* e) { return sdpu_compare_uuid_with_attr(p_uuid, e); });
}

bool SDP_FindProtocolListElemInRec(sdp_discovery_db* p_db, sdp_disc_rec* p_rec, uint16_t layer_uuid,
                                   sdp_protocol_elem* p_elem) {
  sdp_disc_attr* a = SDP_FindAttributeInRec(p_db, p_rec, ATTR_ID_PROTOCOL_DESC_LIST);
  if (!a || type_of(a) != DATA_ELE_SEQ_DESC_TYPE) return false;
  return find_proto_in_list(p_db, a, layer_uuid, p_elem);
}

bool SDP_FindAddProtoListsElemInRec(sdp_discovery_db* p_db, sdp_disc_rec* p_rec, uint16_t layer_uuid,
                                    sdp_protocol_elem* p_elem) {
  sdp_disc_attr* a = SDP_FindAttributeInRec(p_db, p_rec, ATTR_ID_ADDITION_PROTO_DESC_LISTS);
  if (!a || type_of(a) != DATA_ELE_SEQ_DESC_TYPE) return false;
  // The attribute holds a list of protocol lists, one level deeper than the plain protocol list. A
  // child that is not a sequence is skipped here and does not end the search.
  for (sdp_disc_attr* l = SDP_FirstChild(p_db, a); l; l = SDP_NextAttr(p_db, l))
    if (type_of(l) == DATA_ELE_SEQ_DESC_TYPE && find_proto_in_list(p_db, l, layer_uuid, p_elem)) return true;
  return false;
}

bool SDP_FindProfileVersionInRec(sdp_discovery_db* p_db, sdp_disc_rec* p_rec, uint16_t profile_uuid,
                                 uint16_t* p_version) {
  sdp_disc_attr* a = SDP_FindAttributeInRec(p_db, p_rec, ATTR_ID_BT_PROFILE_DESC_LIST);
  if (!a || type_of(a) != DATA_ELE_SEQ_DESC_TYPE) return false;
  for (sdp_disc_attr* d = SDP_FirstChild(p_db, a); d; d = SDP_NextAttr(p_db, d)) {
    if (type_of(d) != DATA_ELE_SEQ_DESC_TYPE) break;
    for (sdp_disc_attr* e = SDP_FirstChild(p_db, d); e; e = SDP_NextAttr(p_db, e)) {
      if (!is_uuid16(e, profile_uuid)) continue;
      sdp_disc_attr* v = SDP_NextAttr(p_db, e);
      // The first entry with the profile's UUID decides. A version of another type or size gives
      // false without trying later descriptors, and *p_version is left as it was.
      if (v && type_of(v) == UINT_DESC_TYPE && len_of(v) == 2) {
        *p_version = v->v.u16;
        return true;
      }
      return false;
    }
  }
  return false;
}
