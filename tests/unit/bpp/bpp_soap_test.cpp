// Printing SOAP bodies: exact text of requests and responses, well-formed
// under an independent checker (xmllint), parsed back by the other side to
// the same records, the parsers fed at every split, and bodies spread over
// several packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "kernel/gki.h"
#include "stack/bpp/bpp_ops.h"
#include "stack/bpp/bpp_soap.h"
#include "tests/support/pool_check.h"

namespace {

using zml::test::KernelTest;

// Default room for the helpers below. It has to stay large enough for the full printer attributes
// response to fit one packet, because the split test asserts a packet count of 1. The tests about
// spreading pass a smaller room instead.
constexpr uint16_t kMtu = 8080;

// Builds a whole body in packets of `room` bytes; returns the packets.
std::vector<std::string> build_packets(const std::function<uint8_t(bpp_body*, bpp_bld_cont*, bool)>& step,
                                       uint16_t room, uint8_t* p_last_res = nullptr) {
  std::vector<std::string> out;
  // The continuation record lives outside the loop because the writer picks up from it in the next
  // packet. A fresh one per round would lose the place where the previous packet stopped.
  bpp_bld_cont cont{};
  bool first = true;
  // The cap of 64 packets ends the loop for a writer that keeps answering BPP_BLD_MORE, so such a
  // failure shows up as wrong text and not as a hanging test.
  for (int i = 0; i < 64; ++i) {
    std::vector<char> buf(room + 1);
    bpp_body body;
    bpp_body_init(&body, buf.data(), static_cast<uint16_t>(room + 1));
    const uint8_t res = step(&body, &cont, first);
    first = false;
    // The text is taken by its length and copied out here, since buf is destroyed at the end of
    // the round.
    out.emplace_back(body.p_start, bpp_body_len(&body));
    // Overwritten on every round, so the caller ends up with the code of the last step: done, or
    // the reason for a refusal.
    if (p_last_res) *p_last_res = res;
    // Errors leave the loop as well as BPP_BLD_DONE. Whatever text a refused step wrote is already
    // in the result, so callers that expect a refusal look at the code and not at the text.
    if (res != BPP_BLD_MORE) break;
  }
  // Reached on success, on refusal and at the packet cap alike, so the continuation is released
  // before the fixture checks the pools.
  bpp_cont_free(&cont);
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p;
  return s;
}

std::string request_body(const bpp_soap_req& req, uint16_t room = kMtu, uint8_t* res = nullptr) {
  return join(build_packets(
      [&](bpp_body* b, bpp_bld_cont* c, bool first) {
        // Only the first packet goes through the build call; later ones continue with the same
        // record and the same request. The lambda captures req by reference, which is enough
        // because build_packets calls it only before returning.
        return first ? bpp_ssb_build(b, c, &req) : bpp_ssb_continue(b, c, &req);
      },
      room, res));
}

// Keeps the packets apart, unlike request_body, because some tests count them or feed them to the
// parser one by one. The result code is not passed on, so a test of a refused response has to call
// the writer directly.
std::vector<std::string> response_packets(const bpp_pr_rsp& rsp, uint16_t room = kMtu) {
  return build_packets(
      [&](bpp_body* b, bpp_bld_cont* c, bool first) {
        return first ? bpp_psb_build(b, c, &rsp) : bpp_psb_continue(b, c, &rsp);
      },
      room);
}

// xmllint on the XML part of a body (from its first '<').
bool well_formed(const std::string& body) {
  // The header lines contain no '<', so the first one found opens the envelope. A body without any
  // is reported as not well-formed.
  const size_t lt = body.find('<');
  if (lt == std::string::npos) return false;
  // mkstemp replaces the X characters in place, so path must be a writable array. It also creates
  // the file, and the descriptor is closed at once because the text is written through a stream
  // opened by name.
  char path[] = "/tmp/bpp_soap_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before xmllint reads it.
  std::ofstream(path) << body.substr(lt);
  const std::string cmd = std::string("xmllint --noout ") + path + " 2>/dev/null";
  // Zero means the shell ran and xmllint accepted the text. If xmllint is not installed the shell
  // returns a nonzero status, so the tests using this helper fail on such a machine just as they
  // do for bad XML.
  const int rc = std::system(cmd.c_str());
  unlink(path);
  return rc == 0;
}

// Request records seen by the printer application.
struct PrSeen {
  // Counts deliveries over the life of the object, while the other members hold only the latest
  // one. Tests use it to tell a single delivery from none or from a repeated one.
  int calls = 0;
  uint16_t op = 0;
  std::vector<uint8_t> ids;
  std::vector<std::string> attrs;  // "id:type:value"
  uint32_t job_id = 0;
  uint8_t complete = 0;
  // Static so that it can be handed to the parser as a plain callback, with the PrSeen object
  // travelling as the user pointer. Ids and texts are copied, because the checks run after the
  // parser has been freed.
  static void deliver(void* user, uint16_t op, const bpp_pr_req* r) {
    auto* s = static_cast<PrSeen*>(user);
    ++s->calls;
    s->op = op;
    s->ids.assign(r->ids, r->ids + r->num_ids);
    s->attrs.clear();
    for (uint8_t i = 0; i < r->num_attrs; ++i) {
      const bpp_attr& a = r->attrs[i];
      // The value member holds either a number or, for BPP_ATTR_TEXT, the address of a
      // null-terminated text. Two copies therefore flatten to "27:1:2" and a document format to
      // "26:3:text/plain".
      std::string v = a.type == BPP_ATTR_TEXT ? std::string(reinterpret_cast<const char*>(a.value))
                                              : std::to_string(a.value);
      s->attrs.push_back(std::to_string(a.id) + ":" + std::to_string(a.type) + ":" + v);
    }
    s->job_id = r->job_id;
    s->complete = r->complete;
  }
};

// Parses a request in the given chunks; returns the code of the last.
uint8_t parse_request(const std::vector<std::string>& chunks, PrSeen* seen) {
  // A new parser for each call, so no state leaks from one split to the next. An empty chunk list
  // would return 0 without calling the parser.
  bpp_psp psp{};
  bpp_psp_init(&psp);
  uint8_t code = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The copy is writable and has exactly the chunk's size with no terminator behind it, so the
    // parser has only the length argument to tell where the input ends.
    std::vector<char> c(chunks[i].begin(), chunks[i].end());
    // The fifth argument says whether more input follows: with two chunks it is true, then false.
    // Only the code of the last chunk survives; codes of earlier chunks are overwritten.
    code = bpp_psp_parse(&psp, c.data(), static_cast<uint16_t>(c.size()), i + 1 < chunks.size(), PrSeen::deliver,
                         seen);
  }
  bpp_psp_free(&psp);
  return code;
}

