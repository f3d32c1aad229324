// Packet types and default link policy derived from the local features.
#include <gtest/gtest.h>

#include "stack/btm/btm_dev.h"

namespace {

struct PktCase {
  const char* name;
  BD_FEATURES features;
  uint8_t hci_version;
  uint16_t policy_in;
  uint16_t acl, sco;
  BOOLEAN esco;
  uint16_t policy_out;
};

class PktTypesTest : public ::testing::TestWithParam<PktCase> {};

TEST_P(PktTypesTest, MasksFollowTheFeatureBits) {
  const PktCase& c = GetParam();
  const tBTM_PKT_TYPES t = btm_derive_pkt_types(c.features, c.hci_version, c.policy_in);
  EXPECT_EQ(t.acl, c.acl);
  EXPECT_EQ(t.sco, c.sco);
  EXPECT_EQ(t.esco_supported, c.esco);
  EXPECT_EQ(t.link_policy, c.policy_out);
}

// Feature bytes in HCI order (Core v2.1, Vol 2, Part C, 3.3).
INSTANTIATE_TEST_SUITE_P(
    Features, PktTypesTest,
    ::testing::Values(
        // Nothing: DM1/DH1 only, no SCO; every policy bit cleared, others kept.
        PktCase{"NoFeaturesVersion2", {0, 0, 0, 0, 0, 0, 0, 0}, 2, 0x00F0, 0x0018, 0x0000, FALSE, 0x00F0},
        // 3- and 5-slot, HCI 2.0: no EDR bits considered.
        PktCase{"MultiSlotVersion2", {0x03, 0, 0, 0, 0, 0, 0, 0}, 2, 0, 0xCC18, 0x0000, FALSE, 0},
        // HCI 2.1 without EDR: all EDR do-not-use bits set.
        PktCase{"NoEdrVersion4", {0x03, 0, 0, 0, 0, 0, 0, 0}, 4, 0, 0xCC18 | 0x1102 | 0x2204, 0, FALSE, 0},
        // EDR 2 and 3 Mb/s without 3- and 5-slot EDR: their do-not-use bits.
        PktCase{"EdrSingleSlotOnly", {0x03, 0, 0, 0x06, 0, 0, 0, 0}, 4, 0, 0xCC18 | 0x0300 | 0x3000, 0, FALSE, 0},
        // EDR 2 Mb/s with 3- and 5-slot EDR: only the 3 Mb/s bits.
        PktCase{"EdrTwoMbpsMultiSlot", {0x03, 0, 0, 0x02, 0x80, 0x01, 0, 0}, 4, 0, 0xCC18 | 0x2204, 0, FALSE, 0},
        // SCO with HV2 and HV3; role switch, hold, sniff, park.
        PktCase{"ScoHv2Hv3AndAllModes", {0xE0, 0x39, 0, 0, 0, 0, 0, 0}, 4, 0, 0x0018 | 0x1102 | 0x2204, 0x0007, FALSE,
                0x000F},
        // HV3 without HV2.
        PktCase{"ScoHv3Only", {0, 0x28, 0, 0, 0, 0, 0, 0}, 4, 0, 0x0018 | 0x1102 | 0x2204, 0x0005, FALSE, 0},
        // EV3 without EDR eSCO: both EDR eSCO do-not-use pairs.
        PktCase{"Ev3WithoutEdrEsco", {0, 0x08, 0, 0x80, 0, 0, 0, 0}, 4, 0, 0x0018 | 0x1102 | 0x2204,
                0x0001 | 0x0008 | 0x0140 | 0x0280, TRUE, 0},
        // EV3/EV4/EV5 with EDR eSCO 2 and 3 Mb/s but no 3-slot EDR eSCO.
        PktCase{"EdrEscoSingleSlot", {0, 0x08, 0, 0x80, 0x03, 0x60, 0, 0}, 4, 0, 0x0018 | 0x1102 | 0x2204,
                0x0001 | 0x0038 | 0x0100 | 0x0200, TRUE, 0},
        // Full EDR eSCO: no do-not-use bits.
        PktCase{"EdrEscoMultiSlot", {0, 0x08, 0, 0x80, 0, 0xE0, 0, 0}, 4, 0, 0x0018 | 0x1102 | 0x2204, 0x0009, TRUE,
                0},
        // The rig's controller: a4 08 00 c0 18 1e 79 83, HCI version 5.
        PktCase{"RigController", {0xA4, 0x08, 0x00, 0xC0, 0x18, 0x1E, 0x79, 0x83}, 5, 0, 0x0018 | 0x1102 | 0x2204,
                0x0001 | 0x0008 | 0x0140 | 0x0280, TRUE, 0x0005}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
