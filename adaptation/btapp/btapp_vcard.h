// The contacts bridge: a vCard 2.1 file built from one contact of the
// handset's contacts database, and the contact of a received vCard file
// stored in that database. The database is opened for each operation and
// closed at its end; every value is bound to its statement, and table names
// come only from the fixed table sets. Framework-interface thread only (the
// block is one static; the operations are not re-entrant).
#pragma once

#include <cstdint>

struct sqlite3;

// Store modes: what to do when a contact of the same name exists.
inline constexpr uint8_t BTAPP_VCARD_STORE_KEEP = 0;     // not stored
inline constexpr uint8_t BTAPP_VCARD_STORE_BESIDE = 1;   // stored beside it
inline constexpr uint8_t BTAPP_VCARD_STORE_REPLACE = 2;  // the existing one is deleted first

// Store status.
inline constexpr uint8_t BTAPP_VCARD_ST_FAIL = 0;
inline constexpr uint8_t BTAPP_VCARD_ST_STORED = 1;
inline constexpr uint8_t BTAPP_VCARD_ST_DUPLICATE = 2;
inline constexpr uint8_t BTAPP_VCARD_ST_BESIDE = 3;
inline constexpr uint8_t BTAPP_VCARD_ST_REPLACED = 4;

// Table sets (vcard_tbl_set).
inline constexpr uint8_t BTAPP_VCARD_SET_PHONE = 0;
inline constexpr uint8_t BTAPP_VCARD_SET_SIM = 1;
inline constexpr uint8_t BTAPP_VCARD_SET_PROFILE = 2;

inline constexpr int BTAPP_VCARD_CARD_SIZE = 8224;
inline constexpr int BTAPP_VCARD_NAME_MAX = 512;

struct tBTAPP_VCARD_STORE_RESULT {
  uint8_t status;
  uint8_t store_mode;
  uint8_t dup_found;
  int32_t dup_id;
  uint32_t person_id;
  char name[BTAPP_VCARD_NAME_MAX + 1];
};

// Writes the vCard of the contact named by the key to the path: 1 built,
// 0 failed.
int btapp_vcard_build_vcard(const char* p_key, const char* p_path);
// Stores the contact of a vCard file.
tBTAPP_VCARD_STORE_RESULT btapp_vcard_store_vcard(const char* p_path, uint8_t store_mode);
// Reads one contact (the database given, or opened here when null) and
// builds its vCard 2.1: the formatter's status; *p_len: capacity in, length out.
uint8_t btapp_vcard_read_contact_entry(sqlite3* p_db, uint8_t tbl_set, uint32_t key, uint8_t* p_card,
                                       uint16_t* p_len);
// N components from a display name (family;given;middle;prefix;suffix).
void btapp_vcard_build_N_field(const char* p_name, char* p_out, uint32_t out_size);
