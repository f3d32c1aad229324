// SDP verbs of the stack driver: local records built with the typed
// builders (serial port, object push with a 128-bit class UUID, Device
// Identification), deleting them, and queries of a peer (by UUID, the
// public browse group, Device Identification) whose records print as one
// line per attribute.
#include <cstring>
#include <string>
#include <vector>

#include "stack/btm/btm_sdp.h"
#include "stack/sdp/sdp_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Builds local SDP records and queries peers, printing what comes back. The peer queries all fill
// one static discovery database: a verb parses its arguments, prepares the database, starts the
// request and returns, and query_done later walks the result and prints records, attributes and a
// closing line. Since that memory is shared, a new query overwrites the previous result. The add
// verbs create a record, attach attributes step by step and delete it again if a step fails.
// Device-manager discovery at the end uses a database of its own and a separate callback.
constexpr auto kStack = StackdrvRun::kStackTask;
constexpr uint32_t kDbSize = 8000;

// Raw bytes viewed as a sdp_discovery_db through db(), hence the explicit alignment. The size is
// passed along with the pointer so that SDP knows how much room there is for records.
alignas(8) uint8_t g_db_mem[kDbSize];
sdp_discovery_db* db() { return reinterpret_cast<sdp_discovery_db*>(g_db_mem); }
// Tells query_done that the running query was for Device Identification, because the callback
// receives only a status.
bool g_di_query = false;

// Object push class UUID 00001105-0000-1000-8000-00805F9B34FB, given whole.
constexpr uint8_t kObexPushUuid128[16] = {0x00, 0x00, 0x11, 0x05, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// One attribute tree as text: numbers as 0x hex, UUIDs as uuid:HEX, texts
// as hex bytes, sequences as ( ... ), alternatives as < ... >.
void format_value(sdp_disc_attr* a, std::string* out) {
  // Type and length are packed into one field, and the length decides below which member of the
  // value is read.
  uint8_t type = SDP_DISC_ATTR_TYPE(a->len_type);
  uint16_t len = SDP_DISC_ATTR_LEN(a->len_type);
  // The longest text formatted here is 0x and eight digits, 11 bytes with the terminator; longer
  // values are added to the string bytewise.
  char buf[16];
  auto hex = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof(buf), "%02x", p[i]);
      *out += buf;
    }
  };
  switch (type) {
    case DATA_ELE_SEQ_DESC_TYPE:
    // Calls itself for each child, so nesting shows as nested brackets. A protocol list with L2CAP
    // and RFCOMM channel 5 becomes ((uuid:0100),(uuid:0003,0x05)).
    case DATA_ELE_ALT_DESC_TYPE: {
      *out += type == DATA_ELE_SEQ_DESC_TYPE ? "(" : "<";
      bool first = true;
      for (sdp_disc_attr* c = SDP_FirstChild(db(), a); c; c = SDP_NextAttr(db(), c)) {
        if (!first) *out += ",";
        first = false;
        format_value(c, out);
      }
      *out += type == DATA_ELE_SEQ_DESC_TYPE ? ")" : ">";
      return;
    }
    case UUID_DESC_TYPE:
      *out += "uuid:";
      // UUIDs of 2 and 4 bytes are held as numbers and printed from the integer member; other
      // lengths are read as bytes, so a 128-bit UUID gives 32 digits.
      if (len == 2) {
        std::snprintf(buf, sizeof(buf), "%04x", a->v.u16);
      } else if (len == 4) {
        std::snprintf(buf, sizeof(buf), "%08x", a->v.u32);
      } else {
        hex(SDP_AttrBytes(a), len);
        return;
      }
      *out += buf;
      return;
    case UINT_DESC_TYPE:
    // Signed values and booleans print as their raw bits, like unsigned ones: a one-byte -1
    // appears as 0xff. The width shows the stored length, so 5 in two bytes is 0x0005.
    case TWO_COMP_INT_DESC_TYPE:
    case BOOLEAN_DESC_TYPE:
      if (len == 1) {
        std::snprintf(buf, sizeof(buf), "0x%02x", a->v.u8);
      } else if (len == 2) {
        std::snprintf(buf, sizeof(buf), "0x%04x", a->v.u16);
      } else if (len == 4) {
        std::snprintf(buf, sizeof(buf), "0x%08x", a->v.u32);
      } else {
        *out += "0x";
        hex(SDP_AttrBytes(a), len);
        return;
      }
      *out += buf;
      return;
    // Text goes out as hex, so spaces, quotes or control bytes from a peer cannot break up the
    // event line: AB prints as text:4142.
    case TEXT_STR_DESC_TYPE:
    case URL_DESC_TYPE:
      *out += "text:";
      hex(SDP_AttrBytes(a), len);
      return;
    default:
      *out += "nil";
  }
}