// Responses seen by the sender application, flattened to text.
struct SndSeen {
  int calls = 0;
  uint16_t op = 0;
  std::string text;
  // Accepts a null list and gives an empty string. Each entry is followed by ';', the last one
  // too, so the number of semicolons equals the number of entries; the memory bound test counts
  // them that way.
  static std::string list(const bpp_text_list* l) {
    std::string s;
    for (const bpp_text_node* t = l ? l->first : nullptr; t; t = t->next) s += std::string(t->text) + ";";
    return s;
  }
  // The operation decides the type behind rec: printer attributes arrive as bpp_pr_attrs_rec and
  // every other operation as bpp_op_result. A new operation with its own record needs a branch
  // here, or the cast would be wrong.
  static void deliver(void* user, uint16_t op, const void* rec) {
    auto* s = static_cast<SndSeen*>(user);
    ++s->calls;
    s->op = op;
    // Holds only the scalar fields and single names; snprintf cuts off what does not fit. The
    // lists are appended as strings outside it, so a list of any length appears whole.
    char buf[1024];
    if (op == BPP_OP_GET_PR_ATTRS) {
      const auto* a = static_cast<const bpp_pr_attrs_rec*>(rec);
      std::string media;
      for (uint32_t i = 0; i < a->num_media; ++i)
        media += std::string(a->media[i].size ? a->media[i].size : "-") + "/" + std::to_string(a->media[i].type) + ";";
      std::snprintf(buf, sizeof(buf),
                    "name=%s loc=%s state=%u reason=%u copies=%u up=%u queued=%u w=%u h=%u color=%u sides=%x "
                    "orien=%x quality=%x types=%x,%x status=%u",
                    a->name, a->location, a->state, a->state_reason, a->max_copies, a->number_up, a->queued_jobs,
                    a->text_width, a->text_height, a->color, a->sides, a->orientations, a->quality,
                    a->media_types[0], a->media_types[1], a->op_status);
      // The masks are printed in hexadecimal by the format above, so 0x30 shows as "sides=30" in
      // the expected texts, while counts and states are decimal.
      s->text = std::string(buf) + " docs=" + list(a->p_doc_formats) + " sizes=" + list(a->p_media_sizes) +
                " images=" + list(a->p_image_formats) + " media=" + media;
    } else {
      const auto* r = static_cast<const bpp_op_result*>(rec);
      std::snprintf(buf, sizeof(buf),
                    "job=%u jstate=%u pstate=%u reason=%u status=%u name=%s user=%s sheets=%u jobs=%u margins=%s",
                    r->job_id, r->job_state, r->pr_state, r->pr_state_reason, r->op_status, r->job_name,
                    r->user_name, r->sheets_completed, r->intervening_jobs, r->margins);
      s->text = buf;
    }
  }
};

// Counterpart of parse_request for the sender's parser, with the same rules: writable copies, the
// more flag set for all chunks but the last, and the last code returned.
uint8_t parse_response(const std::vector<std::string>& chunks, SndSeen* seen) {
  bpp_ssp ssp{};
  bpp_ssp_init(&ssp);
  uint8_t code = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::vector<char> c(chunks[i].begin(), chunks[i].end());
    code = bpp_ssp_parse(&ssp, c.data(), static_cast<uint16_t>(c.size()), i + 1 < chunks.size(), SndSeen::deliver,
                         seen);
  }
  bpp_ssp_free(&ssp);
  return code;
}

// Adds nothing to KernelTest, whose pool check is what catches a buffer left behind by a writer or
// parser.
class BppSoapTest : public KernelTest {};

// ---------------------------------------------------------------------------
// Golden texts
// ---------------------------------------------------------------------------

const std::string kReqHeadFmt =
    "CONTENT-LENGTH: %-5d\r\nCONTENT-TYPE: text/xml;charset=\"utf-8\"     \r\n"
    "SOAPACTION: \"urn:schemas-bluetooth-org:service:Printer:1#%s\"\r\n\r\n";
// Shared by the golden texts and the hand-written bodies of both directions. The line break after
// the Envelope tag and its absence after Body are part of the exact comparison.
const std::string kEnvStart =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>";

// Formats the head twice: first with 0 to learn its size, then with the real total. This works
// because "%-5d" pads to five columns, so the head is equally long both times for totals up to
// 99999.
std::string with_length(const std::string& fmt_head, const char* op, const std::string& rest) {
  // The length counts the whole body; the placeholder keeps its 5 columns.
  char head[256];
  std::snprintf(head, sizeof(head), fmt_head.c_str(), 0, op);
  const size_t total = std::strlen(head) + rest.size();
  std::snprintf(head, sizeof(head), fmt_head.c_str(), static_cast<int>(total), op);
  return head + rest;
}

