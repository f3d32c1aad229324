// The framework layer's two fixed tables of remote devices: the device table
// of known and bonded devices with their link keys and trust, and the inquiry
// table of the devices found by the current search, kept in priority order.
// Both live in memory only (the persistence hooks are empty). Every
// lookup-and-change sequence holds btapp_dm_mutex.
#pragma once

#include <cstdint>
#include <mutex>

#include "kernel/bt_types.h"

inline constexpr int BTUI_MAX_DEVICES = 25;
inline constexpr int BTUI_NAME_STORE = 165;  // bytes of a record's name
inline constexpr int BTUI_NAME_CHARS = 148;  // characters used of it
inline constexpr int8_t BTUI_RSSI_UNKNOWN = 127;
inline constexpr uint8_t BTUI_LIMITED_BONUS = 30;

struct tBTUI_REM_DEVICE {
  uint8_t in_use;
  BD_ADDR bd_addr;
  char name[BTUI_NAME_STORE];
  DEV_CLASS dev_class;
  char short_name[BTUI_NAME_CHARS];  // the alias given by the user
  LINK_KEY link_key;
  uint8_t key_type;
  uint8_t peer_io_cap;
  uint8_t link_key_present;
  uint8_t is_trusted;
  uint32_t trusted_mask;
  uint32_t services;
  int8_t rssi;
  uint8_t rssi_offset;  // priority bonus
};

struct tBTUI_DEV_DB {
  uint8_t bt_enabled;
  char local_device_name[BTUI_NAME_CHARS + 1];
  uint8_t visibility;
  tBTUI_REM_DEVICE device[BTUI_MAX_DEVICES];
};

struct tBTUI_INQ_DB {
  tBTUI_REM_DEVICE remote_device[BTUI_MAX_DEVICES];
  uint8_t rem_index;  // entries in use
};

extern tBTUI_DEV_DB btui_device_db;
extern tBTUI_INQ_DB btui_inq_db;
// The adapter mutex: guards the tables, the adapter block and the discovery
// state. Never held across a call that waits.
extern std::recursive_mutex btapp_dm_mutex;

void btui_init_device_db();
tBTUI_REM_DEVICE* btui_get_device_record(const BD_ADDR bd_addr);
tBTUI_REM_DEVICE* btui_get_inquiry_record(const BD_ADDR bd_addr);
// The alias, else the name, of the device record, else of the inquiry entry;
// null when none is known.
const char* btui_get_dev_name(const BD_ADDR bd_addr);
tBTUI_REM_DEVICE* btui_alloc_device_record(const BD_ADDR bd_addr);
// 0 when all records are used by other devices, else 1.
uint8_t btui_store_device(const tBTUI_REM_DEVICE* p_rec);
void btui_delete_device(const BD_ADDR bd_addr);
const tBTUI_REM_DEVICE* btapp_dm_db_get_device_info(const BD_ADDR bd_addr);
// 9 when at least one record was copied into out (room for 2 x 25), else 8.
uint8_t btapp_dm_db_get_device_list(uint32_t services, tBTUI_REM_DEVICE* out, uint8_t* p_count,
                                    bool inquiry_only);
// Registers every stored device with a known key, or trusted, with the
// application layer (at enable).
void btui_add_devices();
void btapp_dm_sec_add_device(const tBTUI_REM_DEVICE* p_rec);

// Trust and names of a stored device, each saved and (for trust) registered
// again; the operations on the current device record of btui_cb (add: 1
// when stored; unbond: 1 when the module accepted the removal; delete: 1
// when removed from the module and the table). Stack task, adapter mutex
// not held.
void btapp_dm_set_trusted(uint32_t services, tBTUI_REM_DEVICE* p_rec);
void btapp_dm_set_not_trusted(tBTUI_REM_DEVICE* p_rec);
void btapp_dm_rename_device(tBTUI_REM_DEVICE* p_rec, const char* p_alias);
uint8_t btapp_dm_add_device();
uint8_t btapp_dm_stored_device_unbond();
uint8_t btapp_dm_delete_device();

// Inquiry table order: priority = RSSI + bonus; unknown RSSI sinks.
void btapp_dm_sort_inq_db(int index);
// 1 when the address is in the table (its RSSI updated and re-sorted).
uint8_t btapp_dm_chk_inq_db(const BD_ADDR bd_addr, int8_t rssi);
// Cuts a name at the first byte that starts an invalid or incomplete UTF-8
// sequence within limit bytes.
void zml_util_rname_simple_check(char* name, int limit);

// Persistence and platform hooks: without effect.
void btui_nv_init_device_db();
void btui_nv_store_device_db();
void btui_store_bt_enable_setting(uint8_t enabled);
void btui_store_local_name(const char* name);
void btui_store_visibility_setting(uint8_t visible);
void btui_platform_startup();
void btui_nv_init_fm_db();
void btui_nv_store_fm_db();
void btui_dm_proc_loc_oob();
