// Every row of the secret table walked through every copy of an HCI packet
// that leaves the stack: the HCI mirror copies the stack task posts to the
// application task (answered commands and received events) and the capture
// file. The secret bytes are zero in each copy, every other byte is kept,
// and the packet the controller gets keeps its secret.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "decoders/btsnoopdisp.h"
#include "decoders/btsnoopdisp_int.h"
#include "decoders/hci_secrets.h"
#include "kernel/gki.h"
#include "stack/btu/btu.h"
#include "tests/support/hci_packets.h"
#include "tests/unit/btu/btu_fixture.h"
#include "tests/unit/decoders/capture_reader.h"

namespace btu_test {
namespace {

using zml::test::CommandBytes;
using zml::test::CommandStatusBytes;
using zml::test::EventBytes;

constexpr uint8_t kAddrLen = 6;
constexpr uint8_t kLinkKeyLen = 16;
constexpr uint8_t kAmpKeyLen = 32;
constexpr uint8_t kStoredKeys = 2;

// One packet made for a row: the packet with a distinct non-zero value in
// every byte but its length and count fields, and which bytes are secret.
struct Sample {
  uint8_t h4_type;
  Bytes packet;
  std::vector<bool> secret;
};

// Parameters for the row and the secret mask over them.
void RowParams(const HciSecretRow& row, Bytes* params, std::vector<bool>* secret) {
  auto fill = [&](size_t n, bool is_secret) {
    for (size_t i = 0; i < n; ++i) {
      params->push_back(static_cast<uint8_t>(0x41 + params->size() % 0xB0));
      secret->push_back(is_secret);
    }
  };
  switch (row.layout) {
    case HciSecretLayout::kFixed:
      fill(row.offset, false);
      fill(row.len, true);
      fill(2, false);  // what may follow the field (a key type, ...) is kept
      break;
    case HciSecretLayout::kRepeatedKeys:
      params->push_back(kStoredKeys);
      secret->push_back(false);
      for (int i = 0; i < kStoredKeys; ++i) {
        fill(kAddrLen, false);
        fill(kLinkKeyLen, true);
      }
      break;
    case HciSecretLayout::kAmpKey:
      fill(1, false);  // physical link handle
      params->push_back(kAmpKeyLen);
      secret->push_back(false);
      fill(1, false);  // key type
      fill(kAmpKeyLen, true);
      break;
  }
}

Sample MakeSample(const HciSecretRow& row) {
  Bytes params;
  std::vector<bool> secret;
  RowParams(row, &params, &secret);
  Sample s;
  switch (row.where) {
    case HciSecretWhere::kCommand:
      s.h4_type = HCI_SECRET_PKT_COMMAND;
      s.packet = CommandBytes(row.code, params);
      s.secret.assign(3, false);
      break;
    case HciSecretWhere::kEvent:
      s.h4_type = HCI_SECRET_PKT_EVENT;
      s.packet = EventBytes(static_cast<uint8_t>(row.code), params);
      s.secret.assign(2, false);
      break;
    case HciSecretWhere::kCommandComplete:
      s.h4_type = HCI_SECRET_PKT_EVENT;
      s.packet = zml::test::CommandCompleteBytes(row.code, params);
      s.secret.assign(5, false);
      break;
  }
  s.secret.insert(s.secret.end(), secret.begin(), secret.end());
  return s;
}

Bytes Blanked(const Sample& s) {
  Bytes b = s.packet;
  for (size_t i = 0; i < b.size(); ++i)
    if (s.secret[i]) b[i] = 0;
  return b;
}

class SecretCopiesTest : public BtuTest {
 protected:
  void TearDown() override {
    DispBtSnoopClose();
    if (!path_.empty()) unlink(path_.c_str());
    BtuTest::TearDown();
  }
  std::string path_;
};

TEST_F(SecretCopiesTest, EverySecretRowIsBlankedInEveryCopyThatLeavesTheStack) {
  const std::span<const HciSecretRow> rows = hci_secret_rows();
  ASSERT_FALSE(rows.empty());

  char tmpl[] = "/tmp/zml-secrets-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  path_ = tmpl;
  ASSERT_EQ(1, btsnoop_open_path(path_.c_str()));

  std::vector<Sample> samples;
  for (const HciSecretRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Sample s = MakeSample(row);
    samples.push_back(s);
    const Bytes blanked = Blanked(s);
    ASSERT_NE(blanked, s.packet) << "the row names no secret byte";

    // The capture file's copy.
    if (s.h4_type == HCI_SECRET_PKT_COMMAND)
      DispBtSnoopCmd(s.packet.data(), static_cast<uint16_t>(s.packet.size()));
    else
      DispBtSnoopEvt(s.packet.data(), static_cast<uint16_t>(s.packet.size()));

    // The HCI mirror copies.
    ClearCalls();
    if (row.where == HciSecretWhere::kCommand) {
      ResetFlow();
      Btu([&] { btu_hcif_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, MakeMsg(0, s.packet)); });
      const std::vector<Bytes> sent = TakeSentCommands();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], s.packet) << "the controller gets the secret";
      TakeAppl();
      Event(CommandStatusBytes(0x00, row.code));
      const std::vector<Msg> appl = TakeAppl();
      ASSERT_EQ(appl.size(), 2u);  // the answered command's copy, then the event
      EXPECT_EQ(appl[0].event, MSG_CLASS_HCI_CMD_TX);
      EXPECT_EQ(appl[0].bytes, blanked);
    } else {
      TakeAppl();
      Event(s.packet);
      const std::vector<Msg> appl = TakeAppl();
      ASSERT_EQ(appl.size(), 1u);
      EXPECT_EQ(appl[0].event, MSG_CLASS_HCI_EVT);
      EXPECT_EQ(appl[0].bytes, blanked);
    }
  }

  DispBtSnoopClose();
  const decoders_test::Capture cap = decoders_test::ReadCapture(path_);
  ASSERT_TRUE(cap.header_ok);
  ASSERT_EQ(cap.records.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    Bytes want{samples[i].h4_type};
    const Bytes blanked = Blanked(samples[i]);
    want.insert(want.end(), blanked.begin(), blanked.end());
    EXPECT_EQ(cap.records[i].data, want);
  }
}

}  // namespace
}  // namespace btu_test