TEST_F(BppSoapTest, CreateJobRequestIsTheGoldenText) {
  // Contains the four characters '<', '>', '&' and '"', each of which must be written as an entity
  // and read back as itself.
  static char name[] = "Report <Q4> & \"notes\"";
  static char fmt[] = "text/plain";
  // Each entry is value, length, type and id. The length matters for texts, and for loaded media
  // it is the number of entries; plain numbers, booleans and enumerations leave it 0.
  bpp_attr attrs[] = {
      {2, 0, BPP_ATTR_NUM, BPP_AID_COPIES},
      {2, 0, BPP_ATTR_SIDES, BPP_AID_SIDES},
      {0, 0, BPP_ATTR_BOOL, BPP_AID_CANCEL_LOST},
      {reinterpret_cast<uintptr_t>(name), static_cast<uint16_t>(std::strlen(name)), BPP_ATTR_TEXT, BPP_AID_JOB_NAME},
      {reinterpret_cast<uintptr_t>(fmt), static_cast<uint16_t>(std::strlen(fmt)), BPP_ATTR_TEXT,
       BPP_AID_DOC_FORMAT},
  };
  // The members are operation, job id, attribute mask, media type, media size and attribute list.
  // Creating a job uses only the first and the last of them.
  bpp_soap_req req{BPP_OP_CREATE_JOB, 0, 0, 0, nullptr, {attrs, 5}};
  const std::string body = request_body(req);
  const std::string expect = with_length(
      kReqHeadFmt, "CreateJob",
      kEnvStart +
          "<u:CreateJob xmlns:u=\"urn:schemas-bluetooth-org:service:Printer:1\">\n"
          "<Copies>2</Copies>\n<Sides>two-sided-long-edge</Sides>\n<CancelOnLostLink>false</CancelOnLostLink>\n"
          "<JobName>Report &lt;Q4&gt; &amp; &quot;notes&quot;</JobName>\n<DocumentFormat>text/plain</DocumentFormat>\n"
          "</u:CreateJob>\n</s:Body>\n</s:Envelope>\n");
  EXPECT_EQ(body, expect);
  EXPECT_TRUE(well_formed(body));
  PrSeen seen;
  EXPECT_EQ(parse_request({body}, &seen), 0x20);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.op, BPP_OP_CREATE_JOB);
  EXPECT_EQ(seen.complete, 1);
  // The attributes return in the order they were written. Enumerated text is turned back into its
  // number, so two-sided-long-edge is 2 again, and the job name has lost its entities.
  EXPECT_EQ(seen.attrs, (std::vector<std::string>{"27:1:2", "28:8:2", "34:2:0", "24:3:" + std::string(name),
                                                  "26:3:text/plain"}));
}

TEST_F(BppSoapTest, CreateJobResponseIsTheGoldenText) {
  // The members are operation, operation status, job id, attribute list and margins text.
  bpp_pr_rsp rsp{BPP_OP_CREATE_JOB, 0, 77, {nullptr, 0}, nullptr};
  const std::string body = join(response_packets(rsp));
  // Starts with the line break that ends the length line, since head below stops after the digits.
  // Unlike a request, a response has no SOAPACTION line and the envelope follows the content type
  // without a blank line.
  const std::string rest =
      "\r\nCONTENT-TYPE: text/xml;charset=\"utf-8\"\r\n" + kEnvStart +
      "<u:CreateJobResponse xmlns:u=\"urn:schemas-bluetooth-org:service:Printer:1\">\n"
      "<JobId>77</JobId>\n<OperationStatus>0x0000</OperationStatus>\n"
      "</u:CreateJobResponse>\n</s:Body>\n</s:Envelope>\n";
  char head[40];
  // The literal stands for the 21 columns of the length field: 16 for "CONTENT-LENGTH: " and 5 for
  // the padded digits. Adding rest gives the size of the complete body, the header lines included.
  std::snprintf(head, sizeof(head), "CONTENT-LENGTH: %-5zu", std::strlen("CONTENT-LENGTH:      ") + rest.size());
  EXPECT_EQ(body, head + rest);
  EXPECT_TRUE(well_formed(body));
  SndSeen seen;
  EXPECT_EQ(parse_response({body}, &seen), 0x20);
  EXPECT_EQ(seen.op, BPP_OP_CREATE_JOB);
  // Elements that were not in the response leave their record members at zero or empty.
  EXPECT_EQ(seen.text, "job=77 jstate=0 pstate=0 reason=0 status=0 name= user= sheets=0 jobs=0 margins=");
}

// ---------------------------------------------------------------------------
// Every request: well-formed and parsed back by the printer
// ---------------------------------------------------------------------------

struct ReqCase {
  // Becomes the suffix of the generated test name, so it must be unique in the suite and consist
  // of letters, digits or underscores.
  const char* name;
  bpp_soap_req req;
  // Attribute ids the printer must see for the request's mask, in this order; empty for operations
  // that ask for no attributes.
  std::vector<uint8_t> ids;
  std::vector<std::string> attrs;
  uint32_t job_id;
};

// Has static storage because the test parameters keep only its address and are used long after the
// instantiation below has run.
static char kSize[] = "iso_a4_210x297mm";

class BppRequestTest : public KernelTest, public ::testing::WithParamInterface<ReqCase> {};

TEST_P(BppRequestTest, ParsesBackAtEverySplit) {
  const ReqCase& c = GetParam();
  const std::string body = request_body(c.req);
  ASSERT_TRUE(well_formed(body)) << body;
  // Both ends are included: split 0 and split body.size() each give one whole chunk, and empty
  // chunks are not passed on. A body of n characters is thus parsed n + 1 times, which cuts
  // through each tag, entity and header line.
  for (size_t split = 0; split <= body.size(); ++split) {
    std::vector<std::string> chunks;
    if (split > 0) chunks.push_back(body.substr(0, split));
    if (split < body.size()) chunks.push_back(body.substr(split));
    PrSeen seen;
    ASSERT_EQ(parse_request(chunks, &seen), 0x20) << "split " << split << " [" << body.substr(0, split) << "|" << body.substr(split) << "]";
    // A cut inside the closing tags must neither deliver the request twice nor lose it.
    ASSERT_EQ(seen.calls, 1) << "split " << split;
    EXPECT_EQ(seen.op, c.req.op);
    EXPECT_EQ(seen.ids, c.ids) << "split " << split;
    EXPECT_EQ(seen.attrs, c.attrs) << "split " << split;
    EXPECT_EQ(seen.job_id, c.job_id);
  }
}

