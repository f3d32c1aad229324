// Imaging engine API: the permission check and argument checks of the
// request and answer functions, what the posted messages carry (event,
// operation, the records and arrays copied behind the head), and the
// handles each function accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/bip/bip_int.h"
#include "stack/bip/bip_roles.h"
#include "stack/btu/btu.h"
#include "tests/support/pool_check.h"

namespace {

class BipApiTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    btu_ = std::make_unique<zml::test::KernelTask>(BTU_TASK, "BTU");
    BIP_Init();
    // The initiator serves ImagePush with every function of it; the
    // responder's connected service permits capabilities and listing.
    bip_cb.blk0.service = BIP_SVC_PUSH;
    bip_cb.blk0.functions = 0xFFFFFFFF;
    bip_cb.blk3.functions = BIP_FN_GET_CAPS | BIP_FN_GET_LIST;
  }
  // Reads every posted message in the stack task; returns them copied.
  std::vector<std::vector<uint8_t>> Drain() {
    std::vector<std::vector<uint8_t>> out;
    btu_->Run([&] {
      while (void* p = GKI_read_mbox(0)) {
        const uint16_t n = GKI_get_buf_size(p);
        out.emplace_back(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
        // Pointers in the copy refer to the original buffer: rebase them.
        auto* m = reinterpret_cast<bip_msg*>(out.back().data());
        if (m->p_data)
          m->p_data = out.back().data() + (static_cast<uint8_t*>(m->p_data) - static_cast<uint8_t*>(p));
        rebase_.push_back({p, out.back().data()});
        GKI_freebuf(p);
      }
    });
    return out;
  }
  struct Rebase {
    void* from;
    uint8_t* to;
  };
  void TearDown() override {
    btu_.reset();
    KernelTest::TearDown();
  }
  std::vector<Rebase> rebase_;
  std::unique_ptr<zml::test::KernelTask> btu_;
};

