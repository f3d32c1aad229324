// The client and its discovery database: queries of our own server through
// a joined channel, responses a peer could send (well-formed or not),
// connection results, and Device Identification records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "main/zml_cfg.h"
#include "tests/unit/sdp/sdp_fixture.h"

namespace sdp_test {
namespace {

Bytes Pdu(uint8_t id, uint16_t tid, const Bytes& params) {
  Bytes p = {id, uint8_t(tid >> 8), uint8_t(tid), uint8_t(params.size() >> 8), uint8_t(params.size())};
  for (uint8_t b : params) p.push_back(b);
  return p;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    for (uint8_t b : p) out.push_back(b);
  return out;
}
Bytes Be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes Seq(const Bytes& content) {
  if (content.size() < 256) return Cat({{0x35, static_cast<uint8_t>(content.size())}, content});
  return Cat({{0x36}, Be16(static_cast<uint16_t>(content.size())), content});
}

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};
const uint8_t kObexUuid128[16] = {0x00, 0x00, 0x11, 0x05, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
const uint8_t kOwnUuid128[16] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                                 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

class SdpClient : public SdpTest {
 protected:
  void SetUp() override {
    SdpTest::SetUp();
    db_mem_.assign(4000, 0);
  }
  sdp_discovery_db* Db() { return reinterpret_cast<sdp_discovery_db*>(db_mem_.data()); }
  bt_uuid_rec Uuid16(uint16_t u) {
    bt_uuid_rec r{};
    r.len = 2;
    r.uu.uuid16 = u;
    return r;
  }
  // The local records a second phone would offer: serial port on RFCOMM
  // channel 5, object push with a 128-bit class, a service of our own
  // 128-bit UUID and a Device Identification record.
  void AddPhoneRecords() {
    uint32_t spp = SDP_CreateRecord();
    uint16_t cls = 0x1101;
    SDP_AddServiceClassIdList(spp, 1, &cls);
    sdp_protocol_elem pl[2] = {{UUID_PROTOCOL_L2CAP, 0, {}}, {UUID_PROTOCOL_RFCOMM, 1, {5, 0}}};
    SDP_AddProtocolList(spp, 2, pl);
    SDP_AddProfileDescriptorList(spp, 0x1101, 0x0102);
    const char name[] = "Serial Port";
    SDP_AddAttribute(spp, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, sizeof(name) - 1,
                     reinterpret_cast<const uint8_t*>(name));
    uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
    SDP_AddUuidSequence(spp, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);

    uint32_t opp = SDP_CreateRecord();
    uint8_t cls128[17] = {0x1C};
    std::memcpy(cls128 + 1, kObexUuid128, 16);
    SDP_AddAttribute(opp, ATTR_ID_SERVICE_CLASS_ID_LIST, DATA_ELE_SEQ_DESC_TYPE, 17, cls128);
    sdp_protocol_elem ol[2] = {{UUID_PROTOCOL_L2CAP, 0, {}}, {UUID_PROTOCOL_RFCOMM, 1, {9, 0}}};
    SDP_AddProtocolList(opp, 2, ol);
    SDP_AddUuidSequence(opp, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);

    uint32_t own = SDP_CreateRecord();
    uint8_t own_cls[17] = {0x1C};
    std::memcpy(own_cls + 1, kOwnUuid128, 16);
    SDP_AddAttribute(own, ATTR_ID_SERVICE_CLASS_ID_LIST, DATA_ELE_SEQ_DESC_TYPE, 17, own_cls);

    sdp_di_record di{};
    di.vendor = 0x000F;
    di.vendor_id_source = 1;
    di.product = 0x1234;
    di.version = 0x0201;
    di.primary_record = true;
    std::strcpy(di.service_description, "Handset");
    uint32_t h = 0;
    ASSERT_EQ(SDP_SetLocalDiRecord(&di, &h), SDP_SUCCESS);
  }
  // Starts a query on a fresh database and runs it against our own server.
  uint16_t Query(bool search_attr, std::initializer_list<bt_uuid_rec> uuids, uint16_t server_mtu,
                 std::initializer_list<uint16_t> attrs = {}) {
    std::vector<bt_uuid_rec> u(uuids);
    std::vector<uint16_t> a(attrs);
    EXPECT_TRUE(SDP_InitDiscoveryDb(Db(), static_cast<uint32_t>(db_mem_.size()), static_cast<uint16_t>(u.size()),
                                    u.data(), static_cast<uint16_t>(a.size()), a.data()));
    query = QueryResult{};
    bool started = search_attr ? SDP_ServiceSearchAttributeRequest(kPeer, Db(), QueryDone)
                               : SDP_ServiceSearchRequest(kPeer, Db(), QueryDone);
    EXPECT_TRUE(started);
    uint16_t cid = l2c.connect_reqs.back();
    RunLoopback(cid, server_mtu);
    EXPECT_EQ(query.calls, 1);
    return query.status;
  }
  int Records() {
    int n = 0;
    for (auto* r = SDP_FirstRecord(Db()); r; r = SDP_NextRecord(Db(), r)) ++n;
    return n;
  }
  // Starts a service search attribute query and completes its channel;
  // returns the CID on which responses are handed over.
  uint16_t StartHandFed(uint32_t db_len = 4000, bool search_attr = true) {
    bt_uuid_rec u = Uuid16(0x1101);
    EXPECT_TRUE(SDP_InitDiscoveryDb(Db(), db_len, 1, &u, 0, nullptr));
    query = QueryResult{};
    EXPECT_TRUE(search_attr ? SDP_ServiceSearchAttributeRequest(kPeer, Db(), QueryDone)
                            : SDP_ServiceSearchRequest(kPeer, Db(), QueryDone));
    uint16_t cid = l2c.connect_reqs.back();
    ConnectClient(cid);
    return cid;
  }
  uint16_t Finish() {
    ConfirmDisconnects();
    EXPECT_EQ(query.calls, 1);
    return query.status;
  }
  std::vector<uint8_t> db_mem_;
};

TEST_F(SdpClient, QueriesOfAPhoneAtEveryMtu) {
  AddPhoneRecords();
  bt_uuid_rec obex128{};
  obex128.len = 16;
  std::memcpy(obex128.uu.uuid128, kObexUuid128, 16);
  bt_uuid_rec own128{};
  own128.len = 16;
  std::memcpy(own128.uu.uuid128, kOwnUuid128, 16);
  for (uint16_t mtu : {uint16_t{48}, uint16_t{256}}) {
    for (bool search_attr : {true, false}) {
      SCOPED_TRACE(std::to_string(mtu) + (search_attr ? " search attribute" : " search then attributes"));
      ASSERT_EQ(Query(search_attr, {Uuid16(0x1101)}, mtu), SDP_SUCCESS);
      ASSERT_EQ(Records(), 1);
      sdp_disc_rec* rec = SDP_FindServiceInDb(Db(), 0x1101, nullptr);
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(bdcmp(rec->remote_bd_addr, kPeer), 0);
      sdp_protocol_elem pe{};
      ASSERT_TRUE(SDP_FindProtocolListElemInRec(Db(), rec, UUID_PROTOCOL_RFCOMM, &pe));
      EXPECT_EQ(pe.num_params, 1);
      EXPECT_EQ(pe.params[0], 5);
      uint16_t version = 0;
      ASSERT_TRUE(SDP_FindProfileVersionInRec(Db(), rec, 0x1101, &version));
      EXPECT_EQ(version, 0x0102);
      sdp_disc_attr* name = SDP_FindAttributeInRec(Db(), rec, ATTR_ID_SERVICE_NAME);
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(SDP_AttrBytes(name)), SDP_DISC_ATTR_LEN(name->len_type)),
                "Serial Port");

      // A 128-bit class UUID on the base UUID is stored in its 16-bit form.
      ASSERT_EQ(Query(search_attr, {obex128}, mtu), SDP_SUCCESS);
      rec = SDP_FindServiceInDb(Db(), 0x1105, nullptr);
      ASSERT_NE(rec, nullptr);
      ASSERT_TRUE(SDP_FindProtocolListElemInRec(Db(), rec, UUID_PROTOCOL_RFCOMM, &pe));
      EXPECT_EQ(pe.params[0], 9);

      ASSERT_EQ(Query(search_attr, {own128}, mtu), SDP_SUCCESS);
      EXPECT_NE(SDP_FindServiceUUIDInDb(Db(), &own128, nullptr), nullptr);
      EXPECT_EQ(SDP_FindServiceInDb(Db(), 0x1101, nullptr), nullptr);

      // Browsing the public group finds the two records in it.
      ASSERT_EQ(Query(search_attr, {Uuid16(UUID_SERVCLASS_PUBLIC_BROWSE_GROUP)}, mtu, {0x0001, 0x0004}), SDP_SUCCESS);
      EXPECT_EQ(Records(), 2);
      EXPECT_EQ(SDP_FindAttributeInDb(Db(), ATTR_ID_SERVICE_NAME, nullptr), nullptr);  // not asked for

      EXPECT_EQ(Query(search_attr, {Uuid16(0x1234)}, mtu), search_attr ? SDP_SUCCESS : SDP_NO_RECS_MATCH);
      EXPECT_EQ(Records(), 0);
    }
  }
}