// A full mask yields ids 1 to 19, and a zero mask is not an error but yields the single id 36. For
// job attributes 0x30, bits 4 and 5, comes back as ids 20 and 21. Media size and type of
// GetMargins are request members on the sender's side but arrive at the printer as attributes 31
// and 33.
INSTANTIATE_TEST_SUITE_P(
    Requests, BppRequestTest,
    ::testing::Values(
        ReqCase{"PrinterAttrsAll", {BPP_OP_GET_PR_ATTRS, 0, 0xFFFFFFFF, 0, nullptr, {}},
                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {}, 0},
        ReqCase{"PrinterAttrsNone", {BPP_OP_GET_PR_ATTRS, 0, 0, 0, nullptr, {}}, {36}, {}, 0},
        ReqCase{"JobAttrs", {BPP_OP_GET_JOB_ATTRS, 9, 0x30, 0, nullptr, {}}, {20, 21}, {}, 9},
        ReqCase{"CancelJob", {BPP_OP_CANCEL_JOB, 4096, 0, 0, nullptr, {}}, {}, {}, 4096},
        ReqCase{"GetEvent", {BPP_OP_GET_EVENT, 12, 0, 0, nullptr, {}}, {}, {}, 12},
        ReqCase{"GetMargins", {BPP_OP_GET_MARGINS, 0, 0, 25, kSize, {}}, {}, {"31:3:iso_a4_210x297mm", "33:11:25"},
                0}),
    [](const ::testing::TestParamInfo<ReqCase>& i) { return std::string(i.param.name); });

TEST_F(BppSoapTest, RequestsThatCannotBeBuiltAreRefused) {
  struct Row {
    bpp_soap_req req;
    uint8_t res;
  };
  // A mask of 0x0F differs from a mask of 0: it asks for something but has only bits that are
  // dropped, so it is refused, whereas 0 is built in the cases above. The media type 35 lies one
  // past 34, the number that "roll" parses to in the sender tests below.
  const Row rows[] = {
      {{BPP_OP_GET_PR_ATTRS, 0, 0x0F, 0, nullptr, {}}, BPP_BLD_BAD_REQ},  // no attribute bit kept
      {{BPP_OP_GET_JOB_ATTRS, 0, 0x10, 0, nullptr, {}}, BPP_BLD_BAD_REQ},  // job id 0
      {{BPP_OP_GET_MARGINS, 0, 0, 0, kSize, {}}, BPP_BLD_BAD_ARG},        // media type 0
      {{BPP_OP_GET_MARGINS, 0, 0, 35, kSize, {}}, BPP_BLD_BAD_ARG},       // out of range
      {{BPP_OP_GET_MARGINS, 0, 0, 3, nullptr, {}}, BPP_BLD_BAD_ARG},      // no media size
      {{6, 0, 0, 0, nullptr, {}}, BPP_BLD_BAD_REQ},                       // no such op
  };
  for (const Row& r : rows) {
    // A start value that no row expects, so a result that was not stored cannot pass as a match.
    uint8_t res = 0xEE;
    request_body(r.req, kMtu, &res);
    EXPECT_EQ(res, r.res) << "op " << r.req.op << " mask " << r.req.mask;
  }
}

// A request spread over packets of 150 bytes joins to the one-packet text
// (apart from the length digits) and parses back the same.
TEST_F(BppSoapTest, RequestSpreadOverPacketsParsesBack) {
  bpp_soap_req req{BPP_OP_GET_PR_ATTRS, 0, 0xFFFFFFFF, 0, nullptr, {}};
  uint8_t res = 0;
  // Calls build_packets directly because the single packets are needed as parser chunks;
  // request_body would have joined them.
  auto small = build_packets(
      [&](bpp_body* b, bpp_bld_cont* c, bool first) {
        return first ? bpp_ssb_build(b, c, &req) : bpp_ssb_continue(b, c, &req);
      },
      150, &res);
  EXPECT_EQ(res, BPP_BLD_DONE);
  ASSERT_GE(small.size(), 3u);
  const std::string whole = request_body(req);
  // Skips the 21 columns of label and length digits; from the line break behind them on, the texts
  // must be identical, so continuing a packet may neither repeat nor drop a character.
  EXPECT_EQ(join(small).substr(21), whole.substr(21));
  PrSeen seen;
  EXPECT_EQ(parse_request(small, &seen), 0x20);
  EXPECT_EQ(seen.ids.size(), 19u);
}

// ---------------------------------------------------------------------------
// Printer-side request edge cases, from literal bodies
// ---------------------------------------------------------------------------

std::string request_text(const char* op, const std::string& inner) {
  // The operation name goes into the SOAPACTION line and both element tags, so the three agree.
  // The length is 999 whatever inner holds, and bodies built this way are still accepted, so the
  // parser does not rely on that header to find the end.
  return "CONTENT-LENGTH: 999  \r\nCONTENT-TYPE: text/xml\r\nSOAPACTION: \"urn:schemas-bluetooth-org:service:Printer:1#" +
         std::string(op) + "\"\r\n\r\n" + kEnvStart + "<u:" + op +
         " xmlns:u=\"urn:schemas-bluetooth-org:service:Printer:1\">" + inner + "</u:" + op +
         "></s:Body></s:Envelope>";
}

