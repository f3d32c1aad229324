// The patch-RAM loader against a scripted controller: what it sends for HCD
// records and raw blocks, in which order, and what it reports.
#include <gtest/gtest.h>

#include <tuple>

#include "tests/unit/bringup/bringup_fixture.h"
#include "transport/qrx700_prm.h"

namespace bringup_test {
namespace {

using Report = std::tuple<uint8_t, uint32_t, uint16_t>;  // status, RAM address, length
// Global because the loader reports through a plain function pointer, which cannot carry the test
// object.
std::vector<Report> g_reports;
void Record(uint8_t status, uint32_t addr, uint16_t len) { g_reports.emplace_back(status, addr, len); }

constexpr uint16_t kMinidrv = 0xFC2E;
constexpr uint16_t kWriteRam = 0xFC4C;
constexpr uint16_t kLaunch = 0xFC4E;

class LoaderTest : public BringupTest {
 protected:
  void SetUp() override {
    BringupTest::SetUp();
    g_reports.clear();
  }
  // Init, mini-driver answered: the loader waits for data.
  void Ready(uint8_t format, uint32_t addr = 0) {
    Btu([&] { QRX700_PrmInit(Record, FALSE, addr, format); });
    ASSERT_EQ(TakeOpcodes(), std::vector<uint16_t>{kMinidrv});
    Complete(kMinidrv, {0x00});
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(std::get<0>(g_reports[0]), QRX700_PRM_STS_CONTINUE);
    // Drops the report of the mini-driver's answer, so a test sees just the reports its own data
    // causes.
    g_reports.clear();
  }
  // The loader reads the block piece by piece as answers arrive, so the caller must keep the bytes
  // alive and unchanged until the report. The length is passed in 16 bits, which limits a block to
  // 65535 bytes.
  void Load(const Bytes& block) {
    Btu([&] { EXPECT_TRUE(QRX700_PrmLoadData(block.data(), static_cast<uint16_t>(block.size()))); });
  }
  uint8_t State() {
    uint8_t s = 0;
    Btu([&] { s = QRX700_PRM_Get_State(); });
    return s;
  }
  Bytes block_;  // outlives the loader's use of it
};

TEST_F(LoaderTest, HcdBlockOfThreeRecordsGivesThreeCommandsOneAfterEachAnswer) {
  Ready(QRX700_PRM_FORMAT_HCD);
  // Each record is an opcode (low byte first), a length and the parameters, which start with a
  // 4-byte little-endian address. Length 0x06 is thus 4 address bytes and 2 data bytes.
  block_ = {
      0x4C, 0xFC, 0x06, 0x00, 0x5D, 0x08, 0x00, 0xAA, 0xBB,  // write RAM 0x85D00: AA BB
      0x4C, 0xFC, 0x05, 0x02, 0x5D, 0x08, 0x00, 0xCC,        // write RAM 0x85D02: CC
      0x4C, 0xFC, 0x04, 0x03, 0x5D, 0x08, 0x00,              // write RAM 0x85D03: nothing
  };
  Load(block_);
  const std::vector<Bytes> expected = {
      {0x00, 0x5D, 0x08, 0x00, 0xAA, 0xBB}, {0x02, 0x5D, 0x08, 0x00, 0xCC}, {0x03, 0x5D, 0x08, 0x00}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<Cmd> sent = TakeCommands();
    ASSERT_EQ(sent.size(), 1u) << "one record per answer";
    EXPECT_EQ(sent[0].opcode, kWriteRam);
    EXPECT_EQ(sent[0].params, expected[i]);
    // The report must wait for the answer to the last record, so none may be there while a record
    // is still unanswered.
    EXPECT_TRUE(g_reports.empty());
    Complete(kWriteRam, {0x00});
  }
  EXPECT_TRUE(TakeCommands().empty());
  // One report covers the whole block: 9 + 8 + 7 = 24 bytes, with record headers counted. Ready
  // gave no address of its own, and the report carries the default one.
  EXPECT_EQ(g_reports, (std::vector<Report>{{QRX700_PRM_STS_CONTINUE, QRX700_PRM_DEFAULT_RAM_ADDR, block_.size()}}));
  EXPECT_EQ(State(), QRX700_PRM_ST_LOADING_DATA_DONE);
}

TEST_F(LoaderTest, RecordWithoutParametersIsSentAndTheBlockGoesOn) {
  Ready(QRX700_PRM_FORMAT_HCD);
  block_ = {
      0x4C, 0xFC, 0x00,                    // write RAM without parameters
      0x4C, 0xFC, 0x05, 0x00, 0x5D, 0x08, 0x00, 0x11,  // write RAM 0x85D00: 11
  };
  Load(block_);
  std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, kWriteRam);
  EXPECT_TRUE(sent[0].params.empty());
  // A zero length must still move the loader on by the 3 header bytes, so this answer brings out
  // the record behind it.
  Complete(kWriteRam, {0x00});
  sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, (Bytes{0x00, 0x5D, 0x08, 0x00, 0x11}));
  Complete(kWriteRam, {0x00});
  EXPECT_EQ(g_reports.size(), 1u);
}