TEST_F(SdpClient, DeviceIdentificationOfAPeer) {
  AddPhoneRecords();
  ASSERT_EQ(SDP_DiDiscover(kPeer, Db(), static_cast<uint32_t>(db_mem_.size()), QueryDone), SDP_SUCCESS);
  RunLoopback(l2c.connect_reqs.back(), 48);
  ASSERT_EQ(query.status, SDP_SUCCESS);
  ASSERT_EQ(SDP_GetNumDiRecords(Db()), 1);
  sdp_di_get_record got{};
  ASSERT_EQ(SDP_GetDiRecord(1, &got, Db()), SDP_SUCCESS);
  EXPECT_EQ(got.spec_id, 0x0103);
  EXPECT_EQ(got.rec.vendor, 0x000F);
  EXPECT_EQ(got.rec.vendor_id_source, 1);
  EXPECT_EQ(got.rec.product, 0x1234);
  EXPECT_EQ(got.rec.version, 0x0201);
  EXPECT_TRUE(got.rec.primary_record);
  EXPECT_STREQ(got.rec.service_description, "Handset");  // stored with its terminating zero
  EXPECT_EQ(SDP_GetDiRecord(2, &got, Db()), SDP_NO_DI_RECORD_FOUND);

  // A record without its version attribute: the rest is filled, result 10.
  SDP_DeleteAttribute(sdp_cb.server_db.di_primary_handle, ATTR_ID_PRODUCT_VERSION);
  ASSERT_EQ(SDP_DiDiscover(kPeer, Db(), static_cast<uint32_t>(db_mem_.size()), QueryDone), SDP_SUCCESS);
  RunLoopback(l2c.connect_reqs.back(), 256);
  ASSERT_EQ(SDP_GetDiRecord(1, &got, Db()), SDP_ERR_ATTR_NOT_PRESENT);
  EXPECT_EQ(got.rec.product, 0x1234);
}