TEST_F(BipApiTest, RequestsAreCheckedBeforeAnythingIsPosted) {
  bip_img_hdl h{"1000001"};
  bip_display_req d0{nullptr, 0}, d5{nullptr, 5};
  bip_monitor_req mon{};
  struct Case {
    const char* what;
    uint8_t result;
    uint8_t got;
  };
  const Case cases[] = {
      {"monitoring is not an ImagePush function", BIP_API_BAD_ARG, BIP_GetRequest(4, BIP_OP_GET_MONITOR, &mon)},
      {"properties need their record", BIP_API_BAD_ARG, BIP_GetRequest(4, BIP_OP_GET_PROPS, nullptr)},
      {"listing is not an ImagePush function", BIP_API_BAD_ARG, BIP_GetRequest(4, BIP_OP_GET_LIST, nullptr)},
      {"unknown GET operation", BIP_API_BAD_ARG, BIP_GetRequest(4, 10, &h)},
      {"unknown PUT operation", BIP_API_BAD_ARG, BIP_PutRequest(4, 0x87, &h)},
      {"display parameter 0", BIP_API_BAD_ARG, BIP_PutRequest(4, BIP_OP_PUT_DISPLAY, &d0)},
      {"display parameter 5", BIP_API_BAD_ARG, BIP_PutRequest(4, BIP_OP_PUT_DISPLAY, &d5)},
      {"the responder may not answer properties", BIP_API_BAD_ARG, BIP_GetResponse(7, BIP_OP_GET_PROPS, &h)},
      {"abort on a server handle", BIP_API_BAD_HANDLE, BIP_AbortRequest(5)},
      {"close on a client handle", BIP_API_BAD_ARG, BIP_Close(4)},
      {"auth on no role", BIP_API_NO_BUF, BIP_Auth(8, nullptr)},
      {"start without a record", BIP_API_BAD_ARG, BIP_StartInitiator(nullptr)},
      {"a secondary client needs a primary connection", BIP_API_NO_BUF, [] {
         bip_ref_con_rec r{};
         return BIP_ConRefService(&r);
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.result) << c.what;
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(BIP_CheckService(4), BIP_SVC_PUSH);
  EXPECT_EQ(BIP_CheckService(9), 0);
}

TEST_F(BipApiTest, PostedMessagesCarryTheirRecordsAndArrays) {
  // Capabilities carry no record; the image request's descriptor and the
  // listing answer's entries are copied behind the record.
  ASSERT_EQ(BIP_GetRequest(4, BIP_OP_GET_CAPS, nullptr), BIP_API_OK);
  bip_img_desc desc{};
  std::strcpy(desc.encoding, "JPEG");
  bip_img_req img{};
  img.p_desc = &desc;
  std::strcpy(img.handle, "1000002");
  bip_cb.blk0.service = BIP_SVC_PULL;
  ASSERT_EQ(BIP_GetRequest(4, BIP_OP_GET_IMG, &img), BIP_API_OK);
  bip_list_entry entries[3] = {{"1", "", ""}, {"2", "", ""}, {"3", "", ""}};
  bip_list_answer ans{};
  ans.num_entries = 3;
  ans.p_entries = entries;
  ASSERT_EQ(BIP_GetResponse(7, BIP_OP_GET_LIST, &ans), BIP_API_OK);
  ASSERT_EQ(BIP_PutResponse(7, BIP_OP_PUT_FILE, "/mnt/sdcard/x.jpg"), BIP_API_OK);
  ASSERT_EQ(BIP_AbortRequest(6), BIP_API_OK);

  const auto msgs = Drain();
  ASSERT_EQ(msgs.size(), 5u);
  auto head = [&](size_t i) { return reinterpret_cast<const bip_msg*>(msgs[i].data()); };
  EXPECT_EQ(head(0)->hdr.event, BIP_MSG_CLASS | BIP_API_GET);
  EXPECT_EQ(head(0)->hdr.layer_specific, BIP_OP_GET_CAPS);
  EXPECT_EQ(head(0)->p_data, nullptr);

  const auto* r = static_cast<const bip_img_req*>(head(1)->p_data);
  EXPECT_STREQ(r->handle, "1000002");
  // The descriptor pointer now refers into the message, not the caller's record.
  const uint8_t* base = msgs[1].data();
  const auto* pd = reinterpret_cast<const uint8_t*>(r->p_desc);
  const void* orig = rebase_[1].from;
  const uint8_t* in_copy = base + (pd - static_cast<const uint8_t*>(orig));
  EXPECT_STREQ(reinterpret_cast<const bip_img_desc*>(in_copy)->encoding, "JPEG");
  EXPECT_NE(static_cast<const void*>(r->p_desc), static_cast<const void*>(&desc));

  EXPECT_EQ(head(2)->hdr.event, BIP_MSG_CLASS | (BIP_BLK_RESPONDER << 6) | BIP_API_GET);
  const auto* la = static_cast<const bip_list_answer*>(head(2)->p_data);
  EXPECT_EQ(la->num_entries, 3);
  const auto* pe = reinterpret_cast<const uint8_t*>(la->p_entries);
  const auto* e = reinterpret_cast<const bip_list_entry*>(msgs[2].data() + (pe - static_cast<const uint8_t*>(rebase_[2].from)));
  EXPECT_STREQ(e[2].handle, "3");

  EXPECT_EQ(head(3)->hdr.layer_specific, BIP_OP_PUT_FILE);
  EXPECT_STREQ(static_cast<const char*>(head(3)->p_data), "/mnt/sdcard/x.jpg");
  EXPECT_EQ(head(4)->hdr.event, BIP_MSG_CLASS | (BIP_BLK_REF_CLIENT << 6) | BIP_API_ABORT);
}

TEST_F(BipApiTest, ResponderFeaturesAgreeWithFunctions) {
  struct Case {
    uint16_t features;
    uint32_t functions;
    uint8_t caps;
    uint8_t services;
  };
  const Case cases[] = {
      {0x01, 0x3, 0, 1},          {0x11, 0x1E3, 1, 2},       {0x03, 0x3, 0, 0},  // two push bits
      {0x01, 0x1, 0, 0},          {0x01, 0x23, 0, 0},        {0x200, 0x3, 0, 0},
      {0x100, 0x33, 0x8, 1},      {0x10, 0x1E1, 0x2, 0},     {0x21, 0x10803, 0x4, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bip_validate_features(c.features, c.functions, c.caps), c.services)
        << std::hex << c.features << " " << c.functions << " " << int(c.caps);
}

}  // namespace

// The Type header of a received request names its operation only when the
// type is the operation's text exactly; the terminator, MIME parameters and
// white space before them are accepted as peers send them.
class BipReceivedTextTest : public zml::test::KernelTest {
 protected:
  // A received PUT request holding the given headers.
  static obx_pkt* Received(const std::vector<uint8_t>& hdrs) {
    const size_t n = 3 + hdrs.size();
    auto* p = static_cast<obx_pkt*>(GKI_getbuf(static_cast<uint32_t>(BT_HDR_SIZE + n + 1)));
    if (!p) return nullptr;
    p->event = OBX_PUT_REQ_EVT;
    p->len = static_cast<uint16_t>(n);
    p->offset = 0;
    p->layer_specific = 0;
    uint8_t* d = obx_pkt_start(p);
    d[0] = 0x82;  // final PUT
    d[1] = static_cast<uint8_t>(n >> 8);
    d[2] = static_cast<uint8_t>(n);
    if (!hdrs.empty()) std::memcpy(d + 3, hdrs.data(), hdrs.size());
    return p;
  }
};

TEST_F(BipReceivedTextTest, TypeHeaderNamesTheOperationExactly) {
  struct Case {
    const char* what;
    std::string type;  // the header's bytes
    uint8_t get_op;
    uint8_t put_op;
  };
  const Case cases[] = {
      {"image with its terminator", std::string("x-bt/img-img\0", 13), BIP_OP_GET_IMG, BIP_OP_PUT_IMG},
      {"image without a terminator", "x-bt/img-img", BIP_OP_GET_IMG, BIP_OP_PUT_IMG},
      {"parameters after the type", std::string("x-bt/img-img; charset=utf-8\0", 29), BIP_OP_GET_IMG, BIP_OP_PUT_IMG},
      {"white space before the parameters", "x-bt/img-thm ;v=1", BIP_OP_GET_THM, BIP_OP_PUT_THM},
      {"bytes after the terminator", std::string("x-bt/img-print\0xx", 17), 0, BIP_OP_START_PRINT},
      {"listing is a GET only", std::string("x-bt/img-listing\0", 17), BIP_OP_GET_LIST, 0},
      {"a longer type that begins alike", "x-bt/img-imgx", 0, 0},
      {"a shorter type", "x-bt/img-im", 0, 0},
      {"a type beginning with a row's text and a dash", "x-bt/img-img-copy", 0, 0},
      {"other case", "X-BT/IMG-IMG", 0, 0},
      {"empty", std::string("\0", 1), 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> h = {OBX_HI_TYPE, static_cast<uint8_t>((c.type.size() + 3) >> 8),
                              static_cast<uint8_t>(c.type.size() + 3)};
    h.insert(h.end(), c.type.begin(), c.type.end());
    obx_pkt* p = Received(h);
    ASSERT_NE(p, nullptr);
    bool present = false;
    EXPECT_EQ(bip_match_get_type(p, &present), c.get_op) << c.what;
    EXPECT_TRUE(present) << c.what;
    EXPECT_EQ(bip_match_put_type(p, &present), c.put_op) << c.what;
    GKI_freebuf(p);
  }
  obx_pkt* none = Received({});
  ASSERT_NE(none, nullptr);
  bool present = true;
  EXPECT_EQ(bip_match_get_type(none, &present), 0);
  EXPECT_FALSE(present);
  GKI_freebuf(none);
}

// A body traced to the debug log is the peer's text: one line per line feed,
// its other control characters replaced, so it can neither start a log line
// of its own nor send escapes to a terminal.
TEST_F(BipReceivedTextTest, TracedBodyLinesCarryNoControlCharacters) {
  BIP_SetTraceLevel(BT_TRACE_LEVEL_DEBUG);
  zml::test::LogCapture log;
  const std::string body = "<image handle=\"1\x1b[2J\"/>\n<x>\rforged</x>";
  bip_int_trace_xml(body.data(), static_cast<uint16_t>(body.size()));
  BIP_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  EXPECT_TRUE(log.Contains("<image handle=\"1.[2J\"/>"));
  EXPECT_TRUE(log.Contains("<x>.forged</x>"));
  for (const auto& l : log.Lines())
    for (char c : l.text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << l.text;
}