TEST_F(BppSoapTest, PrinterRequestEdgeCases) {
  struct Row {
    const char* what;
    std::string body;
    uint8_t code;
    std::vector<std::string> attrs;
  };
  // Copies of 300 is 0x12C, whose low byte 0x2C is 44. Booleans are read regardless of case but
  // enumerations are not: "False" gives 0, while "ONE-SIDED" is left out. An unusable optional
  // value drops just that attribute and the request is still delivered; a missing media type or
  // job id fails the whole request with 0x40.
  const Row rows[] = {
      {"copies low 8 bits", request_text("CreateJob", "<Copies>300</Copies>"), 0x20, {"27:1:44"}},
      {"cancel False", request_text("CreateJob", "<CancelOnLostLink>False</CancelOnLostLink>"), 0x20, {"34:2:0"}},
      {"cancel maybe", request_text("CreateJob", "<CancelOnLostLink>maybe</CancelOnLostLink>"), 0x20, {}},
      {"cancel empty", request_text("CreateJob", "<CancelOnLostLink></CancelOnLostLink>"), 0x20, {"34:2:1"}},
      {"upper-case enum", request_text("CreateJob", "<Sides>ONE-SIDED</Sides>"), 0x20, {}},
      {"unknown element skipped", request_text("CreateJob", "<Foo><Bar>1</Bar></Foo><NumberUp>4</NumberUp>"), 0x20,
       {"29:1:4"}},
      {"margins without type", request_text("GetMargins", "<MediaSize>a4</MediaSize>"), 0x40, {}},
      {"cancel without job id", request_text("CancelJob", ""), 0x40, {}},
      {"wrong namespace",
       "SOAPACTION: \"x#CancelJob\"\r\n\r\n" + kEnvStart + "<u:CancelJob xmlns:u=\"urn:other\"><JobId>1</JobId>"
                                                            "</u:CancelJob></s:Body></s:Envelope>",
       0x40, {}},
      {"escaped text", request_text("CreateJob", "<JobName>a&amp;b &lt;c&gt;</JobName>"), 0x20, {"24:3:a&b <c>"}},
  };
  for (const Row& r : rows) {
    PrSeen seen;
    EXPECT_EQ(parse_request({r.body}, &seen), r.code) << r.what;
    // For requests the code and the delivery go together: 0x20 comes with one call, 0x40 with
    // none. Responses differ, see the cancel row in the sender's edge cases.
    EXPECT_EQ(seen.calls, r.code == 0x20 ? 1 : 0) << r.what;
    EXPECT_EQ(seen.attrs, r.attrs) << r.what;
  }
}

TEST_F(BppSoapTest, AttributesBeyondTwelveAreIgnored) {
  std::string inner;
  // Repeats one element on purpose: occurrences are not merged, so 15 of them need 15 places and
  // three find none.
  for (int i = 0; i < 15; ++i) inner += "<Copies>" + std::to_string(i) + "</Copies>";
  PrSeen seen;
  EXPECT_EQ(parse_request({request_text("CreateJob", inner)}, &seen), 0x20);
  EXPECT_EQ(seen.attrs.size(), BPP_MAX_REQ_ATTRS);
}

// ---------------------------------------------------------------------------
// Responses: built, well-formed, parsed back by the sender
// ---------------------------------------------------------------------------

static char kName[] = "Office <3rd floor>";
// A list travels as one comma-separated text; the writer puts each item into its own element and
// the sender reads this one back as three entries. An item must therefore not contain a comma.
static char kFormats[] = "text/plain,image/jpeg,application/vnd.pwg-xhtml-print+xml";
static char kSizes[] = "iso_a4_210x297mm,na_letter_8.5x11in";
static char kImages[] = "image/jpeg";
static char kPrReasons[] = "media-low";
// Size name and media type number of each medium. The attribute refers to this array by address
// and entry count.
static bpp_medium kMedia[] = {{"iso_a4_210x297mm", 1}, {"custom_min_10x10mm", 25}};

// Returns entries that point into the static arrays above, so the vector can be copied and moved
// freely. Changing a value here means changing kPrAttrsSeen as well.
std::vector<bpp_attr> printer_attrs() {
  auto text = [](uint8_t id, char* t) {
    return bpp_attr{reinterpret_cast<uintptr_t>(t), static_cast<uint16_t>(std::strlen(t)), BPP_ATTR_TEXT, id};
  };
  return {text(1, kName),
          {2, 0, BPP_ATTR_PR_STATE, 3},
          text(BPP_AID_DOC_FMTS, kFormats),
          {1, 0, BPP_ATTR_BOOL, 6},
          {99, 0, BPP_ATTR_NUM, 7},
          {0x30, 0, BPP_ATTR_SIDES_MASK, BPP_AID_SIDES_SUP},
          {4, 0, BPP_ATTR_NUM, 9},
          {0x50, 0, BPP_ATTR_ORIEN_MASK, BPP_AID_ORIEN_SUP},
          text(BPP_AID_MEDIA_SIZES, kSizes),
          {reinterpret_cast<uintptr_t>(kMedia), 2, BPP_ATTR_MEDIA_LOADED, BPP_AID_MEDIA_LOADED},
          {0x70, 0, BPP_ATTR_QUALITY_MASK, BPP_AID_QUALITY_SUP},
          {3, 0, BPP_ATTR_NUM, 15},
          text(BPP_AID_IMAGE_FMTS, kImages),
          {80, 0, BPP_ATTR_NUM, 17},
          {66, 0, BPP_ATTR_NUM, 18}};
}

