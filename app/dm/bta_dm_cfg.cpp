// Constant configuration of the device-management module: the stack-up
// settings, the service-id tables, role management, the power-management
// policy with its parameter sets, and the EIR composition.
#include "app/dm/bta_dm_int.h"
#include "main/zml_cfg.h"

namespace {

constexpr tBTA_DM_CFG bta_dm_cfg = {
    {0x40, 0x02, 0x0C},  // class of device: telephony service, phone, smartphone
    0x000F,              // default link policy: role switch, hold, sniff, park
    0x2000,              // page timeout (slots)
    0x1F40,              // link supervision timeout (slots)
    1,                   // avoid scatternets while AV streams
};

// Header {0, entry count, scatternet policy}, then {module id, application
// id, role preference}.
constexpr tBTA_DM_RM bta_dm_rm_cfg[] = {
    {0, 3, 1},
    {14, 1, 2},
    {14, 2, 2},
    {18, BTA_ALL_APP_ID, 1},
};

// Header {0, entry count, 0}, then {module id, application id, spec index}.
constexpr tBTA_DM_PM_CFG bta_dm_pm_cfg[] = {
    {0, 16, 0},
    {5, BTA_ALL_APP_ID, 0},   // audio gateway
    {9, 1, 1},
    {21, BTA_ALL_APP_ID, 1},
    {4, BTA_ALL_APP_ID, 2},   // data gateway
    {18, BTA_ALL_APP_ID, 4},  // AV
    {10, BTA_ALL_APP_ID, 6},
    {8, BTA_ALL_APP_ID, 7},   // file-transfer server
    {20, BTA_ALL_APP_ID, 3},
    {23, BTA_ALL_APP_ID, 5},  // HID host
    {25, BTA_ALL_APP_ID, 2},
    {24, BTA_ALL_APP_ID, 2},
    {6, BTA_ALL_APP_ID, 6},   // object push client
    {7, BTA_ALL_APP_ID, 7},   // object push server
    {28, BTA_ALL_APP_ID, 7},
    {39, BTA_ALL_APP_ID, 8},  // socket power profiles
    {40, BTA_ALL_APP_ID, 8},
};

constexpr uint8_t kSniff = BTA_DM_PM_SNIFF;
constexpr uint8_t kPark = BTA_DM_PM_PARK;
constexpr uint8_t kActive = BTA_DM_PM_ACTIVE;
constexpr uint8_t kNoPref = BTA_DM_PM_NO_PREF;
constexpr uint8_t kRetry = BTA_DM_PM_RETRY;
constexpr tBTA_DM_PM_ACTN kNone = {BTA_DM_PM_NO_ACTION, 0};

// One spec row: states 0 conn open, 1 conn close, 2 app open, 3 app close,
// 4 SCO open, 5 SCO close, 6 idle, 7 busy, 8 retry; the second action of
// every state is none.
constexpr tBTA_DM_PM_SPEC Spec(uint8_t allow, uint8_t ssr, tBTA_DM_PM_ACTN a0, tBTA_DM_PM_ACTN a1,
                               tBTA_DM_PM_ACTN a2, tBTA_DM_PM_ACTN a3, tBTA_DM_PM_ACTN a4, tBTA_DM_PM_ACTN a5,
                               tBTA_DM_PM_ACTN a6, tBTA_DM_PM_ACTN a7, tBTA_DM_PM_ACTN a8) {
  return {allow,
          ssr,
          {{a0, kNone}, {a1, kNone}, {a2, kNone}, {a3, kNone}, {a4, kNone}, {a5, kNone}, {a6, kNone}, {a7, kNone},
           {a8, kNone}}};
}

constexpr tBTA_DM_PM_SPEC bta_dm_pm_spec[] = {
    // 0 audio gateway
    Spec(0x30, 2, {kSniff, 5000}, {kNoPref, 0}, kNone, kNone, {kActive, 0}, {kSniff, 5000}, kNone, {kActive, 0},
         {kRetry, 5000}),
    // 1
    Spec(0x30, 2, {kPark, 5000}, {kNoPref, 0}, kNone, kNone, {kSniff, 5000}, {kPark, 5000}, kNone, kNone,
         {kRetry, 5000}),
    // 2 data gateway
    Spec(0x40, 2, {kActive, 0}, {kNoPref, 0}, {kActive, 0}, kNone, kNone, kNone, kNone, kNone, kNone),
    // 3
    Spec(0x30, 3, {kSniff + 4, 5000}, {kNoPref, 0}, kNone, kNone, kNone, kNone, {kSniff + 2, 5000},
         {kSniff + 4, 0}, kNone),
    // 4 AV
    Spec(0x20, 2, {kSniff, 5000}, {kNoPref, 0}, kNone, kNone, kNone, kNone, {kSniff, 5000}, {kActive, 0}, kNone),
    // 5 HID host
    Spec(0x30, 1, {kSniff + 2, 7000}, {kNoPref, 0}, kNone, kNone, kNone, kNone, {kSniff + 2, 7000},
         {kSniff + 2, 7000}, kNone),
    // 6 object push client and similar
    Spec(0x20, 2, {kActive, 0}, {kNoPref, 0}, {kActive, 0}, kNone, kNone, kNone, {kSniff, 5000}, {kActive, 0},
         kNone),
    // 7 servers that stay active
    Spec(0x20, 2, {kActive, 0}, {kNoPref, 0}, {kActive, 0}, kNone, kNone, kNone, {kActive, 0}, {kActive, 0}, kNone),
    // 8 socket power profiles
    Spec(0x20, 2, kNone, kNone, {kActive, 0}, kNone, kNone, kNone, {kSniff, 5000}, kNone, kNone),
};

constexpr tBTM_PM_PWR_MD bta_dm_pm_md[] = {
    {800, 400, 4, 1, BTM_PM_MD_SNIFF},
    {400, 200, 4, 1, BTM_PM_MD_SNIFF},
    {180, 150, 4, 1, BTM_PM_MD_SNIFF},
    {150, 50, 4, 1, BTM_PM_MD_SNIFF},
    {54, 30, 4, 1, BTM_PM_MD_SNIFF},
    {800, 400, 0, 0, BTM_PM_MD_PARK},
};

constexpr tBTA_DM_SSR_SPEC bta_dm_ssr_spec[] = {
    {0, 0, 0},
    {1600, 2, 2},
    {1200, 2, 2},
    {360, 160, 2},
};

constexpr tBTA_DM_EIR_CFG bta_dm_eir_cfg = {
    50,
    {0xFFFFFFFF, 0xFFFFFFFF},
    0,
    nullptr,
    0,
    nullptr,
};

}  // namespace

