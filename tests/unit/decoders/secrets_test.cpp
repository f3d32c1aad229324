// Blanking of pairing secrets: which fields of which commands and events are
// zeroed, that nothing else changes, that packets cut short are blanked as
// far as they go, and that no secret reaches the capture file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "decoders/btsnoopdisp.h"
#include "decoders/btsnoopdisp_int.h"
#include "decoders/hci_secrets.h"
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

const Bytes kAddr = {0x42, 0x00, 0x01, 0x01, 0xAA, 0x00};  // 00:AA:01:01:00:42, LSB first
const Bytes kKey = {0x9F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
const Bytes kKey2 = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const Bytes kPin = {'8', '6', '4', '2', '1', '3', '5', '7', 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kPasskey = {0x2D, 0x1E, 0x0F, 0x00};  // 987693, LSB first
const Bytes kHashC = Repeat(0xC5, 16);
const Bytes kRandR = Repeat(0x5C, 16);

struct Case {
  const char* what;
  uint8_t type;  // H4 type
  Bytes packet;
  Bytes blanked;
};

std::vector<Case> Cases() {
  const Bytes z16 = Repeat(0, 16), z4 = Repeat(0, 4), z32 = Repeat(0, 32);
  return {
      // Link Key Request Reply: opcode 0x040B, length 22, address, link key.
      {"link key reply", 1, Concat({{0x0B, 0x04, 0x16}, kAddr, kKey}), Concat({{0x0B, 0x04, 0x16}, kAddr, z16})},
      // PIN Code Request Reply: opcode 0x040D, length 23, address, PIN length 8, PIN.
      {"pin reply", 1, Concat({{0x0D, 0x04, 0x17}, kAddr, {0x08}, kPin}),
       Concat({{0x0D, 0x04, 0x17}, kAddr, {0x08}, z16})},
      // User Passkey Request Reply: opcode 0x042E, length 10, address, passkey.
      {"passkey reply", 1, Concat({{0x2E, 0x04, 0x0A}, kAddr, kPasskey}), Concat({{0x2E, 0x04, 0x0A}, kAddr, z4})},
      // Remote OOB Data Request Reply: opcode 0x0430, length 38, address, C, R.
      {"oob reply", 1, Concat({{0x30, 0x04, 0x26}, kAddr, kHashC, kRandR}), Concat({{0x30, 0x04, 0x26}, kAddr, z32})},
      // Write Stored Link Key: opcode 0x0C11, length 45, two entries of address and key.
      {"write stored keys", 1, Concat({{0x11, 0x0C, 0x2D, 0x02}, kAddr, kKey, kAddr, kKey2}),
       Concat({{0x11, 0x0C, 0x2D, 0x02}, kAddr, z16, kAddr, z16})},
      // Link Key Notification: event 0x18, length 23, address, key, key type 0x05.
      {"link key notification", 4, Concat({{0x18, 0x17}, kAddr, kKey, {0x05}}),
       Concat({{0x18, 0x17}, kAddr, z16, {0x05}})},
      // Return Link Keys: event 0x15, length 45, two entries.
      {"return link keys", 4, Concat({{0x15, 0x2D, 0x02}, kAddr, kKey, kAddr, kKey2}),
       Concat({{0x15, 0x2D, 0x02}, kAddr, z16, kAddr, z16})},
      // User Passkey Notification: event 0x3B, length 10, address, passkey.
      {"passkey notification", 4, Concat({{0x3B, 0x0A}, kAddr, kPasskey}), Concat({{0x3B, 0x0A}, kAddr, z4})},
      // User Confirmation Request: event 0x33, length 10, address, numeric value.
      {"confirmation request", 4, Concat({{0x33, 0x0A}, kAddr, kPasskey}), Concat({{0x33, 0x0A}, kAddr, z4})},
      // Command Complete of Read Local OOB Data (0x0C57): 1 packet, opcode, status 0, C, R.
      {"local oob data", 4, Concat({{0x0E, 0x24, 0x01, 0x57, 0x0C, 0x00}, kHashC, kRandR}),
       Concat({{0x0E, 0x24, 0x01, 0x57, 0x0C, 0x00}, z32})},
      // Left alone: Link Key Request event (address only), Command Complete of
      // Reset, a PIN Code Negative Reply, the opcode of a reply in an ACL packet.
      {"link key request", 4, Concat({{0x17, 0x06}, kAddr}), Concat({{0x17, 0x06}, kAddr})},
      {"reset complete", 4, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
      {"pin negative reply", 1, Concat({{0x0E, 0x04, 0x06}, kAddr}), Concat({{0x0E, 0x04, 0x06}, kAddr})},
      {"acl", 2, Concat({{0x0B, 0x04, 0x16, 0x00}, kKey}), Concat({{0x0B, 0x04, 0x16, 0x00}, kKey})},
      // Cut short inside the key: what is there is blanked.
      {"notification cut in key", 4, Concat({{0x18, 0x17}, kAddr, {0x9F, 0x1E, 0x2D}}),
       Concat({{0x18, 0x17}, kAddr, {0, 0, 0}})},
      // A count of five entries with one present.
      {"return keys count beyond packet", 4, Concat({{0x15, 0x2D, 0x05}, kAddr, kKey}),
       Concat({{0x15, 0x2D, 0x05}, kAddr, z16})},
      // Cut inside the header: nothing to find.
      {"cut header", 1, {0x0B, 0x04}, {0x0B, 0x04}},
  };
}

TEST(HciSecrets, SecretFieldsAreZeroedAndEveryOtherByteKept) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    const Bytes src = c.packet;
    Bytes dst(src.size(), 0xEE);
    hci_blank_secrets_copy(c.type, src.data(), src.size(), dst.data());
    EXPECT_EQ(c.blanked, dst);
    EXPECT_EQ(c.packet, src) << "the source is never changed";

    // In place on a copy the caller owns, exactly sized.
    std::unique_ptr<uint8_t[]> own(new uint8_t[c.packet.size()]);
    std::copy(c.packet.begin(), c.packet.end(), own.get());
    hci_blank_secrets(c.type, own.get(), c.packet.size());
    EXPECT_EQ(c.blanked, Bytes(own.get(), own.get() + c.packet.size()));
  }
}

bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class CaptureSecretsTest : public zml::test::KernelTest {
 protected:
  void TearDown() override {
    DispBtSnoopClose();
    if (!path_.empty()) unlink(path_.c_str());
    KernelTest::TearDown();
  }
  std::string path_;
};

TEST_F(CaptureSecretsTest, PairingLeavesNoKeyPinOrPasskeyInTheCapture) {
  char tmpl[] = "/tmp/zml-pairing-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  path_ = tmpl;
  ASSERT_EQ(1, btsnoop_open_path(path_.c_str()));
  const uint8_t saved_mode = ksv_target_mode.load();
  KSV_SetProtocolTrace(2);  // decoding on as well: the decoders see the frame untouched

  // A legacy pairing followed by a simple pairing, as the host sees them.
  std::vector<Frame> cmds, evts;
  cmds.emplace_back(Concat({{0x0D, 0x04, 0x17}, kAddr, {0x08}, kPin}));      // PIN Code Request Reply
  cmds.emplace_back(Concat({{0x2E, 0x04, 0x0A}, kAddr, kPasskey}));          // User Passkey Request Reply
  cmds.emplace_back(Concat({{0x0B, 0x04, 0x16}, kAddr, kKey2}));             // Link Key Request Reply
  evts.emplace_back(Concat({{0x16, 0x06}, kAddr}));                          // PIN Code Request
  evts.emplace_back(Concat({{0x18, 0x17}, kAddr, kKey, {0x00}}));            // Link Key Notification
  evts.emplace_back(Concat({{0x3B, 0x0A}, kAddr, kPasskey}));                // User Passkey Notification
  evts.emplace_back(Concat({{0x33, 0x0A}, kAddr, kPasskey}));                // User Confirmation Request
  std::vector<Bytes> before;
  for (auto& f : cmds) before.push_back(f.bytes());
  for (auto& f : evts) before.push_back(f.bytes());
  for (auto& f : cmds) DispHciCmd(f.hdr());
  for (auto& f : evts) DispHciEvt(f.hdr());
  ksv_target_mode = saved_mode;

  size_t i = 0;
  for (auto& f : cmds) EXPECT_EQ(before[i++], f.bytes()) << "caller's buffer changed";
  for (auto& f : evts) EXPECT_EQ(before[i++], f.bytes()) << "caller's buffer changed";

  const Bytes file = decoders_test::ReadFileBytes(path_);
  for (const Bytes& secret : {kKey, kKey2, kPasskey, Bytes(kPin.begin(), kPin.begin() + 8)}) {
    EXPECT_FALSE(Contains(file, secret));
    // Not even a part of one: every four-byte run of a key is absent.
    for (size_t k = 0; k + 4 <= secret.size(); ++k)
      EXPECT_FALSE(Contains(file, Bytes(secret.begin() + k, secret.begin() + k + 4))) << k;
  }
  // The records are whole and keep the address and the PIN length.
  const auto cap = decoders_test::ParseCapture(file);
  ASSERT_EQ(7u, cap.records.size());
  EXPECT_EQ(0u, cap.trailing);
  EXPECT_EQ(Concat({{0x01, 0x0D, 0x04, 0x17}, kAddr, {0x08}, Repeat(0, 16)}), cap.records[0].data);
  EXPECT_EQ(Concat({{0x04, 0x18, 0x17}, kAddr, Repeat(0, 16), {0x00}}), cap.records[4].data);
}

}  // namespace