// The location, state reason, media types and operation status are empty or zero because
// printer_attrs supplies none of them and the response status is 0.
const char kPrAttrsSeen[] =
    "name=Office <3rd floor> loc= state=2 reason=0 copies=99 up=4 queued=3 w=80 h=66 color=1 sides=30 orien=50 "
    "quality=70 types=0,0 status=0 docs=text/plain;image/jpeg;application/vnd.pwg-xhtml-print+xml; "
    "sizes=iso_a4_210x297mm;na_letter_8.5x11in; images=image/jpeg; "
    "media=iso_a4_210x297mm/1;custom_min_10x10mm/25;";

TEST_F(BppSoapTest, PrinterAttributesResponseParsesBackAtEverySplit) {
  auto attrs = printer_attrs();
  bpp_pr_rsp rsp{BPP_OP_GET_PR_ATTRS, 0, 0, {attrs.data(), static_cast<uint8_t>(attrs.size())}, nullptr};
  const auto packets = response_packets(rsp);
  // The loop below cuts packets[0] only, so the response has to be complete in it.
  ASSERT_EQ(packets.size(), 1u);
  const std::string body = packets[0];
  ASSERT_TRUE(well_formed(body)) << body;
  // The mask 0x30 is written as one element per set bit: bit 4 gives one-sided and bit 5
  // two-sided-long-edge.
  EXPECT_NE(body.find("<SidesSupported><Sides>one-sided</Sides>\n<Sides>two-sided-long-edge</Sides>\n"
                      "</SidesSupported>\n"),
            std::string::npos);
  EXPECT_NE(body.find("<ColorSupported>true</ColorSupported>"), std::string::npos);
  EXPECT_EQ(body.find("SOAPACTION"), std::string::npos);
  for (size_t split = 0; split <= body.size(); ++split) {
    std::vector<std::string> chunks;
    if (split > 0) chunks.push_back(body.substr(0, split));
    if (split < body.size()) chunks.push_back(body.substr(split));
    SndSeen seen;
    ASSERT_EQ(parse_response(chunks, &seen), 0x20) << "split " << split;
    ASSERT_EQ(seen.calls, 1) << "split " << split;
    ASSERT_EQ(seen.text, kPrAttrsSeen) << "split " << split;
  }
}

// A response body over three GET packets parses to the same record as the
// body in one packet.
TEST_F(BppSoapTest, ResponseOverThreeGetPacketsParsesBack) {
  auto attrs = printer_attrs();
  bpp_pr_rsp rsp{BPP_OP_GET_PR_ATTRS, 0, 0, {attrs.data(), static_cast<uint8_t>(attrs.size())}, nullptr};
  const std::string whole = join(response_packets(rsp));
  // A third of the text plus 20 bytes of slack needs exactly three packets. With 3000 characters
  // the room is 1020: two packets hold only 2040, three hold 3060.
  const uint16_t room = static_cast<uint16_t>(whole.size() / 3 + 20);
  const auto packets = response_packets(rsp, room);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(join(packets).substr(21), whole.substr(21));
  SndSeen seen;
  EXPECT_EQ(parse_response(packets, &seen), 0x20);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.text, kPrAttrsSeen);
}

struct RspCase {
  const char* name;
  uint16_t op;
  uint32_t job_id;
  std::vector<bpp_attr> attrs;
  const char* margins;
  // Complete text that SndSeen::deliver must produce, so a member that is filled in by mistake
  // fails the case too.
  const char* seen;
};

// The cases below give the lengths of these texts as literals, 12 and 5, so a changed text needs
// its number changed with it.
static char kJobName[] = "q4 & \"final\"";
static char kUser[] = "alice";

class BppResponseTest : public KernelTest, public ::testing::WithParamInterface<RspCase> {};

TEST_P(BppResponseTest, ParsesBackAtEverySplit) {
  const RspCase& c = GetParam();
  std::vector<bpp_attr> attrs = c.attrs;
  // The status 0x0401 is 4 * 256 + 1 = 1025, which is why each expected text has status=1025. A
  // value with two nonzero bytes shows that the whole number survives the trip as hexadecimal
  // text.
  bpp_pr_rsp rsp{c.op, 0x0401, c.job_id, {attrs.data(), static_cast<uint8_t>(attrs.size())}, c.margins};
  const std::string body = join(response_packets(rsp));
  ASSERT_TRUE(well_formed(body)) << body;
  for (size_t split = 0; split <= body.size(); ++split) {
    std::vector<std::string> chunks;
    if (split > 0) chunks.push_back(body.substr(0, split));
    if (split < body.size()) chunks.push_back(body.substr(split));
    SndSeen seen;
    ASSERT_EQ(parse_response(chunks, &seen), 0x20) << "split " << split;
    ASSERT_EQ(seen.calls, 1) << "split " << split;
    ASSERT_EQ(seen.op, c.op);
    ASSERT_EQ(seen.text, c.seen) << "split " << split;
  }
}