void print_records() {
  // Numbers the records from 0. The attribute lines repeat the number, which is how a reader
  // matches them to their record.
  int n = 0;
  for (sdp_disc_rec* r = SDP_FirstRecord(db()); r; r = SDP_NextRecord(db(), r), ++n) {
    StackdrvEvent("sdp-record").num("n", n).addr("bdaddr", r->remote_bd_addr).emit();
    for (sdp_disc_attr* a = SDP_FirstAttr(db(), r); a; a = SDP_NextAttr(db(), a)) {
      std::string v;
      format_value(a, &v);
      StackdrvEvent("sdp-attr").num("n", n).code16("id", a->attr_id).word("value", v).emit();
    }
  }
}

void print_di() {
  uint8_t count = SDP_GetNumDiRecords(db());
  // Device Identification records are indexed from 1, so the loop includes count.
  for (uint8_t i = 1; i <= count; ++i) {
    // Zeroed afresh for each record, so a lookup that fails prints its status and not the fields
    // of the record before it.
    sdp_di_get_record d{};
    uint16_t st = SDP_GetDiRecord(i, &d, db());
    StackdrvEvent("sdp-di")
        .num("index", i)
        .num("status", st)
        .code16("spec", d.spec_id)
        .code16("vendor", d.rec.vendor)
        .code16("source", d.rec.vendor_id_source)
        .code16("product", d.rec.product)
        .code16("version", d.rec.version)
        .num("primary", d.rec.primary_record ? 1 : 0)
        .text("description", d.rec.service_description)
        .emit();
  }
}

// The records, then (for a Device Identification query) the decoded
// records, then the end of the query.
void query_done(uint16_t status) {
  int n = 0;
  // Counted in a separate walk because print_records() does not return its total. Status is not
  // tested first: a failed query still prints whatever records the database holds, and the status
  // comes in the last line.
  for (sdp_disc_rec* r = SDP_FirstRecord(db()); r; r = SDP_NextRecord(db(), r)) ++n;
  print_records();
  if (g_di_query) print_di();
  // Cleared once used, or the next ordinary search would print Device Identification lines too.
  g_di_query = false;
  StackdrvEvent("sdp-done").code16("status", status).num("records", n).emit();
}

// UUID words: 4, 8 or 32 hex digits.
bool parse_uuid(const StackdrvArgs& a, size_t i, bt_uuid_rec* u) {
  std::vector<uint8_t> b;
  // The digits give at most 16 bytes, and the byte count picks the UUID form.
  if (!a.hex(i, 16, &b)) return false;
  *u = bt_uuid_rec{};
  if (b.size() == 2) {
    u->len = 2;
    // The first digits typed are the most significant: 1105 gives bytes 0x11 and 0x05 and so the
    // value 0x1105. The 4-byte form works alike, while the 16-byte form is copied in the order
    // typed.
    u->uu.uuid16 = static_cast<uint16_t>((b[0] << 8) | b[1]);
  } else if (b.size() == 4) {
    u->len = 4;
    u->uu.uuid32 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  } else if (b.size() == 16) {
    u->len = 16;
    std::memcpy(u->uu.uuid128, b.data(), 16);
  } else {
    // Any other length, such as three bytes, is refused here, so callers never see a UUID with an
    // undefined form.
    return a.fail(i + 1, "uuid");
  }
  return true;
}

