// Fuzz target of the contacts bridge's card builder: any rows of one
// contact, in any table set (phone, SIM, owner profile), go into an
// in-memory database of the contacts schema through bound values, and the
// bridge reads the contact back and builds its vCard. The input is split at
// 0xFF bytes into fields: the set and the row counts, then the values in a
// fixed order (text, numbers and blobs alike, so that any column gets any
// kind of value).
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_vcard.h"

namespace {

constexpr const char* kSets[3] = {"view_v1", "sim", "myprofile"};

std::string Schema(const std::string& s) {
  return "CREATE TABLE " + s + "_people (_id INTEGER PRIMARY KEY, name TEXT, notes TEXT, primary_phone INTEGER,"
         " primary_email INTEGER);"
         "CREATE TABLE " + s + "_phones (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER, isprimary INTEGER,"
         " number TEXT, number_key TEXT, label TEXT);"
         "CREATE TABLE " + s + "_contact_methods (_id INTEGER PRIMARY KEY, person INTEGER, kind INTEGER,"
         " type INTEGER, isprimary INTEGER, data TEXT, label TEXT);"
         "CREATE TABLE " + s + "_organizations (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER,"
         " isprimary INTEGER, company TEXT, title TEXT, label TEXT);"
         "CREATE TABLE " + s + "_photos (_id INTEGER PRIMARY KEY, person INTEGER, data BLOB);";
}

struct Fields {
  std::vector<std::string> f;
  size_t next = 0;
  const std::string& take() {
    static const std::string empty;
    return next < f.size() ? f[next++] : empty;
  }
};

// A field bound as text, an integer or a blob, chosen by its first byte.
void Bind(sqlite3_stmt* st, int col, const std::string& v) {
  if (v.empty()) {
    sqlite3_bind_null(st, col);
    return;
  }
  const std::string body = v.substr(1);
  switch (static_cast<uint8_t>(v[0]) % 3) {
    case 0: sqlite3_bind_text(st, col, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT); break;
    case 1: {
      uint64_t n = 0;
      for (char ch : body) n = n * 251 + static_cast<uint8_t>(ch);
      sqlite3_bind_int64(st, col, static_cast<sqlite3_int64>(n));
      break;
    }
    default: sqlite3_bind_blob(st, col, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT); break;
  }
}

void Insert(sqlite3* db, const std::string& sql, int cols, Fields& in, int person) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return;
  sqlite3_bind_int(st, 1, person);
  for (int c = 2; c <= cols; ++c) Bind(st, c, in.take());
  sqlite3_step(st);
  sqlite3_finalize(st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  Fields in;
  std::string cur;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFF) {
      in.f.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  in.f.push_back(cur);
  const uint8_t set = data[0] % 3;
  const std::string s = kSets[set];
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 0;
  sqlite3_exec(db, "CREATE TABLE android_metadata (locale TEXT); INSERT INTO android_metadata VALUES ('en_US');",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, Schema(s).c_str(), nullptr, nullptr, nullptr);
  constexpr int kKey = 7;
  // The person: its id is the key; name, notes, primary phone and email.
  Insert(db, "INSERT INTO " + s + "_people (_id, name, notes, primary_phone, primary_email) VALUES (?, ?, ?, ?, ?)",
         5, in, kKey);
  const int counts = data[0] / 3;
  for (int i = 0; i < 1 + counts % 4; ++i)
    Insert(db, "INSERT INTO " + s + "_phones (person, type, isprimary, number, number_key, label) VALUES (?, ?, ?, ?, ?, ?)",
           6, in, kKey);
  for (int i = 0; i < 1 + (counts / 4) % 4; ++i)
    Insert(db, "INSERT INTO " + s + "_contact_methods (person, kind, type, isprimary, data, label) VALUES (?, ?, ?, ?, ?, ?)",
           6, in, kKey);
  Insert(db, "INSERT INTO " + s + "_organizations (person, type, isprimary, company, title, label) VALUES (?, ?, ?, ?, ?, ?)",
         6, in, kKey);
  Insert(db, "INSERT INTO " + s + "_photos (person, data) VALUES (?, ?)", 2, in, kKey);

  static uint8_t card[BTAPP_VCARD_CARD_SIZE];
  uint16_t len = sizeof(card);
  btapp_vcard_read_contact_entry(db, set, kKey, card, &len);
  if (len > sizeof(card)) __builtin_trap();
  volatile uint8_t x = 0;
  for (uint16_t i = 0; i < len; ++i) x = x ^ card[i];
  // The same card from a key that names no one, and from the wrong set.
  len = sizeof(card);
  btapp_vcard_read_contact_entry(db, set, kKey + 1, card, &len);
  len = sizeof(card);
  btapp_vcard_read_contact_entry(db, static_cast<uint8_t>((set + 1) % 3), kKey, card, &len);
  // The database was handed in: the bridge must not have closed it.
  if (sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr) != SQLITE_OK) __builtin_trap();
  sqlite3_close(db);
  return 0;
}