TEST_F(LoaderTest, RawImageIsCutIn250ByteBlocksAtConsecutiveAddresses) {
  Ready(QRX700_PRM_FORMAT_BIN, 0x85D00);
  block_.resize(600);
  // The values wrap at 256, so the pieces start with different bytes (0x00, 0xFA, 0xF4) and a
  // piece cut at the wrong offset would not match.
  for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<uint8_t>(i);
  Load(block_);
  struct Piece {
    Bytes addr;  // u32 little-endian
    size_t first, count;
  };
  // 600 bytes give 250 + 250 + 100, at 0x85D00, 0x85D00 + 250 = 0x85DFA and 0x85D00 + 500 =
  // 0x85EF4.
  const Piece pieces[] = {{{0x00, 0x5D, 0x08, 0x00}, 0, 250}, {{0xFA, 0x5D, 0x08, 0x00}, 250, 250},
                          {{0xF4, 0x5E, 0x08, 0x00}, 500, 100}};
  for (const Piece& piece : pieces) {
    SCOPED_TRACE(piece.first);
    const std::vector<Cmd> sent = TakeCommands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, kWriteRam);
    Bytes want = piece.addr;
    want.insert(want.end(), block_.begin() + piece.first, block_.begin() + piece.first + piece.count);
    EXPECT_EQ(sent[0].params, want);
    Complete(kWriteRam, {0x00});
  }
  EXPECT_EQ(g_reports, (std::vector<Report>{{QRX700_PRM_STS_CONTINUE, 0x85D00, 600}}));

  // The next block starts where this one ended.
  Bytes one = {0x77};
  Load(one);
  std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  // 0x85D00 + 600 = 0x85F58: the address carries over from block to block and does not go back to
  // the one given at init.
  EXPECT_EQ(sent[0].params, (Bytes{0x58, 0x5F, 0x08, 0x00, 0x77}));
  Complete(kWriteRam, {0x00});
  // Removes the report of the one-byte block, leaving the launch report alone to compare.
  g_reports.clear();
  Btu([] { EXPECT_TRUE(QRX700_PrmLaunchRam()); });
  sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, kLaunch);
  EXPECT_EQ(sent[0].params, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  Complete(kLaunch, {0x00});
  EXPECT_EQ(g_reports, (std::vector<Report>{{QRX700_PRM_STS_COMPLETE, 0, 0}}));
  EXPECT_EQ(State(), QRX700_PRM_ST_IDLE);
}

TEST_F(LoaderTest, LaunchRecordEndsTheDownloadWithLaunched) {
  Ready(QRX700_PRM_FORMAT_HCD);
  block_ = {0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};  // launch RAM
  Load(block_);
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{kLaunch});
  // The state is read between the command and its answer: sending the launch record is enough to
  // leave the loading state.
  EXPECT_EQ(State(), QRX700_PRM_ST_LAUNCHING_RAM);
  Complete(kLaunch, {0x00});
  // The block ends with COMPLETE and no CONTINUE before it, unlike a block of write records.
  EXPECT_EQ(g_reports, (std::vector<Report>{{QRX700_PRM_STS_COMPLETE, 0, 0}}));
}