TEST_F(SdpClient, LocalDeviceIdentificationRecords) {
  sdp_di_record di{};
  di.vendor = 1;
  di.primary_record = true;
  uint32_t h1 = 0, h2 = 0;
  ASSERT_EQ(SDP_SetLocalDiRecord(&di, &h1), SDP_SUCCESS);
  di.vendor = 2;
  ASSERT_EQ(SDP_SetLocalDiRecord(&di, &h2), SDP_SUCCESS);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(sdp_cb.server_db.num_records, 1);
  sdp_di_get_record got{};
  uint32_t h = 0;
  ASSERT_EQ(SDP_GetLocalDiRecord(&got, &h), SDP_SUCCESS);
  EXPECT_EQ(h, h1);
  EXPECT_EQ(got.rec.vendor, 2);

  // 99 characters fit with the terminating zero; 100 do not, and the record goes.
  sdp_di_record other{};
  std::memset(other.service_description, 'd', 99);
  uint32_t ho = 0;
  ASSERT_EQ(SDP_SetLocalDiRecord(&other, &ho), SDP_SUCCESS);
  EXPECT_EQ(sdp_cb.server_db.num_records, 2);
  std::memset(other.service_description, 'd', 100);
  EXPECT_EQ(SDP_SetLocalDiRecord(&other, &ho), SDP_DI_REG_FAILED);
  EXPECT_EQ(sdp_cb.server_db.num_records, 2);
  EXPECT_EQ(SDP_SetLocalDiRecord(nullptr, &ho), SDP_ILLEGAL_PARAMETER);

  SDP_DeleteRecord(h1);
  h = 0;
  EXPECT_EQ(SDP_GetLocalDiRecord(&got, &h), SDP_NO_DI_RECORD_FOUND);
  EXPECT_FALSE(VXT_ExtAddPinCode());

  // With its primary record deleted the database has none, also when a new
  // record takes the deleted record's handle; the extension record then
  // creates a primary record of its own.
  SDP_DeleteRecord(0);
  ASSERT_EQ(SDP_SetLocalDiRecord(&di, &h1), SDP_SUCCESS);
  SDP_DeleteRecord(h1);
  uint32_t reused = SDP_CreateRecord();
  ASSERT_EQ(reused, h1);
  h = 0;
  EXPECT_EQ(SDP_GetLocalDiRecord(&got, &h), SDP_NO_DI_RECORD_FOUND);
  EXPECT_EQ(h, 0u);
  EXPECT_FALSE(VXT_ExtAddPinCode());
  ASSERT_TRUE(VXT_ExtCreateRecord());
  EXPECT_NE(sdp_cb.server_db.di_primary_handle, reused);
  h = 0;
  ASSERT_EQ(SDP_GetLocalDiRecord(&got, &h), SDP_SUCCESS);
  EXPECT_TRUE(got.rec.primary_record);
}