const tBTA_DM_CFG* const p_bta_dm_cfg = &bta_dm_cfg;
const tBTA_DM_RM* const p_bta_dm_rm_cfg = bta_dm_rm_cfg;
const tBTA_DM_PM_CFG* const p_bta_dm_pm_cfg = bta_dm_pm_cfg;
const tBTA_DM_PM_SPEC* const p_bta_dm_pm_spec = bta_dm_pm_spec;
const tBTM_PM_PWR_MD* const p_bta_dm_pm_md = bta_dm_pm_md;
const tBTA_DM_SSR_SPEC* const p_bta_dm_ssr_spec = bta_dm_ssr_spec;
const tBTA_DM_EIR_CFG* p_bta_dm_eir_cfg = &bta_dm_eir_cfg;

// 16-bit service-class UUID of each service id (Bluetooth Assigned Numbers).
const uint16_t bta_service_id_to_uuid_lkup_tbl[BTA_MAX_SERVICE_ID] = {
    0x1200,  // 0 PnP information
    0x1101,  // 1 serial port
    0x1103,  // 2 dial-up networking
    0x1111,  // 3 fax
    0x1102,  // 4 LAN access
    0x1108,  // 5 headset
    0x111E,  // 6 hands-free
    0x1105,  // 7 object push
    0x1106,  // 8 file transfer
    0x1109,  // 9 cordless telephony
    0x1110,  // 10 intercom
    0x1104,  // 11 IrMC sync
    0x1118,  // 12 direct printing
    0x111B,  // 13 imaging responder
    0x1115,  // 14 PAN user
    0x1116,  // 15 network access point
    0x1117,  // 16 group network
    0x112D,  // 17 SIM access
    0x110B,  // 18 audio sink
    0x110E,  // 19 A/V remote control
    0x1124,  // 20 HID
    0x1304,  // 21 video source
    0x112F,  // 22 phonebook access server
    0x1112,  // 23 headset audio gateway
    0x111F,  // 24 hands-free audio gateway
    0x1132,  // 25 message access server
    0x1400,  // 26 health device
    0x112E,  // 27 phonebook access client
};

// The device manager's security service id of each service id 0..26.
const uint8_t bta_service_id_to_btm_srv_id_lkup_tbl[BTA_DM_BTM_SRV_TBL_LEN] = {
    0, 1, 3, 11, 2, 12, 29, 6, 7, 9, 10, 4, 22, 35, 25, 27, 26, 40, 37, 39, 32, 37, 41, 8, 28, 44, 48,
};

uint16_t bta_dm_company_id() { return zml_cfg_get_company_id(); }