// attr_from is the index of the first attribute id, 2 after an address and a UUID, 1 for browse.
// All ids are checked before the database is touched, so a mistyped command leaves the last result
// intact.
void start_query(const StackdrvArgs& a, const BD_ADDR bda, const bt_uuid_rec& u, size_t attr_from, bool search_attr) {
  std::vector<uint16_t> ids;
  for (size_t i = attr_from; i < a.count(); ++i) {
    uint32_t id;
    if (!a.number(i, 0, 0xFFFF, &id)) return;
    ids.push_back(static_cast<uint16_t>(id));
  }
  if (ids.size() > SDP_MAX_ATTR_FILTERS) {
    a.fail(attr_from + SDP_MAX_ATTR_FILTERS + 1, "too-many");
    return;
  }
  // Resets the shared database with one UUID and the attribute filter. It has to precede the
  // request, which receives only the database pointer and finds its search terms there.
  if (!SDP_InitDiscoveryDb(db(), kDbSize, 1, &u, static_cast<uint16_t>(ids.size()), ids.data())) {
    stackdrv_error(a.verb(), "failed");
    return;
  }
  // Both requests finish in query_done, so the printed lines have the same form whichever one was
  // used.
  bool ok = search_attr ? SDP_ServiceSearchAttributeRequest(bda, db(), query_done)
                        : SDP_ServiceSearchRequest(bda, db(), query_done);
  if (!ok) {
    stackdrv_error(a.verb(), "failed");
    return;
  }
  StackdrvEvent(a.verb()).addr("bdaddr", bda).emit();
}

void verb_search(const StackdrvArgs& a) {
  BD_ADDR bda;
  bt_uuid_rec u;
  if (!a.addr(0, bda) || !parse_uuid(a, 1, &u)) return;
  start_query(a, bda, u, 2, false);
}

void verb_search_attr(const StackdrvArgs& a) {
  BD_ADDR bda;
  bt_uuid_rec u;
  if (!a.addr(0, bda) || !parse_uuid(a, 1, &u)) return;
  start_query(a, bda, u, 2, true);
}

void verb_browse(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // No UUID is taken from the command line; the public browse group is the search pattern, and the
  // words after the address are attribute ids.
  bt_uuid_rec u{};
  u.len = 2;
  u.uu.uuid16 = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  start_query(a, bda, u, 1, true);
}

void verb_di_get(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // Set before the request so that it is in place whenever query_done runs, and taken back below
  // if the request is refused, because then no callback would clear it.
  g_di_query = true;
  uint16_t st = SDP_DiDiscover(bda, db(), kDbSize, query_done);
  if (st != SDP_SUCCESS) {
    g_di_query = false;
    stackdrv_error(a.verb(), st);
    return;
  }
  StackdrvEvent(a.verb()).addr("bdaddr", bda).emit();
}

void verb_cancel(const StackdrvArgs& a) {
  StackdrvEvent(a.verb()).num("ok", SDP_CancelServiceSearch(db()) ? 1 : 0).emit();
}

// Ends the add verbs that build a record step by step. On failure it removes the half-built
// record, so an incomplete one is not left for peers to find; a handle of 0 means none was created
// and there is nothing to delete.
void report_added(const StackdrvArgs& a, uint32_t handle, bool ok) {
  if (!ok) {
    if (handle) SDP_DeleteRecord(handle);
    stackdrv_error(a.verb(), "failed");
    return;
  }
  StackdrvEvent("sdp-added").num("handle", handle).emit();
}