TEST_F(SdpClient, ExtensionRecordTakesTheCompanyIdSetting) {
  ASSERT_TRUE(VXT_ExtCreateRecord());
  uint32_t h = sdp_cb.server_db.di_primary_handle;
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(VXT_ExtCreateRecord());  // adds the two attributes again
  EXPECT_EQ(sdp_cb.server_db.di_primary_handle, h);
  EXPECT_EQ(sdp_cb.server_db.num_records, 1);
  ASSERT_TRUE(VXT_ExtAddPinCode());
  sdp_di_get_record got{};
  ASSERT_EQ(SDP_GetLocalDiRecord(&got, &h), SDP_SUCCESS);
  EXPECT_EQ(got.rec.vendor, zml_cfg_get_company_id());
  EXPECT_EQ(got.rec.vendor_id_source, 1);
  EXPECT_TRUE(got.rec.primary_record);
  const sdp_local_record* rec = sdp_db_find_record(h);
  const sdp_local_attr* browse = sdp_db_find_attr_in_rec(rec, ATTR_ID_BROWSE_GROUP_LIST, ATTR_ID_BROWSE_GROUP_LIST);
  ASSERT_NE(browse, nullptr);
  EXPECT_EQ(Bytes(rec->attr_pad + browse->value_off, rec->attr_pad + browse->value_off + browse->len),
            (Bytes{0x19, 0x10, 0x02}));
  EXPECT_NE(sdp_db_find_attr_in_rec(rec, 0x8001, 0x8001), nullptr);
  EXPECT_NE(sdp_db_find_attr_in_rec(rec, 0x8002, 0x8002), nullptr);
  uint32_t shown = vxt_sdp_show_ext(nullptr, "Shown");
  EXPECT_EQ(shown, h);
  ASSERT_EQ(SDP_GetLocalDiRecord(&got, &h), SDP_SUCCESS);
  EXPECT_EQ(got.rec.product, 0x1234);
  EXPECT_STREQ(got.rec.service_description, "Shown");
}