TEST_F(LoaderTest, ErrorStatusMidwayReportsFailureAndSendsNoMore) {
  Ready(QRX700_PRM_FORMAT_BIN);
  // 600 bytes need three writes; the second is refused, so the third must not appear.
  block_.assign(600, 0x5A);
  Load(block_);
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{kWriteRam});
  Complete(kWriteRam, {0x00});
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{kWriteRam});
  Complete(kWriteRam, {0x0C});  // Command Disallowed
  EXPECT_TRUE(TakeCommands().empty());
  // The abort report has zero address and length, even though the first 250 bytes were accepted.
  EXPECT_EQ(g_reports, (std::vector<Report>{{QRX700_PRM_STS_ABORT, 0, 0}}));
  EXPECT_EQ(State(), QRX700_PRM_ST_LOADING_DATA);
}

struct CorruptCase {
  const char* name;
  Bytes block;
  size_t sent_before;  // whole records sent before the corrupt one
};

// Adds the parameter through WithParamInterface because LoaderTest already brings the test base
// class; TestWithParam would bring a second one.
class LoaderCorruptTest : public LoaderTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(LoaderCorruptTest, CorruptRecordFailsWithoutSendingIt) {
  Ready(QRX700_PRM_FORMAT_HCD);
  block_ = GetParam().block;
  // Load expects TRUE here too: a corrupt record is reported through the callback, not by the
  // return value.
  Load(block_);
  // Whole records ahead of the corrupt one still go out and need their answers before the loader
  // reaches it. With sent_before 0 the abort comes without any answer.
  for (size_t i = 0; i < GetParam().sent_before; ++i) {
    EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{kWriteRam});
    Complete(kWriteRam, {0x00});
  }
  EXPECT_TRUE(TakeCommands().empty()) << "nothing of the corrupt record is sent";
  EXPECT_EQ(g_reports, (std::vector<Report>{{QRX700_PRM_STS_ABORT, 0, 0}}));
}

INSTANTIATE_TEST_SUITE_P(
    Records, LoaderCorruptTest,
    ::testing::Values(
        CorruptCase{"HeaderCutShort", {0x4C, 0xFC}, 0},                          // opcode, no length
        CorruptCase{"ClaimsMoreThanRemains", {0x4C, 0xFC, 0x08, 0x00, 0x5D, 0x08}, 0},  // 8 claimed, 3 there
        CorruptCase{"SecondRecordRunsPastTheBlock",
                    {0x4C, 0xFC, 0x05, 0x00, 0x5D, 0x08, 0x00, 0x01,  // whole record
                     0x4C, 0xFC, 0xFF, 0x01},                        // claims 255, 1 there
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoaderTest, DataAndLaunchOutsideTheirStatesAreRefused) {
  Bytes data = {0x4C, 0xFC, 0x00};
  Btu([&] {
    EXPECT_FALSE(QRX700_PrmLoadData(data.data(), static_cast<uint16_t>(data.size()))) << "idle";
    EXPECT_FALSE(QRX700_PrmLaunchRam()) << "idle";
    QRX700_PrmInit(Record, FALSE, 0, QRX700_PRM_FORMAT_HCD);
    // Init leaves the idle state at once, but data is taken just after the mini-driver command has
    // been answered.
    EXPECT_FALSE(QRX700_PrmLoadData(data.data(), static_cast<uint16_t>(data.size()))) << "mini-driver pending";
  });
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{kMinidrv});
  Complete(kMinidrv, {0x00});
  // The loader would accept data now, so the zero length alone is the reason for the refusal.
  Btu([&] { EXPECT_FALSE(QRX700_PrmLoadData(data.data(), 0)) << "empty block"; });
  EXPECT_TRUE(TakeCommands().empty());
}

TEST_F(LoaderTest, EmptyBuiltInPatchSendsNothing) {
  Btu([] { QRX700_PrmInit(Record, TRUE, 0, QRX700_PRM_FORMAT_BIN); });
  // Not even the mini-driver command goes out, and no report follows, so init with an empty
  // built-in patch gives its caller no callback to wait for.
  EXPECT_TRUE(TakeCommands().empty());
  EXPECT_TRUE(g_reports.empty());
}

}  // namespace
}  // namespace bringup_test