// A serial-port style record: class, L2CAP + RFCOMM channel, profile, name, browse group.
void verb_add_spp(const StackdrvArgs& a) {
  uint32_t scn;
  if (!a.number(0, 1, 30, &scn)) return;
  // The name is the rest of the command line, so it may contain spaces: "5 My Port" gives channel
  // 5 and the name "My Port".
  std::string name = a.count() > 1 ? a.rest(1) : "Serial Port";
  uint32_t h = SDP_CreateRecord();
  uint16_t cls = 0x1101;
  uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  // Each element is a protocol UUID, a parameter count and the parameters. L2CAP carries none here
  // and RFCOMM carries the channel.
  sdp_protocol_elem pl[2] = {{UUID_PROTOCOL_L2CAP, 0, {0, 0}}, {UUID_PROTOCOL_RFCOMM, 1, {uint16_t(scn), 0}}};
  // The chain stops at the first step that fails, and a zero handle skips them all, so no
  // attribute is added to a record that does not exist.
  bool ok = h && SDP_AddServiceClassIdList(h, 1, &cls) && SDP_AddProtocolList(h, 2, pl) &&
            SDP_AddProfileDescriptorList(h, 0x1101, 0x0102) &&
            SDP_AddAttribute(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(name.size()),
                             reinterpret_cast<const uint8_t*>(name.data())) &&
            SDP_AddUuidSequence(h, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  report_added(a, h, ok);
}

// An object-push style record whose class is written as a 128-bit UUID.
void verb_add_opp(const StackdrvArgs& a) {
  uint32_t scn;
  if (!a.number(0, 1, 30, &scn)) return;
  uint32_t h = SDP_CreateRecord();
  // Writes the data element header by hand: the type sits in the upper five bits and size index 4
  // means 16 bytes. With the UUID type 3 that gives 3 * 8 + 4 = 0x1C, followed by the 16 UUID
  // bytes, 17 in all.
  uint8_t cls[17] = {(UUID_DESC_TYPE << 3) | 4};
  std::memcpy(cls + 1, kObexPushUuid128, 16);
  uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  sdp_protocol_elem pl[3] = {{UUID_PROTOCOL_L2CAP, 0, {0, 0}}, {UUID_PROTOCOL_RFCOMM, 1, {uint16_t(scn), 0}},
                             {0x0008, 0, {0, 0}}};
  const uint8_t formats[] = {0x08, 0x01, 0x08, 0xFF};
  bool ok = h && SDP_AddAttribute(h, ATTR_ID_SERVICE_CLASS_ID_LIST, DATA_ELE_SEQ_DESC_TYPE, sizeof(cls), cls) &&
            SDP_AddProtocolList(h, 3, pl) && SDP_AddProfileDescriptorList(h, 0x1105, 0x0100) &&
            SDP_AddAttribute(h, 0x0303, DATA_ELE_SEQ_DESC_TYPE, sizeof(formats), formats) &&
            SDP_AddUuidSequence(h, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  report_added(a, h, ok);
}

void verb_add_di(const StackdrvArgs& a) {
  uint32_t vendor, product, version;
  if (!a.number(0, 0, 0xFFFF, &vendor) || !a.number(1, 0, 0xFFFF, &product) || !a.number(2, 0, 0xFFFF, &version))
    return;
  sdp_di_record d{};
  d.vendor = static_cast<uint16_t>(vendor);
  d.vendor_id_source = DI_VENDOR_ID_SOURCE_BTSIG;
  d.product = static_cast<uint16_t>(product);
  d.version = static_cast<uint16_t>(version);
  // Each record set by this verb is marked primary, and its vendor id source is fixed to the
  // Bluetooth SIG; neither can be chosen on the command line.
  d.primary_record = true;
  // Takes the remaining words as one text and cuts it at 99 characters; without them the
  // description stays empty.
  if (a.count() > 3) std::snprintf(d.service_description, sizeof(d.service_description), "%.99s", a.rest(3).c_str());
  uint32_t h = 0;
  uint16_t st = SDP_SetLocalDiRecord(&d, &h);
  if (st != SDP_SUCCESS) {
    stackdrv_error(a.verb(), st);
    return;
  }
  StackdrvEvent("sdp-added").num("handle", h).emit();
}

void verb_delete(const StackdrvArgs& a) {
  uint32_t h;
  // Starts at 1 because 0 is the value that stands for no record.
  if (!a.number(0, 1, 0xFFFFFFFF, &h)) return;
  if (!SDP_DeleteRecord(h)) {
    stackdrv_error(a.verb(), "failed");
    return;
  }
  StackdrvEvent(a.verb()).num("handle", h).emit();
}

// --- Device-manager discovery over SDP.

void disc_done(const uint16_t* p_status) {
  // Reads the device manager's own database, not the one the sdp verbs fill, so the two kinds of
  // result do not overwrite each other.
  sdp_discovery_db* d = BTM_DiscoveryDb();
  int n = 0;
  for (sdp_disc_rec* r = SDP_FirstRecord(d); r; r = SDP_NextRecord(d, r), ++n)
    StackdrvEvent("disc-record").num("n", n).addr("bdaddr", r->remote_bd_addr).emit();
  StackdrvEvent ev("disc-done");
  // The status comes as a pointer that may be null; that case prints the word reset in place of a
  // code.
  if (p_status)
    ev.code16("status", *p_status);
  else
    ev.word("status", "reset");
  ev.num("records", n).emit();
}

void verb_disc_params(const StackdrvArgs& a) {
  std::vector<bt_uuid_rec> uuids;
  for (size_t i = 0; i < a.count(); ++i) {
    bt_uuid_rec u;
    // One bad UUID ends the verb before anything is set, so the earlier parameters stay in force.
    // With no words the list is empty and a count of 0 is passed.
    if (!parse_uuid(a, i, &u)) return;
    uuids.push_back(u);
  }
  BTM_SetDiscoveryParams(static_cast<uint16_t>(uuids.size()), uuids.data(), 0, nullptr);
  StackdrvEvent(a.verb()).num("uuids", uuids.size()).emit();
}

void verb_disc_start(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (a.count() > 0 && !a.addr(0, bda)) return;
  // Without an address the null pointer selects every peer of the inquiry database; bda is then
  // never filled and must not be used.
  uint8_t st = BTM_StartDiscovery(disc_done, a.count() > 0 ? bda : nullptr);
  StackdrvEvent(a.verb()).num("status", st).emit();
}

// The upper word limits leave room for 12 attribute ids in the search and browse verbs, and
// start_query checks the SDP limit itself. The 255 on two add verbs lets a name or description run
// over many words.
const StackdrvVerb sdp_verbs[] = {
    {"sdp-add-spp", "SCN [NAME]", "adds a serial-port record on RFCOMM channel SCN", "sdp-added handle=N",
     1, 255, kStack, verb_add_spp},
    {"sdp-add-opp", "SCN", "adds an object-push record whose class is a 128-bit UUID", "sdp-added ...", 1, 1, kStack,
     verb_add_opp},
    {"sdp-add-di", "VENDOR PRODUCT VERSION [DESCRIPTION]", "sets the primary Device Identification record",
     "sdp-added ...", 3, 255, kStack, verb_add_di},
    {"sdp-delete", "HANDLE", "deletes a local record", "sdp-delete handle=N", 1, 1, kStack, verb_delete},
    {"sdp-search", "ADDR UUID [ATTR...]", "service search, then the attributes of each record (UUID: 4, 8 or 32 hex)",
     "sdp-search bdaddr=ADDR; sdp-record n=N bdaddr=ADDR; sdp-attr n=N id=0xIIII value=V; sdp-done status=0xSSSS "
     "records=N",
     2, 14, kStack, verb_search},
    {"sdp-search-attr", "ADDR UUID [ATTR...]", "one service search attribute query", "as sdp-search", 2, 14, kStack,
     verb_search_attr},
    {"sdp-browse", "ADDR [ATTR...]", "records of the public browse group", "as sdp-search", 1, 13, kStack,
     verb_browse},
    {"sdp-di-get", "ADDR", "the peer's Device Identification records",
     "as sdp-search; sdp-di index=N status=N spec=0x.. vendor=0x.. source=0x.. product=0x.. version=0x.. primary=N "
     "description=\"...\"",
     1, 1, kStack, verb_di_get},
    {"sdp-cancel", "", "cancels the query in flight", "sdp-cancel ok=0|1", 0, 0, kStack, verb_cancel},
    {"disc-params", "[UUID...]", "the UUIDs the device manager's discovery looks for (at most 3)",
     "disc-params uuids=N", 0, 3, kStack, verb_disc_params},
    {"disc-start", "[ADDR]", "device-manager discovery of one peer, or of every peer of the inquiry database",
     "disc-start status=N; disc-record n=N bdaddr=ADDR; disc-done status=0xSSSS|reset records=N", 0, 1, kStack,
     verb_disc_start},
};

}  // namespace

const StackdrvVerbTable stackdrv_sdp_verbs = stackdrv_table("service discovery", sdp_verbs);