// Responses a peer may send to a service search attribute request, each
// checked against its parent, the reassembly buffer and the parameter length.
TEST_F(SdpClient, ResponsesFromAPeerAreChecked) {
  const Bytes rec_ok = Seq({0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11,
                            0x01});
  Bytes deep = {0x19, 0x12, 0x34};
  for (int i = 0; i < 6; ++i) deep = Seq(deep);
  const Bytes rec_deep = Seq(Cat({{0x09, 0x03, 0x00}, deep, {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01}}));
  struct Case {
    const char* name;
    Bytes params;
    uint16_t status;
    int records;
  };
  auto list = [](const Bytes& l) { return Cat({Be16(static_cast<uint16_t>(l.size())), l, {0x00}}); };
  const Case cases[] = {
      {"one record", list(Seq(rec_ok)), SDP_SUCCESS, 1},
      {"empty list", list(Seq({})), SDP_SUCCESS, 0},
      {"byte count past the PDU", Cat({Be16(200), Seq(rec_ok), {0x00}}), SDP_GENERIC_ERROR, 0},
      {"continuation past the PDU", Cat({Be16(static_cast<uint16_t>(Seq(rec_ok).size())), Seq(rec_ok), {0x05, 1}}),
       SDP_GENERIC_ERROR, 0},
      {"continuation longer than 16", Cat({Be16(2), {0x35, 0x00}, {17}, Bytes(17, 0)}), SDP_INVALID_CONT_STATE, 0},
      {"outer length not the data", list(Cat({{0x35, 0x20}, rec_ok})), SDP_INVALID_CONT_STATE, 0},
      {"record past the outer sequence", list(Cat({{0x35, 0x03}, {0x35, 0x10, 0x09}})), SDP_DB_FULL, 0},
      {"element past its record", list(Seq(Seq({0x09, 0x00, 0x01, 0x35, 0x09, 0x19, 0x11, 0x01}))), SDP_DB_FULL, 1},
      {"text past its sequence", list(Seq(Seq({0x09, 0x01, 0x00, 0x25, 0x40, 'a'}))), SDP_DB_FULL, 1},
      {"attribute id not 2 bytes", list(Seq(Seq({0x08, 0x01, 0x19, 0x11, 0x01}))), SDP_DB_FULL, 1},
      {"id without a value", list(Seq(Seq({0x09, 0x01, 0x00}))), SDP_DB_FULL, 1},
      // A 32-bit length keeps its low 16 bits, and is then checked like any other.
      {"32-bit length of a value", list(Seq(Seq({0x09, 0x01, 0x00, 0x27, 0x00, 0x01, 0x00, 0x01, 'a'}))), SDP_SUCCESS,
       1},
      {"32-bit length past its record", list(Seq(Seq({0x09, 0x01, 0x00, 0x27, 0x00, 0x00, 0x00, 0x09, 'a'}))),
       SDP_DB_FULL, 1},
      {"list not a sequence", list({0x19, 0x11, 0x01}), SDP_DB_FULL, 0},
      {"nesting too deep is skipped", list(Seq(rec_deep)), SDP_SUCCESS, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t cid = StartHandFed();
    ASSERT_EQ(TakeWritten(cid).size(), 1u);
    Respond(cid, Pdu(0x07, 0, c.params));
    EXPECT_EQ(Finish(), c.status);
    EXPECT_EQ(Records(), c.records);
  }
  // The deep record keeps its class list after the skipped content, and its
  // value is stored down to the sequence at level 4: five nested sequence
  // nodes, the innermost without children.
  uint16_t cid = StartHandFed();
  TakeWritten(cid);
  Respond(cid, Pdu(0x07, 0, list(Seq(rec_deep))));
  Finish();
  EXPECT_NE(SDP_FindServiceInDb(Db(), 0x1101, nullptr), nullptr);
  sdp_disc_attr* node = SDP_FindAttributeInRec(Db(), SDP_FirstRecord(Db()), 0x0300);
  int depth = 0;
  for (; node != nullptr; node = SDP_FirstChild(Db(), node)) {
    ASSERT_EQ(SDP_DISC_ATTR_TYPE(node->len_type), DATA_ELE_SEQ_DESC_TYPE) << "at depth " << depth;
    ++depth;
  }
  EXPECT_EQ(depth, 5);

  // Framing of the PDU itself, and PDUs the query does not expect.
  const Bytes framing[] = {
      Bytes{0x07, 0x00, 0x00, 0x00, 0x30, 0x00},  // parameter length past the data
      Bytes{0x07, 0x00},                          // header cut short
      Pdu(0x01, 0, {0x00, 0x03}),                 // error response
      Pdu(0x03, 0, {0x00, 0x01, 0x00, 0x00, 0x00}),
  };
  for (const auto& pdu : framing) {
    uint16_t c2 = StartHandFed();
    TakeWritten(c2);
    Respond(c2, pdu);
    EXPECT_EQ(Finish(), SDP_GENERIC_ERROR);
  }
}

TEST_F(SdpClient, ReassemblyAcrossFragments) {
  // One 600-byte record list in fragments of 240 bytes, echoing the state.
  Bytes content = {0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00};
  for (uint16_t id = 0x0100; content.size() < 590; ++id)
    content = Cat({content, {0x09, uint8_t(id >> 8), uint8_t(id), 0x25, 0x20}, Bytes(0x20, 'x')});
  const Bytes whole = Seq(Seq(content));
  uint16_t cid = StartHandFed();
  size_t at = 0;
  int fragment = 0;
  while (at < whole.size()) {
    auto req = TakeWritten(cid);
    ASSERT_EQ(req.size(), 1u);
    size_t n = std::min<size_t>(240, whole.size() - at);
    Bytes frag(whole.begin() + static_cast<long>(at), whole.begin() + static_cast<long>(at + n));
    at += n;
    Bytes cont = at < whole.size() ? Bytes{0x03, 0xAA, uint8_t(fragment), 0xBB} : Bytes{0x00};
    if (fragment > 0) {
      // The request carries the state of the previous response unchanged.
      const Bytes want = {0x03, 0xAA, uint8_t(fragment - 1), 0xBB};
      EXPECT_TRUE(std::equal(want.begin(), want.end(), req[0].end() - 4));
    }
    Respond(cid, Pdu(0x07, 0, Cat({Be16(static_cast<uint16_t>(n)), frag, cont})));
    ++fragment;
  }
  EXPECT_EQ(fragment, 3);
  EXPECT_EQ(Finish(), SDP_SUCCESS);
  ASSERT_EQ(Records(), 1);
  int attrs = 0;
  for (auto* a = SDP_FirstAttr(Db(), SDP_FirstRecord(Db())); a; a = SDP_NextAttr(Db(), a)) ++attrs;
  EXPECT_EQ(attrs, 17);

  // More than 1000 bytes in all ends the query with 4 at the fifth fragment.
  cid = StartHandFed();
  int sent = 0;
  while (query.calls == 0 && sent < 10) {
    TakeWritten(cid);
    Respond(cid, Pdu(0x07, 0, Cat({Be16(240), Bytes(240, 0x35), {0x01, 0x01}})));
    ++sent;
    ConfirmDisconnects();
  }
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(query.status, SDP_INVALID_PDU_SIZE);

  // A small database fills: node memory is checked for every node.
  cid = StartHandFed(200);
  EXPECT_EQ(Db()->mem_size, 200u - SDP_DISC_DB_HDR_LEN);
  TakeWritten(cid);
  const Bytes small = Seq(Seq(Bytes(content.begin(), content.begin() + 8 + 37 * 3)));
  Respond(cid, Pdu(0x07, 0, Cat({Be16(static_cast<uint16_t>(small.size())), small, {0x00}})));
  EXPECT_EQ(Finish(), SDP_DB_FULL);
  EXPECT_EQ(Records(), 1);
  EXPECT_LE(Db()->free_off, 200u);
}

TEST_F(SdpClient, ServiceSearchKeepsAtMost21Handles) {
  uint16_t cid = StartHandFed(4000, false);
  TakeWritten(cid);
  Bytes h15, h10;
  for (uint32_t i = 0; i < 15; ++i) h15 = Cat({h15, {0, 1, 0, uint8_t(i)}});
  for (uint32_t i = 15; i < 25; ++i) h10 = Cat({h10, {0, 1, 0, uint8_t(i)}});
  Respond(cid, Pdu(0x03, 0, Cat({Be16(25), Be16(15), h15, {0x02, 0x00, 0x0F}})));
  auto req = TakeWritten(cid);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0][0], 0x02);
  Respond(cid, Pdu(0x03, 1, Cat({Be16(25), Be16(10), h10, {0x00}})));
  // One attribute request per kept handle.
  for (uint32_t i = 0; i < 21; ++i) {
    req = TakeWritten(cid);
    ASSERT_EQ(req.size(), 1u);
    ASSERT_EQ(req[0][0], 0x04);
    EXPECT_EQ(req[0][8], i);  // low byte of the handle
    Bytes rec = Seq({0x09, 0x00, 0x00, 0x0A, 0, 1, 0, uint8_t(i)});
    Respond(cid, Pdu(0x05, 0, Cat({Be16(static_cast<uint16_t>(rec.size())), rec, {0x00}})));
  }
  // A further response after the last handle, carrying a continuation:
  // no request for a handle past the 21 kept, and the result stays.
  Respond(cid, Pdu(0x05, 0, Cat({Be16(2), {0x35, 0x00}, {0x02, 0x00, 0x01}})));
  EXPECT_TRUE(TakeWritten(cid).empty());
  EXPECT_EQ(Finish(), SDP_SUCCESS);
  EXPECT_EQ(Records(), 21);
  // A handle count that claims more handles than the PDU holds.
  cid = StartHandFed(4000, false);
  TakeWritten(cid);
  Respond(cid, Pdu(0x03, 0, Cat({Be16(5), Be16(5), {0, 1, 0, 0}, {0x00}})));
  EXPECT_EQ(Finish(), SDP_GENERIC_ERROR);
}