// The job id comes from the response member for the first three cases, but GetEvent leaves that 0
// and carries its id as an attribute. Its reason text "media-low" is read back as the number 6.
INSTANTIATE_TEST_SUITE_P(
    Responses, BppResponseTest,
    ::testing::Values(
        RspCase{"CreateJob", BPP_OP_CREATE_JOB, 5, {}, nullptr,
                "job=5 jstate=0 pstate=0 reason=0 status=1025 name= user= sheets=0 jobs=0 margins="},
        RspCase{"CancelJob", BPP_OP_CANCEL_JOB, 6, {}, nullptr,
                "job=6 jstate=0 pstate=0 reason=0 status=1025 name= user= sheets=0 jobs=0 margins="},
        RspCase{"JobAttrs", BPP_OP_GET_JOB_ATTRS, 7,
                {{4, 0, BPP_ATTR_JOB_STATE, 21},
                 {reinterpret_cast<uintptr_t>(kJobName), 12, BPP_ATTR_TEXT, BPP_AID_JOB_NAME},
                 {reinterpret_cast<uintptr_t>(kUser), 5, BPP_ATTR_TEXT, BPP_AID_USER_NAME},
                 {3, 0, BPP_ATTR_NUM, 22},
                 {1, 0, BPP_ATTR_NUM, 23}},
                nullptr,
                "job=7 jstate=4 pstate=0 reason=0 status=1025 name=q4 & \"final\" user=alice sheets=3 jobs=1 "
                "margins="},
        RspCase{"GetEvent", BPP_OP_GET_EVENT, 0,
                {{8, 0, BPP_ATTR_NUM, BPP_AID_JOB_ID},
                 {1, 0, BPP_ATTR_JOB_STATE, 21},
                 {2, 0, BPP_ATTR_PR_STATE, 3},
                 {reinterpret_cast<uintptr_t>(kPrReasons), 9, BPP_ATTR_TEXT, 4}},
                nullptr, "job=8 jstate=1 pstate=2 reason=6 status=1025 name= user= sheets=0 jobs=0 margins="},
        RspCase{"GetMargins", BPP_OP_GET_MARGINS, 0, {}, "5,5,5,5",
                "job=0 jstate=0 pstate=0 reason=0 status=1025 name= user= sheets=0 jobs=0 margins=5,5,5,5"}),
    [](const ::testing::TestParamInfo<RspCase>& i) { return std::string(i.param.name); });

TEST_F(BppSoapTest, JobAttributesResponseWithJobIdWritesOneJobId) {
  // The job id is given twice, as response member and as attribute, and the writer must still
  // produce a single element.
  std::vector<bpp_attr> attrs = {{42, 0, BPP_ATTR_NUM, BPP_AID_JOB_ID}};
  bpp_pr_rsp rsp{BPP_OP_GET_JOB_ATTRS, 0, 42, {attrs.data(), 1}, nullptr};
  const std::string body = join(response_packets(rsp));
  const size_t first = body.find("<JobId>");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(body.find("<JobId>", first + 1), std::string::npos);
}

// The writer is called directly here because response_packets does not hand out the result code.
// The value 9 has no printer state text, so the build stops with an error, and the continuation is
// freed even then.
TEST_F(BppSoapTest, EnumerationOutOfRangeStopsTheWriter) {
  std::vector<bpp_attr> attrs = {{9, 0, BPP_ATTR_PR_STATE, 3}};
  bpp_pr_rsp rsp{BPP_OP_GET_PR_ATTRS, 0, 0, {attrs.data(), 1}, nullptr};
  std::vector<char> buf(kMtu);
  bpp_body body;
  bpp_body_init(&body, buf.data(), kMtu);
  bpp_bld_cont cont{};
  EXPECT_EQ(bpp_psb_build(&body, &cont, &rsp), BPP_BLD_BAD_ENUM);
  bpp_cont_free(&cont);
}

TEST_F(BppSoapTest, SenderResponseEdgeCases) {
  // Takes the full element name, with "Response" at its end, and follows the layout of the written
  // responses: no SOAPACTION and no blank line before the envelope. The length of 1 is again not
  // the real one.
  auto rsp_text = [](const char* op, const std::string& inner) {
    return "CONTENT-LENGTH: 1    \r\nCONTENT-TYPE: text/xml\r\n" + kEnvStart + "<u:" + std::string(op) +
           " xmlns:u=\"urn:schemas-bluetooth-org:service:Printer:1\">" + inner + "</u:" + op +
           "></s:Body></s:Envelope>";
  };
  struct Row {
    const char* what;
    std::string body;
    uint8_t code;
    // Kept apart from code because a response may be answered with 0x40 and still reach the
    // application, as the cancel without a job id does.
    int calls;
    std::string has;
  };
  // Names the media s0 to s8, so s7 is the eighth and last one expected to be kept.
  std::string nine_media = "<MediaLoaded>";
  for (int i = 0; i < 9; ++i)
    nine_media += "<LoadedMediumDetails><LoadedMediumSize>s" + std::to_string(i) +
                  "</LoadedMediumSize><LoadedMediumType>roll</LoadedMediumType></LoadedMediumDetails>";
  nine_media += "</MediaLoaded>";
  // A real printer's media list is longer than a handful: every name is kept.
  std::string forty_sizes = "<MediaSizesSupported>", forty_seen = "sizes=";
  for (int i = 0; i < 40; ++i) {
    forty_sizes += "<MediaSize>iso_size_" + std::to_string(i) + "</MediaSize>";
    forty_seen += "iso_size_" + std::to_string(i) + ";";
  }
  forty_sizes += "</MediaSizesSupported><ImageFormatsSupported><ImageFormat>image/jpeg</ImageFormat>"
                 "</ImageFormatsSupported>";
  // Media type n sets bit n - 1 over two 32-bit words. Stationery gives bit 0 of the first word,
  // 1; roll is type 34, so bit 33, which is bit 1 of the second word, 2. The forty sizes row runs
  // on to " images=", so an extra or missing name would break the match.
  const Row rows[] = {
      {"forty media sizes all kept", rsp_text("GetPrinterAttributesResponse", forty_sizes), 0x20, 1,
       forty_seen + " images=image/jpeg;"},
      {"color upper case", rsp_text("GetPrinterAttributesResponse", "<ColorSupported>TRUE</ColorSupported>"), 0x20, 1,
       "color=1"},
      {"cancel without job id still delivered", rsp_text("CancelJobResponse", "<OperationStatus>0x0001</OperationStatus>"),
       0x40, 1, "status=1"},
      {"ninth medium ignored", rsp_text("GetPrinterAttributesResponse", nine_media), 0x20, 1, "s7/34;"},
      {"media type mask", rsp_text("GetPrinterAttributesResponse",
                                   "<MediaTypesSupported><MediaType>stationery</MediaType><MediaType>roll</MediaType>"
                                   "</MediaTypesSupported>"),
       0x20, 1, "types=1,2"},
  };
  for (const Row& r : rows) {
    SndSeen seen;
    EXPECT_EQ(parse_response({r.body}, &seen), r.code) << r.what;
    EXPECT_EQ(seen.calls, r.calls) << r.what;
    EXPECT_NE(seen.text.find(r.has), std::string::npos) << r.what << ": " << seen.text;
    // The substring check can only prove presence, so the absence of the ninth medium needs its
    // own look.
    if (std::string(r.what) == "ninth medium ignored") {
      EXPECT_EQ(seen.text.find("s8/"), std::string::npos);
    }
  }
}

