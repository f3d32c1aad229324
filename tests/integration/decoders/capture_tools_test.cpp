// A capture written through the HCI trace gates, read back by two independent
// tools: tshark and btmon must find every record whole and no packet
// malformed or truncated.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "decoders/btsnoopdisp.h"
#include "decoders/btsnoopdisp_int.h"
#include "decoders/ksv_disp.h"
#include "main/trace.h"
#include "tests/support/pool_check.h"
#include "tests/unit/decoders/capture_reader.h"
#include "tests/unit/decoders/test_frames.h"

namespace {

using decoders_test::Concat;
using decoders_test::Frame;
using decoders_test::Repeat;
using Bytes = std::vector<uint8_t>;

const Bytes kAddr = {0x42, 0x00, 0x02, 0x01, 0xAA, 0x00};  // 00:AA:01:02:00:42, LSB first
const Bytes kKey = {0x9F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

std::string RunTool(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

bool HaveTool(const char* name) {
  int status = 0;
  RunTool(std::string("command -v ") + name + " >/dev/null 2>&1", &status);
  return status == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class CaptureToolsTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    char tmpl[] = "/tmp/zml-capture-tools-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override {
    DispBtSnoopClose();
    unlink(path_.c_str());
    KernelTest::TearDown();
  }

  // A start-up, an inquiry, a connection with L2CAP signalling both ways, a
  // pairing, a name of the longest length, and SCO data; sent traffic goes
  // through the same gates as the transport's send path, received traffic
  // through those of its receive path.
  size_t WriteSession() {
    std::vector<std::pair<char, Bytes>> pkts = {
        // Reset and its Command Complete.
        {'c', {0x03, 0x0C, 0x00}},
        {'e', {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
        // Read BD_ADDR (0x1009) and its Command Complete with the address.
        {'c', {0x09, 0x10, 0x00}},
        {'e', Concat({{0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00}, kAddr})},
        // Inquiry: LAP 0x9E8B33, length 8, no limit; Command Status.
        {'c', {0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x08, 0x00}},
        {'e', {0x0F, 0x04, 0x00, 0x01, 0x01, 0x04}},
        // Create Connection: address, packet types 0xCC18, R1, 0, offset 0, role switch 1.
        {'c', Concat({{0x05, 0x04, 0x0D}, kAddr, {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01}})},
        // Connection Complete: status 0, handle 0x0001, address, ACL, no encryption.
        {'e', Concat({{0x03, 0x0B, 0x00, 0x01, 0x00}, kAddr, {0x01, 0x00}})},
        // L2CAP Connection Request for SDP (PSM 1, source CID 0x0040) on handle 1.
        {'s', {0x01, 0x20, 0x0C, 0x00, 0x08, 0x00, 0x01, 0x00, 0x02, 0x01, 0x04, 0x00, 0x01, 0x00, 0x40, 0x00}},
        // Connection Response: destination 0x0041, source 0x0040, success.
        {'r', {0x01, 0x20, 0x10, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x03, 0x01, 0x08, 0x00, 0x41, 0x00, 0x40, 0x00,
               0x00, 0x00, 0x00, 0x00}},
        // Link Key Notification and a Link Key Request Reply.
        {'e', Concat({{0x18, 0x17}, kAddr, kKey, {0x00}})},
        {'c', Concat({{0x0B, 0x04, 0x16}, kAddr, kKey})},
        // Remote Name Request Complete with a 248-byte name: 255 parameter bytes.
        {'e', Concat({{0x07, 0xFF, 0x00}, kAddr, Repeat('n', 248)})},
        // SCO data both ways on handle 0x0006.
        {'o', Concat({{0x06, 0x00, 0x30}, Repeat(0x55, 48)})},
        {'i', Concat({{0x06, 0x00, 0x30}, Repeat(0xAA, 48)})},
        // Disconnect and its Disconnection Complete.
        {'c', {0x06, 0x04, 0x03, 0x01, 0x00, 0x13}},
        {'e', {0x05, 0x04, 0x00, 0x01, 0x00, 0x16}},
    };
    for (auto& [kind, bytes] : pkts) {
      Frame f(bytes, 4);
      switch (kind) {
        case 'c': DispHciCmd(f.hdr()); break;
        case 'e': DispHciEvt(f.hdr()); break;
        case 's':
          DispL2CCmd(f.hdr(), DISP_DIR_SENT);
          DispHciAclData(f.hdr(), DISP_DIR_SENT);
          break;
        case 'r':
          DispHciAclData(f.hdr(), DISP_DIR_RCVD);
          DispL2CCmd(f.hdr(), DISP_DIR_RCVD);
          break;
        case 'o': DispHciScoData(f.hdr(), DISP_DIR_SENT); break;
        default: DispHciScoData(f.hdr(), DISP_DIR_RCVD); break;
      }
    }
    return pkts.size();
  }

  std::string path_;
};

TEST_F(CaptureToolsTest, TsharkReadsEveryRecordAndFindsNothingMalformed) {
  if (!HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  ASSERT_EQ(1, btsnoop_open_path(path_.c_str()));
  KSV_SetProtocolTrace(3);  // decoding on: each packet is captured once all the same
  const size_t written = WriteSession();
  KSV_SetProtocolTrace(0);
  DispBtSnoopClose();

  int status = 0;
  const std::string frames = RunTool("tshark -r " + path_ + " -T fields -e frame.number -e frame.len -e frame.cap_len 2>/dev/null", &status);
  EXPECT_EQ(0, status) << frames;
  const auto frame_lines = Lines(frames);
  EXPECT_EQ(written, frame_lines.size()) << frames;
  for (const auto& l : frame_lines) {
    std::istringstream in(l);
    int num = 0, len = 0, cap = 0;
    in >> num >> len >> cap;
    EXPECT_EQ(len, cap) << l;
  }

  const std::string expert = RunTool("tshark -r " + path_ + " -T fields -e _ws.expert.message 2>/dev/null", &status);
  EXPECT_EQ(0, status);
  for (const auto& l : Lines(expert)) {
    EXPECT_EQ(std::string::npos, l.find("alformed")) << l;
    EXPECT_EQ(std::string::npos, l.find("runcated")) << l;
  }
  const std::string malformed = RunTool("tshark -r " + path_ + " -Y '_ws.malformed || _ws.short' 2>/dev/null", &status);
  EXPECT_TRUE(malformed.empty()) << malformed;
}

TEST_F(CaptureToolsTest, BtmonReadsEveryRecordWhole) {
  if (!HaveTool("btmon")) GTEST_SKIP() << "btmon is not installed";
  ASSERT_EQ(1, btsnoop_open_path(path_.c_str()));
  const size_t written = WriteSession();
  DispBtSnoopClose();

  int status = 0;
  const std::string out = RunTool("btmon -r " + path_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  size_t commands = 0, events = 0, acl = 0, sco = 0;
  for (const auto& l : Lines(out)) {
    if (l.rfind("< HCI Command:", 0) == 0) ++commands;
    if (l.rfind("> HCI Event:", 0) == 0) ++events;
    if (l.rfind("< ACL Data TX:", 0) == 0 || l.rfind("> ACL Data RX:", 0) == 0) ++acl;
    if (l.rfind("< SCO Data TX:", 0) == 0 || l.rfind("> SCO Data RX:", 0) == 0) ++sco;
    for (const char* bad : {"invalid", "Invalid", "malformed", "Malformed", "too short", "truncated"})
      EXPECT_EQ(std::string::npos, l.find(bad)) << l;
  }
  EXPECT_EQ(written, commands + events + acl + sco) << out;
  EXPECT_EQ(6u, commands);
  EXPECT_EQ(7u, events);
  EXPECT_EQ(2u, acl);
  EXPECT_EQ(2u, sco);
  // The key travels blanked: btmon shows zeros where it was.
  EXPECT_NE(std::string::npos, out.find("00000000000000000000000000000000")) << out;
  EXPECT_EQ(std::string::npos, out.find("9f1e2d3c")) << out;
  EXPECT_EQ(std::string::npos, out.find("f0e1d2c3")) << out;
}

}  // namespace