TEST_F(SdpClient, ConnectionResults) {
  struct Case {
    uint16_t result;
    uint16_t status;
  };
  const Case cases[] = {{0x05, SDP_SECURITY_ERR}, {0x06, SDP_SECURITY_ERR}, {0x0E, SDP_SECURITY_ERR},
                        {0x18, SDP_SECURITY_ERR}, {0x29, SDP_SECURITY_ERR}, {0x0F, SDP_CONN_REJECTED},
                        {0x04, SDP_CONN_FAILED}};
  bt_uuid_rec u = Uuid16(0x1101);
  for (const auto& c : cases) {
    ASSERT_TRUE(SDP_InitDiscoveryDb(Db(), 4000, 1, &u, 0, nullptr));
    query = QueryResult{};
    ASSERT_TRUE(SDP_ServiceSearchRequest(kPeer, Db(), QueryDone));
    l2c.reg->connect_cfm(l2c.connect_reqs.back(), c.result);
    EXPECT_EQ(query.calls, 1);
    EXPECT_EQ(query.status, c.status);
    EXPECT_TRUE(l2c.disc_reqs.empty());
  }
  // Four channels at most, client and server together.
  for (int i = 0; i < 3; ++i) OpenServerChannel(48);
  ASSERT_TRUE(SDP_ServiceSearchRequest(kPeer, Db(), QueryDone));
  EXPECT_FALSE(SDP_ServiceSearchRequest(kPeer, Db(), QueryDone));
  // A fifth channel from a peer is refused at once with "no resources", so
  // that L2CAP releases its block, and takes none of SDP's.
  size_t answered = l2c.connect_rsps.size();
  BD_ADDR other = {1, 2, 3, 4, 5, 6};
  l2c.reg->connect_ind(other, 0x99, SDP_PSM, 3);
  ASSERT_EQ(l2c.connect_rsps.size(), answered + 1);
  EXPECT_EQ(l2c.connect_rsps.back(), 0x99);
  EXPECT_EQ(l2c.connect_results.back(), L2CAP_CONN_NO_RESOURCES);
  EXPECT_EQ(sdpu_find_ccb_by_cid(0x99), nullptr);
  EXPECT_TRUE(std::find(l2c.config_reqs.begin(), l2c.config_reqs.end(), 0x99) == l2c.config_reqs.end());
  // Refused by L2CAP: no channel is kept.
  SDP_CancelServiceSearch(Db());
  l2c.refuse_connect = true;
  EXPECT_FALSE(SDP_ServiceSearchRequest(kPeer, Db(), QueryDone));
}