// A printer that sends thousands of list texts gets a bounded memory: the
// lists stop at the bound, the response is still delivered and every
// buffer goes back to the pools (the fixture checks).
TEST_F(BppSoapTest, ListTextsBeyondTheMemoryBoundAreDropped) {
  std::string sizes = "<MediaSizesSupported>";
  const std::string name(BPP_TEXT_LEN, 'x');
  for (int i = 0; i < 3000; ++i) sizes += "<MediaSize>" + name + "</MediaSize>";
  // The printer name stands behind the oversized list, so finding it shows that parsing went on
  // after the bound was reached.
  sizes += "</MediaSizesSupported><PrinterName>after</PrinterName>";
  const std::string body = "CONTENT-LENGTH: 1    \r\nCONTENT-TYPE: text/xml\r\n" + kEnvStart +
                           "<u:GetPrinterAttributesResponse xmlns:u=\"urn:schemas-bluetooth-org:service:Printer:1\">" +
                           sizes + "</u:GetPrinterAttributesResponse></s:Body></s:Envelope>";
  std::vector<std::string> chunks;
  // The tags of 3000 entries alone take 69000 characters, more than the parser's 16-bit length can
  // express, so the body has to be fed in pieces.
  for (size_t at = 0; at < body.size(); at += 8000) chunks.push_back(body.substr(at, 8000));
  SndSeen seen;
  EXPECT_EQ(parse_response(chunks, &seen), 0x20);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_NE(seen.text.find("name=after "), std::string::npos);
  // Steps over the 7 characters of " sizes=" so that the range covers the list entries alone.
  const size_t from = seen.text.find(" sizes=") + 7, to = seen.text.find(" images=");
  const size_t kept = static_cast<size_t>(std::count(seen.text.begin() + from, seen.text.begin() + to, ';'));
  // The lower limit rules out a parser that meets the memory bound by throwing the whole list
  // away.
  EXPECT_GE(kept, 100u);
  // Each kept name occupies at least its characters and a terminator, so the total cannot exceed
  // the buffers allowed for one response.
  EXPECT_LE(kept * (BPP_TEXT_LEN + 1), size_t{BPP_ATTR_MEM_MAX_BUFS} * BPP_ATTR_MEM_BUF_SIZE);
}

// The status channel's GetEvent stream: every event document arrives in a
// Continue response of the same GET and is delivered on its own.
TEST_F(BppSoapTest, GetEventStreamDeliversEachEventDocument) {
  std::vector<bpp_attr> first = {{8, 0, BPP_ATTR_NUM, BPP_AID_JOB_ID}, {1, 0, BPP_ATTR_JOB_STATE, 21}};
  std::vector<bpp_attr> second = {{8, 0, BPP_ATTR_NUM, BPP_AID_JOB_ID}, {4, 0, BPP_ATTR_JOB_STATE, 21}};
  bpp_pr_rsp r1{BPP_OP_GET_EVENT, 0, 0, {first.data(), 2}, nullptr};
  bpp_pr_rsp r2{BPP_OP_GET_EVENT, 0, 0, {second.data(), 2}, nullptr};
  const std::string d1 = join(response_packets(r1));
  const std::string d2 = join(response_packets(r2));
  bpp_ssp ssp{};
  // One parser serves both documents and is not reset between them, so it has to be ready for a
  // new document once it has delivered the last.
  bpp_ssp_init(&ssp);
  SndSeen seen;
  std::vector<std::string> states;
  for (const std::string& d : {d1, d2}) {
    std::vector<char> c(d.begin(), d.end());
    // The more flag stays true even for the second document because the GET is still open;
    // delivery must depend on the end of the document and not on the end of the input.
    EXPECT_EQ(bpp_ssp_parse(&ssp, c.data(), static_cast<uint16_t>(c.size()), true, SndSeen::deliver, &seen), 0x20);
    // Saved after each document, since the next delivery overwrites the text. Cutting at " pstate"
    // leaves just "job=8 jstate=1".
    states.push_back(seen.text.substr(0, seen.text.find(" pstate")));
  }
  bpp_ssp_free(&ssp);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(states, (std::vector<std::string>{"job=8 jstate=1", "job=8 jstate=4"}));
}

TEST_F(BppSoapTest, LengthDigitsOverwriteThePlaceholder) {
  std::vector<char> buf(700);
  bpp_body body;
  bpp_body_init(&body, buf.data(), 700);
  uint16_t mask = BPP_HEAD_MASK_ALL;
  // The head is written with the placeholder first; the loop after it pads the body with blanks to
  // 612 characters, a known length that leaves space in the 700-byte buffer for the terminator.
  ASSERT_EQ(bpp_isb_head_tags(&body, &mask, BPP_OP_CANCEL_JOB, true, false), BPP_BLD_DONE);
  while (bpp_body_len(&body) < 612) *body.p_pos++ = ' ';
  *body.p_pos = '\0';
  bpp_isb_set_length(&body);
  // The digits are left-aligned, so 612 is followed by two blanks, and the line break behind the
  // five columns must be untouched: 16 + 5 + 2 = 23 characters.
  EXPECT_EQ(std::string(buf.data(), 23), "CONTENT-LENGTH: 612  \r\n");
}

}  // namespace