TEST_F(SdpClient, ChannelEnds) {
  // The peer closes a connected client channel: what was collected counts.
  uint16_t cid = StartHandFed();
  l2c.reg->disconnect_ind(cid, TRUE);
  EXPECT_EQ(l2c.disc_rsps.back(), cid);
  EXPECT_EQ(query.status, SDP_SUCCESS);
  // Closed before it was configured.
  bt_uuid_rec u = Uuid16(0x1101);
  query = QueryResult{};
  ASSERT_TRUE(SDP_ServiceSearchRequest(kPeer, Db(), QueryDone));
  cid = l2c.connect_reqs.back();
  l2c.reg->connect_cfm(cid, 0);
  l2c.reg->disconnect_ind(cid, FALSE);
  EXPECT_EQ(query.status, SDP_CONN_FAILED);
  // The channel timer.
  cid = StartHandFed();
  sdp_ccb* p_ccb = sdpu_find_ccb_by_cid(cid);
  ASSERT_NE(p_ccb, nullptr);
  sdp_conn_timeout(reinterpret_cast<void*>(p_ccb->timer_entry.param));
  EXPECT_EQ(query.status, SDP_CONN_FAILED);
  EXPECT_EQ(l2c.disc_reqs.back(), cid);
  EXPECT_EQ(sdpu_find_ccb_by_cid(cid), nullptr);
  l2c.disc_reqs.clear();
  // Cancelled or failed: a late response changes nothing, neither the
  // result nor what the database holds.
  cid = StartHandFed();
  ASSERT_TRUE(SDP_CancelServiceSearch(Db()));
  Respond(cid, Pdu(0x07, 0, {0x00, 0x02, 0x35, 0x00, 0x00}));
  EXPECT_EQ(Finish(), SDP_CANCEL);
  EXPECT_FALSE(SDP_CancelServiceSearch(Db()));
  cid = StartHandFed(4000, false);
  TakeWritten(cid);
  Respond(cid, Pdu(0x03, 0, Cat({Be16(1), Be16(1), {0, 1, 0, 0}, {0x00}})));
  TakeWritten(cid);
  const Bytes bad = Seq({0x08, 0x01, 0x19, 0x11, 0x01});  // an attribute id of one byte
  Respond(cid, Pdu(0x05, 1, Cat({Be16(static_cast<uint16_t>(bad.size())), bad, {0x00}})));
  const Bytes rec = Seq({0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00});
  Respond(cid, Pdu(0x05, 1, Cat({Be16(static_cast<uint16_t>(rec.size())), rec, {0x00}})));
  EXPECT_TRUE(TakeWritten(cid).empty());
  EXPECT_EQ(Finish(), SDP_DB_FULL);
  EXPECT_EQ(Records(), 1);  // the record that failed, as far as it was stored
  // Configuration refused.
  query = QueryResult{};
  ASSERT_TRUE(SDP_ServiceSearchRequest(kPeer, Db(), QueryDone));
  cid = l2c.connect_reqs.back();
  l2c.reg->connect_cfm(cid, 0);
  l2c_cfg_info refused{};
  refused.result = 2;
  l2c.reg->config_cfm(cid, &refused);
  EXPECT_EQ(Finish(), SDP_CFG_FAILED);
  (void)u;
}

TEST_F(SdpClient, PeerConfiguration) {
  struct Case {
    bool mtu_present;
    uint16_t mtu;
    uint16_t kept;
  };
  for (const Case& c : {Case{true, 672, 256}, Case{true, 48, 48}, Case{false, 0, 256}}) {
    uint16_t cid = OpenServerChannel(c.mtu);
    if (!c.mtu_present) {
      uint16_t cid2 = l2c.next_cid++;
      BD_ADDR peer = {9, 9, 9, 9, 9, 9};
      l2c.reg->connect_ind(peer, cid2, SDP_PSM, 1);
      l2c_cfg_info none{};
      l2c.reg->config_ind(cid2, &none);
      cid = cid2;
    }
    EXPECT_EQ(sdpu_find_ccb_by_cid(cid)->rem_mtu_size, c.kept);
    EXPECT_FALSE(l2c.config_rsps.back().mtu_present);
    EXPECT_EQ(l2c.config_rsps.back().result, 0);
    sdpu_release_ccb(sdpu_find_ccb_by_cid(cid));
  }
  // A mode other than basic is answered with basic proposed and changes nothing.
  BD_ADDR peer = {9, 9, 9, 9, 9, 8};
  uint16_t cid = l2c.next_cid++;
  l2c.reg->connect_ind(peer, cid, SDP_PSM, 1);
  l2c_cfg_info ertm{};
  ertm.fcr_present = TRUE;
  ertm.fcr.mode = 3;
  l2c.reg->config_ind(cid, &ertm);
  EXPECT_EQ(l2c.config_rsps.back().result, L2CAP_CFG_UNACCEPTABLE_PARAMS);
  EXPECT_EQ(l2c.config_rsps.back().fcr.mode, 0);
  EXPECT_EQ(sdpu_find_ccb_by_cid(cid)->con_flags & SDP_FLAGS_HIS_CFG_DONE, 0);
}

TEST_F(SdpClient, DiscoveryDatabaseLimits) {
  uint16_t ids[13] = {};
  bt_uuid_rec u[4] = {};
  EXPECT_FALSE(SDP_InitDiscoveryDb(Db(), 4000, 1, u, 13, ids));
  EXPECT_FALSE(SDP_InitDiscoveryDb(Db(), 4000, 4, u, 0, nullptr));
  EXPECT_FALSE(SDP_InitDiscoveryDb(Db(), 119, 0, nullptr, 0, nullptr));
  EXPECT_FALSE(SDP_InitDiscoveryDb(nullptr, 4000, 0, nullptr, 0, nullptr));
  uint16_t unsorted[3] = {0x0100, 0x0004, 0x0001};
  ASSERT_TRUE(SDP_InitDiscoveryDb(Db(), 1000, 0, nullptr, 3, unsorted));
  EXPECT_EQ(Db()->mem_size, 1000u - SDP_DISC_DB_HDR_LEN);
  EXPECT_EQ(Db()->attr_filters[0], 0x0001);
  EXPECT_EQ(Db()->attr_filters[2], 0x0100);
}

}  // namespace
}  // namespace sdp_test
