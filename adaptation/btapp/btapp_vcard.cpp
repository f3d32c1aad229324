// The contacts bridge on SQLite: a contact of the version-1 views (or of the
// SIM or owner-profile tables) becomes a vCard 2.1 file; a received vCard
// 2.1 or 3.0 file becomes a contact of the version-1 views. Statements are
// fixed texts with the table name from the fixed sets below; every value,
// id and picture is bound as a parameter.
#include "adaptation/btapp/btapp_vcard.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/op/bta_op_vcard.h"
#include "kernel/log_text.h"
#include "main/ksv_appl_cfg.h"
#include "main/trace.h"
#include "platform/android_sqlite.h"
#include "stack/obex/obx_api.h"

namespace {

// Converts contacts both ways through one static control block that the functions share, so two
// conversions must not overlap. Going out, a key picks a table set and row id, result rows become
// properties, and BTA_OpBuildCard turns those into card text for the file. Coming in, the file is
// read into the card buffer, parsed into properties that point into it, ended and decoded in
// place, then inserted as a people row followed by rows carrying its id. The current table id must
// be set before a statement runs, because it decides what a result row means.
constexpr int kMaxProps = 25;
// One byte of each buffer is kept for a terminator, so a value holds at most 7167 bytes.
constexpr int kValueSize = 7168;
constexpr int kColumnText = 256;  // text columns are copied up to this many bytes
// The terminator counts too, so a statement text can have 299 characters; exec_stmt refuses a
// longer one.
constexpr int kStmtSize = 300;

// The values index the columns of vcard_tbl_set, so their order must match the order of the names
// in each row there.
enum : uint8_t { TBL_PEOPLE, TBL_PHONES, TBL_METHODS, TBL_ORGS, TBL_PHOTOS, TBL_META, TBL_COUNT };

// Table sets (vcard_tbl_set): the only table names any statement uses.
constexpr const char* vcard_tbl_set[3][TBL_COUNT] = {
    {"view_v1_people", "view_v1_phones", "view_v1_contact_methods", "view_v1_organizations", "view_v1_photos",
     "android_metadata"},
    {"sim_people", "sim_phones", "", "", "", "android_metadata"},
    {"myprofile_people", "myprofile_phones", "myprofile_contact_methods", "myprofile_organizations",
     "myprofile_photos", "android_metadata"},
};

// Working state of one conversion. It is too large for a stack frame, with 25 value buffers of
// 7168 bytes alone taking 179200 bytes, and the helpers reach it through cb() instead of passing
// it along.
struct tVCARD_SQLITE_CB {
  uint8_t card[BTAPP_VCARD_CARD_SIZE + 1];  // + a terminator after a value that ends the data
  char stmt[kStmtSize];
  // Backs the properties when a card is built. When a card is stored, the parsed properties point
  // into card instead, and these buffers stay unused.
  uint8_t values[kMaxProps][kValueSize];
  // Entries hold pointers, not text: they stay valid as long as values or card, whichever they
  // point into, is not overwritten.
  bta_op_card_prop props[kMaxProps];
  uint8_t num_props;
  char locale[20];
  // Table the running statement is about. btapp_vcard_select_cb picks its column layout by it, and
  // exec_stmt takes rows as duplicates while it is TBL_PEOPLE.
  uint8_t tbl_id;
  // Row of vcard_tbl_set used for reading; the storing statements name the view_v1 tables directly
  // and ignore it.
  uint8_t tbl_set;
  bool db_owned;  // false while a caller's database is in db
  uint8_t store_mode;
  uint8_t dup_found;
  int32_t dup_id;
  // Id that ties the phone, method, organization and photo rows to their contact, in both
  // directions.
  uint32_t person_id;
  char name[BTAPP_VCARD_NAME_MAX + 1];
  uint8_t store_status;
  sqlite3* db;
};
tVCARD_SQLITE_CB vcard_sqlite_cb;

tVCARD_SQLITE_CB& cb() { return vcard_sqlite_cb; }

// Clearing the pointer lets error paths and normal ends both call this without closing a handle
// twice.
void btapp_vcard_close_db() {
  if (cb().db != nullptr) sqlite3_close(cb().db);
  cb().db = nullptr;
}

// Adds one property whose value is copied into the next value buffer (cut to
// the buffer); false when all records are taken.
bool btapp_vcard_fill_prop_array(uint16_t name, uint32_t params, const uint8_t* p_val, uint32_t len) {
  // The value goes into the buffer with the same index as its record, so values[i] always belongs
  // to props[i] while a card is built.
  tVCARD_SQLITE_CB& c = cb();
  if (c.num_props >= kMaxProps) {
    APPL_TRACE_WARNING("%s: Number of properties exceeded %d", "btapp_vcard_fill_prop_array", kMaxProps);
    return false;
  }
  // The cut to 7167 bytes leaves room for the terminator and also keeps the length within the
  // 16-bit len field.
  if (len > kValueSize - 1u) len = kValueSize - 1u;
  uint8_t* p = c.values[c.num_props];
  // An empty value skips the copy, so p_val is not touched when len is 0.
  if (len) std::memcpy(p, p_val, len);
  p[len] = 0;
  bta_op_card_prop& pr = c.props[c.num_props++];
  pr.p_data = p;
  pr.parameters = params;
  pr.name = name;
  pr.len = static_cast<uint16_t>(len);
  pr.p_param = nullptr;
  pr.param_len = 0;
  return true;
}

// A null text still adds a property, with an empty value, rather than leaving the property out.
bool fill_text(uint16_t name, uint32_t params, const char* p) {
  return btapp_vcard_fill_prop_array(name, params, reinterpret_cast<const uint8_t*>(p ? p : ""),
                                     p ? static_cast<uint32_t>(std::strlen(p)) : 0);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The picture in base64, 60 characters a line, each line (the last one
// too) followed by a line break and a space, after a leading line break and
// space; false when it does not fit.
bool encode_photo(const uint8_t* p, uint32_t n, uint8_t* out, uint32_t room, uint32_t* p_len) {
  // Every byte goes through put, which refuses to write past room, so a picture that is too large
  // stops the encoding early and *p_len stays unset.
  uint32_t o = 0;
  auto put = [&](uint8_t ch) {
    if (o >= room) return false;
    out[o++] = ch;
    return true;
  };
  if (!put('\r') || !put('\n') || !put(' ')) return false;
  uint32_t col = 0;
  for (uint32_t i = 0; i < n; i += 3) {
    // Packs three bytes into 24 bits, with zero for bytes past the end. A last group of one byte,
    // 0x4D, gives v = 0x4D0000 and the text "TQ==".
    const uint32_t v = (uint32_t(p[i]) << 16) | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    const char q[4] = {kB64[(v >> 18) & 63], kB64[(v >> 12) & 63], i + 1 < n ? kB64[(v >> 6) & 63] : '=',
                       i + 2 < n ? kB64[v & 63] : '='};
    for (char ch : q)
      if (!put(static_cast<uint8_t>(ch))) return false;
    col += 4;
    // 60 characters carry 45 picture bytes, so a full line costs 63 bytes with its break and
    // space. In a room of 7167 bytes that lets pictures of up to 5115 bytes through: 3 + 113 * 63
    // + 43 = 7165.
    if (col == 60 || i + 3 >= n) {
      if (!put('\r') || !put('\n') || !put(' ')) return false;
      col = 0;
    }
  }
  *p_len = o;
  return true;
}

// Phone type of the database to TEL bits.
uint32_t tel_bits(int type) {
  // Type 2 and unknown types share the default and become cell phones. For types 1 to 7
  // write_phones maps the resulting bits back to the same number.
  switch (type) {
    case 0: return 0;
    case 1: return BTA_OP_TEL_HOME | BTA_OP_TEL_VOICE;
    case 3: return BTA_OP_TEL_WORK | BTA_OP_TEL_VOICE;
    case 4: return BTA_OP_TEL_WORK | BTA_OP_TEL_FAX;
    case 5: return BTA_OP_TEL_HOME | BTA_OP_TEL_FAX;
    case 6: return BTA_OP_TEL_PAGER;
    case 7: return BTA_OP_TEL_MSG;
    default: return BTA_OP_TEL_CELL | BTA_OP_TEL_VOICE;
  }
}

// Text of a column cut to kColumnText bytes (a missing value is empty).
void column_text(sqlite3_stmt* st, int col, char out[kColumnText + 1]) {
  // The text is fetched before its byte count, because SQLite may convert the column on the first
  // call and the count must describe the converted form.
  const unsigned char* t = sqlite3_column_text(st, col);
  int n = t ? sqlite3_column_bytes(st, col) : 0;
  // The cut counts bytes, and out has one more than kColumnText so that the terminator still fits.
  if (n > kColumnText) n = kColumnText;
  if (n) std::memcpy(out, t, static_cast<size_t>(n));
  out[n] = 0;
}

// Turns a result row into properties.
void btapp_vcard_select_cb(sqlite3_stmt* st) {
  // The meaning of v[0] to v[4] depends on the column order in the SELECT, so a change to kQueries
  // needs the same change in the matching case here.
  tVCARD_SQLITE_CB& c = cb();
  char v[5][kColumnText + 1];
  const int ncol = sqlite3_column_count(st);
  for (int i = 0; i < 5; ++i) {
    v[i][0] = 0;
    // Columns the statement lacks stay empty strings. The picture column is left alone so that no
    // text conversion happens before the blob is read.
    if (i < ncol && !(c.tbl_id == TBL_PHOTOS && i == 1)) column_text(st, i, v[i]);
  }
  switch (c.tbl_id) {
    case TBL_PEOPLE: {
      // The id is taken from the row as 64 bits and cut to 32; the later queries by person use
      // this value.
      c.person_id = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
      char n_val[5 * 256 + 8];
      // A stored name that contains ';' is taken as already split into N components and passed on
      // unchanged; others are split at their spaces. "John Smith" becomes "Smith;John" in N while
      // FN keeps "John Smith".
      if (std::strchr(v[1], ';'))
        std::snprintf(n_val, sizeof(n_val), "%s", v[1]);
      else
        btapp_vcard_build_N_field(v[1], n_val, sizeof(n_val));
      fill_text(BTA_OP_VCARD_N, BTA_OP_CHAR_UTF_8, n_val);
      fill_text(BTA_OP_VCARD_FN, BTA_OP_CHAR_UTF_8, v[1]);
      fill_text(BTA_OP_VCARD_NOTE, BTA_OP_CHAR_UTF_8, v[2]);
      break;
    }
    case TBL_PHONES: {
      // atoi gives 0 for an empty or non-numeric column, so a missing type yields no TEL bits
      // instead of the default cell type.
      uint32_t bits = tel_bits(std::atoi(v[0]));
      if (std::atoi(v[1]) == 1) bits |= BTA_OP_TEL_PREF;
      fill_text(BTA_OP_VCARD_TEL, bits, v[2]);
      break;
    }
    case TBL_METHODS: {
      const int kind = std::atoi(v[0]), type = std::atoi(v[1]);
      // Kind 1 is an e-mail address and kind 2 a postal address, the same numbers write_methods
      // stores. Rows of another kind add nothing to the card.
      if (kind == 1) {
        uint32_t bits = (type >= 1 && type <= 3) ? BTA_OP_EMAIL_INTERNET : 0;
        if (std::atoi(v[2]) == 1) bits |= BTA_OP_EMAIL_PREF;
        fill_text(BTA_OP_VCARD_EMAIL, bits, v[3]);
      } else if (kind == 2) {
        uint32_t bits = BTA_OP_CHAR_UTF_8;
        if (type == 1) bits |= BTA_OP_ADR_HOME;
        if (type == 2) bits |= BTA_OP_ADR_WORK;
        // The whole address goes into the first ADR component, since the database keeps it as one
        // text.
        fill_text(BTA_OP_VCARD_ADR, bits, v[3]);
      }
      break;
    }
    case TBL_ORGS:
      fill_text(BTA_OP_VCARD_ORG, BTA_OP_CHAR_UTF_8, v[2]);
      fill_text(BTA_OP_VCARD_TITLE, BTA_OP_CHAR_UTF_8, v[3]);
      break;
    case TBL_PHOTOS: {
      // The picture is a blob read with its own length: a text copy would
      // stop at its first zero byte and at the text cap.
      const int64_t stored = sqlite3_column_int64(st, 0);
      const void* p_blob = sqlite3_column_blob(st, 1);
      const int blob_len = sqlite3_column_bytes(st, 1);
      // The length computed by SQL must equal the bytes delivered. For a text value length()
      // counts characters, so one with multi-byte characters fails here and the photo is left out.
      if (stored >= 1 && stored <= kValueSize - 1 && p_blob != nullptr && blob_len == stored) {
        if (c.num_props >= kMaxProps) {
          APPL_TRACE_WARNING("%s: Number of properties exceeded %d", "btapp_vcard_select_cb", kMaxProps);
          break;
        }
        // The encoder writes straight into the next free value buffer, and the record is claimed
        // only after it succeeds. A picture that does not fit therefore uses up no property.
        uint8_t* out = c.values[c.num_props];
        uint32_t len = 0;
        if (encode_photo(static_cast<const uint8_t*>(p_blob), static_cast<uint32_t>(blob_len), out, kValueSize - 1,
                         &len)) {
          bta_op_card_prop& pr = c.props[c.num_props++];
          pr = {out, BTA_OP_ENC_BASE64 | BTA_OP_PHOTO_JPEG, BTA_OP_VCARD_PHOTO, static_cast<uint16_t>(len), nullptr, 0};
        }
      }
      break;
    }
    case TBL_META:
      // The locale is cut to 19 characters to fit its 20-byte field.
      std::snprintf(c.locale, sizeof(c.locale), "%.19s", v[0]);
      break;
    default: break;
  }
}

// Runs one read statement of the fixed texts with the id bound; false on
// an error (logged, the database closed).
bool btapp_vcard_read_contact_table(uint8_t tbl, const char* p_cols, const char* p_where, uint32_t id) {
  tVCARD_SQLITE_CB& c = cb();
  // Set before stepping, because btapp_vcard_select_cb reads it for each row.
  c.tbl_id = tbl;
  std::snprintf(c.stmt, sizeof(c.stmt), "SELECT %s FROM %s WHERE %s = ?", p_cols, vcard_tbl_set[c.tbl_set][tbl],
                p_where);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(c.db, c.stmt, -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 1, id);
  // The loop starts on SQLITE_OK from a successful bind and goes on while rows arrive. A failed
  // prepare or bind skips it, and the normal end is SQLITE_DONE, even with no rows at all.
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) btapp_vcard_select_cb(st);
  }
  // Finalized before any close, since sqlite3_close refuses a connection that still has open
  // statements. Finalizing a null statement does nothing.
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    APPL_TRACE_ERROR("%s: Error executing %s - %s", "btapp_vcard_read_contact_table", c.stmt, sqlite3_errmsg(c.db));
    // A database the caller handed in stays the caller's to close.
    if (c.db_owned) btapp_vcard_close_db();
    return false;
  }
  return true;
}

bool open_db(const char* p_fn, uint32_t key) {
  tVCARD_SQLITE_CB& c = cb();
  const char* p_path = ksv_appl_cfg.contacts_db;
  APPL_TRACE_EVENT("%s: Opening contact database - %s for key=%u", p_fn, p_path, key);
  // Without SQLITE_OPEN_CREATE a missing database is an error instead of a new empty file.
  const int rc = sqlite3_open_v2(p_path, &c.db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    if (rc == SQLITE_NOMEM)
      APPL_TRACE_ERROR("%s: Not enough memory to open database - %s [%s]", p_fn, p_path, sqlite3_errstr(rc));
    else
      APPL_TRACE_ERROR("%s: Error opening database - %s [%s]", p_fn, p_path,
                       c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(rc));
    // SQLite usually hands back a handle even when opening fails, and that handle has to be closed
    // as well. The error text is read from it first.
    btapp_vcard_close_db();
    return false;
  }
  return true;
}

void btapp_vcard_read_contact_info(sqlite3* p_db, uint32_t key) {
  tVCARD_SQLITE_CB& c = cb();
  // Old properties are dropped before the database is opened, so a failed open leaves an empty
  // list and not the previous contact.
  std::memset(c.props, 0, sizeof(c.props));
  c.num_props = 0;
  const bool own = p_db == nullptr;
  if (own) {
    if (!open_db("btapp_vcard_read_contact_info", key)) return;
  } else {
    c.db = p_db;
  }
  // Must be set before the first query, because a failing query decides by it whether to close the
  // handle.
  c.db_owned = own;
  struct Query {
    uint8_t tbl;
    const char* cols;
    const char* where;
  };
  static constexpr Query kQueries[] = {
      {TBL_PEOPLE, "_id, name, notes", "_id"},
      {TBL_PHONES, "type, isprimary, number", "person"},
      {TBL_METHODS, "kind, type, isprimary, data", "person"},
      {TBL_ORGS, "type, isprimary, company, title", "person"},
      {TBL_PHOTOS, "length(data), data", "person"},
  };
  // Default for the queries by person when the people query finds no row; a row that is found sets
  // it again.
  c.person_id = key;
  for (const Query& q : kQueries) {
    if (vcard_tbl_set[c.tbl_set][q.tbl][0] == '\0') continue;
    // Phones, methods, organizations and photos are looked up by their person column, the people
    // row by its own _id.
    if (!btapp_vcard_read_contact_table(q.tbl, q.cols, q.where, q.tbl == TBL_PEOPLE ? key : c.person_id)) {
      // An owned handle was already closed by the failed read; a borrowed one is just forgotten
      // here.
      if (!own) c.db = nullptr;
      return;
    }
  }
  if (own)
    btapp_vcard_close_db();
  else
    c.db = nullptr;
  c.db_owned = true;
}

bool write_file(const char* p_path, const uint8_t* p, uint16_t len) {
  // An existing file is emptied first, and the mode 0666 is narrowed by the process umask.
  const int fd = open(p_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    APPL_TRACE_ERROR("Error creating %s (%d)", p_path, errno);
    return false;
  }
  // A length of 0 counts as success and leaves an empty file behind.
  if (len == 0) {
    close(fd);
    return true;
  }
  const ssize_t w = write(fd, p, len);
  if (w <= 0) {
    APPL_TRACE_ERROR("Error writing %s (%d)", p_path, errno);
    close(fd);
    return false;
  }
  close(fd);
  APPL_TRACE_EVENT("Built vCard file:%s, size:%d", p_path, static_cast<int>(w));
  return true;
}

// ---------------------------------------------------------------- storing
// Decodes a quoted-printable value in place: soft line breaks removed, "=XX"
// to its byte; returns the new length.
uint16_t qp_decode(uint8_t* p, uint16_t len) {
  // Returns -1 for a non-hex character, which lets the caller keep a stray '=' as plain text.
  auto hex = [](uint8_t ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  // Output never gets ahead of input, since each step reads at least as many bytes as it writes.
  // "=C3=A9" shrinks from 6 bytes to 2.
  uint16_t o = 0;
  for (uint16_t i = 0; i < len;) {
    if (p[i] == '=' && i + 1 < len && (p[i + 1] == '\r' || p[i + 1] == '\n')) {
      i = static_cast<uint16_t>(i + 2);
      // Takes the LF of a CR LF pair too, so a soft break disappears whether it is CR, LF or both.
      if (i < len && p[i - 1] == '\r' && p[i] == '\n') ++i;
      continue;
    }
    if (p[i] == '=' && i + 2 < len + 0 && hex(p[i + 1]) >= 0 && hex(p[i + 2]) >= 0) {
      p[o++] = static_cast<uint8_t>(hex(p[i + 1]) << 4 | hex(p[i + 2]));
      i = static_cast<uint16_t>(i + 3);
      continue;
    }
    p[o++] = p[i++];
  }
  // When nothing was decoded this writes at p[len], so the caller must own one byte past the
  // value.
  p[o] = 0;
  return o;
}

// A value as UTF-8: values of another charset are taken as ISO-8859-1.
void to_utf8(const bta_op_card_prop& pr, char* out, uint32_t size) {
  // The precision limits the copy to the value's length, and snprintf cuts it to the output
  // buffer.
  if ((pr.parameters & BTA_OP_CHARSET_MASK) == BTA_OP_CHAR_UTF_8) {
    std::snprintf(out, size, "%.*s", static_cast<int>(pr.len), reinterpret_cast<const char*>(pr.p_data));
    return;
  }
  static uint16_t wide[kValueSize];
  uint16_t n = 0;
  // ISO-8859-1 byte values equal their Unicode code points, so widening each byte is the whole
  // conversion. 0xE9 becomes U+00E9, which takes two bytes in UTF-8; callers therefore use buffers
  // twice the value size.
  for (uint16_t i = 0; i < pr.len && n < kValueSize; ++i) wide[n++] = pr.p_data[i];
  const uint16_t w = utfc_16_to_8(reinterpret_cast<uint8_t*>(out), static_cast<uint16_t>(size - 1), wide, n);
  out[w < size ? w : size - 1] = 0;
}

// The search runs to the end of the list, so of several properties with the same name the last one
// counts. Returns null when there is none.
const bta_op_card_prop* last_prop(uint16_t name) {
  const bta_op_card_prop* found = nullptr;
  for (int i = 0; i < cb().num_props; ++i)
    if (cb().props[i].name == name) found = &cb().props[i];
  return found;
}

// Joins the non-empty ';'-separated components in the given order by
// single spaces.
void join_components(const char* p_val, const int* order, int count, char* out, uint32_t size) {
  // At most seven components are found, the number ADR has; text after a seventh ';' is ignored.
  // Empty components are counted so that positions stay right.
  const char* comp[7] = {};
  size_t lens[7] = {};
  int n = 0;
  const char* s = p_val;
  while (n < 7) {
    const char* e = std::strchr(s, ';');
    comp[n] = s;
    lens[n] = e ? static_cast<size_t>(e - s) : std::strlen(s);
    ++n;
    if (!e) break;
    s = e + 1;
  }
  // With the order 3, 1, 2, 0, 4 the value "Smith;John;Q;Dr;Jr" becomes "Dr John Q Smith Jr". A
  // space is put in only once something precedes it, so empty parts leave no double spaces.
  size_t o = 0;
  out[0] = 0;
  for (int k = 0; k < count; ++k) {
    const int i = order[k];
    if (i >= n || lens[i] == 0) continue;
    // The 2 covers a separating space and the terminator. The first component that does not fit
    // ends the join, so none is cut in the middle.
    if (o + lens[i] + 2 > size) break;
    if (o) out[o++] = ' ';
    std::memcpy(out + o, comp[i], lens[i]);
    o += lens[i];
    out[o] = 0;
  }
  while (o > 0 && out[o - 1] == ' ') out[--o] = 0;
}

// One statement with its values bound: kinds 't' text (null pointer: NULL),
// 'i' integer, 'b' blob (pointer, length).
struct Bind {
  char kind;
  // For kind 'i' this is unused and n holds the value; for 't' n is unused, because the text runs
  // to its terminator.
  const void* p;
  int64_t n;
};
bool exec_stmt(const char* p_sql, const Bind* binds, int nbinds) {
  tVCARD_SQLITE_CB& c = cb();
  // snprintf returns the length it wanted to write, so a text that would be cut is refused before
  // SQLite sees it.
  if (std::snprintf(c.stmt, sizeof(c.stmt), "%s", p_sql) >= static_cast<int>(sizeof(c.stmt))) return false;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(c.db, c.stmt, -1, &st, nullptr);
  // Parameters count from 1 in SQLite, hence i + 1. The first failed bind ends the loop and its
  // code falls through to the error log.
  for (int i = 0; rc == SQLITE_OK && i < nbinds; ++i) {
    const Bind& b = binds[i];
    if (b.kind == 'i')
      rc = sqlite3_bind_int64(st, i + 1, b.n);
    else if (b.kind == 'b')
      rc = sqlite3_bind_blob(st, i + 1, b.p, static_cast<int>(b.n), SQLITE_TRANSIENT);
    else if (b.p == nullptr)
      rc = sqlite3_bind_null(st, i + 1);
    else
      rc = sqlite3_bind_text(st, i + 1, static_cast<const char*>(b.p), -1, SQLITE_TRANSIENT);
  }
  if (rc == SQLITE_OK) {
    do {
      rc = sqlite3_step(st);
      // When several contacts share the name, each row overwrites dup_id and the last one read
      // remains.
      if (rc == SQLITE_ROW && c.tbl_id == TBL_PEOPLE) {
        // The duplicate query's rows.
        c.dup_found = 1;
        c.dup_id = sqlite3_column_int(st, 0);
        APPL_TRACE_EVENT("Dup Entry[%d]:%s = %s", c.dup_id, "name",
                         zml::LogText<>(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))).c_str());
      }
    } while (rc == SQLITE_ROW);
  }
  const int frc = sqlite3_finalize(st);
  if (rc != SQLITE_DONE || frc != SQLITE_OK) {
    APPL_TRACE_ERROR("%s: Error executing %s - %s", "btapp_vcard_exec_stmt", c.stmt, sqlite3_errmsg(c.db));
    return false;
  }
  return true;
}

// Returns 1 stored, 2 duplicate not stored, 0 failure.
int write_people() {
  tVCARD_SQLITE_CB& c = cb();
  static char name[BTAPP_VCARD_NAME_MAX * 2 + 1];
  static char tmp[kValueSize * 2];
  name[0] = 0;
  if (const bta_op_card_prop* n = last_prop(BTA_OP_VCARD_N)) {
    to_utf8(*n, tmp, sizeof(tmp));
    // Positions in N are family, given, middle, prefix, suffix; the order puts them as they are
    // spoken.
    static constexpr int kOrder[5] = {3, 1, 2, 0, 4};  // prefix given middle family suffix
    join_components(tmp, kOrder, 5, name, sizeof(name));
  }
  // FN is a fallback for a card without N or with an N of empty components; a fixed text stands in
  // when both give nothing.
  if (name[0] == 0) {
    if (const bta_op_card_prop* fn = last_prop(BTA_OP_VCARD_FN)) to_utf8(*fn, name, sizeof(name));
  }
  if (name[0] == 0) std::snprintf(name, sizeof(name), "%s", "<No Name>");
  static char notes[kValueSize * 2];
  notes[0] = 0;
  if (const bta_op_card_prop* nt = last_prop(BTA_OP_VCARD_NOTE)) to_utf8(*nt, notes, sizeof(notes));
  // This is the name reported to the caller, cut to 512 bytes; the database gets the uncut one
  // from name.
  std::snprintf(c.name, sizeof(c.name), "%.512s", name);

  // Lets exec_stmt record the rows of the duplicate query. It is switched back right after, so
  // rows of later statements cannot count as duplicates.
  c.tbl_id = TBL_PEOPLE;
  const Bind dup[] = {{'t', name, 0}};
  if (!exec_stmt("SELECT _id, name FROM view_v1_people WHERE name = ?", dup, 1)) return 0;
  c.tbl_id = TBL_META;
  // KEEP stops here with nothing changed and REPLACE deletes the contact found, while any other
  // mode inserts next to it. Without a duplicate the mode makes no difference.
  if (c.dup_found) {
    if (c.store_mode == BTAPP_VCARD_STORE_KEEP) return 2;
    if (c.store_mode == BTAPP_VCARD_STORE_REPLACE) {
      const Bind del[] = {{'i', nullptr, c.dup_id}};
      if (!exec_stmt("DELETE FROM view_v1_people WHERE _id = ?", del, 1)) return 0;
    }
  }
  const Bind ins[] = {{'t', name, 0}, {'t', notes, 0}};
  if (!exec_stmt("INSERT INTO view_v1_people (name, notes) VALUES (?, ?)", ins, 2)) return 0;
  c.person_id = static_cast<uint32_t>(sqlite3_last_insert_rowid(c.db));
  return 1;
}

bool write_phones() {
  tVCARD_SQLITE_CB& c = cb();
  for (int i = 0; i < c.num_props; ++i) {
    const bta_op_card_prop& pr = c.props[i];
    if (pr.name != BTA_OP_VCARD_TEL) continue;
    const uint32_t b = pr.parameters;
    int type = 0;
    const char* label = "Custom";
    // The pairs with FAX come first, since a work fax also has the WORK bit and would otherwise be
    // stored as type 3 instead of 4. CELL comes before HOME, so a number with both becomes type 2.
    // No match leaves type 0 with the label "Custom".
    if ((b & BTA_OP_TEL_WORK) && (b & BTA_OP_TEL_FAX)) type = 4, label = nullptr;
    else if ((b & BTA_OP_TEL_HOME) && (b & BTA_OP_TEL_FAX)) type = 5, label = nullptr;
    else if (b & BTA_OP_TEL_CELL) type = 2, label = nullptr;
    else if (b & BTA_OP_TEL_HOME) type = 1, label = nullptr;
    else if (b & BTA_OP_TEL_WORK) type = 3, label = nullptr;
    else if (b & BTA_OP_TEL_PAGER) type = 6, label = nullptr;
    else if (b & BTA_OP_TEL_MSG) type = 7, label = nullptr;
    const char* number = reinterpret_cast<const char*>(pr.p_data);
    char key[kColumnText + 1];
    size_t k = 0;
    // Builds the key from the digits alone, last digit first: "+1 555-0123" gives "32105551".
    // Numbers that end alike thus have keys that start alike.
    for (size_t j = std::strlen(number); j-- > 0 && k < kColumnText;)
      if (number[j] >= '0' && number[j] <= '9') key[k++] = number[j];
    key[k] = 0;
    const bool pref = (b & BTA_OP_TEL_PREF) != 0;
    const Bind ins[] = {{'i', nullptr, c.person_id}, {'i', nullptr, type},      {'t', label, 0},
                        {'t', number, 0},            {'t', key, 0},             {'i', nullptr, pref ? 1 : 0}};
    if (!exec_stmt("INSERT INTO view_v1_phones (person, type, label, number, number_key, isprimary) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   ins, 6))
      return false;
    // Both values are the person id: the first selects the phones, the second the people row to
    // update.
    const Bind upd[] = {{'i', nullptr, c.person_id}, {'i', nullptr, c.person_id}};
    // Runs after each insert because the subquery must see the new row. Among several preferred
    // phones the lowest _id wins.
    if (!exec_stmt(pref ? "UPDATE view_v1_people SET primary_phone = (SELECT _id FROM view_v1_phones WHERE "
                          "person = ? AND isprimary = 1 ORDER BY _id LIMIT 1) WHERE _id = ?"
                        // A phone without PREF keeps the preferred one the primary phone; only
                        // without any does the first phone become it.
                        : "UPDATE view_v1_people SET primary_phone = COALESCE((SELECT _id FROM view_v1_phones "
                          "WHERE person = ?1 AND isprimary = 1 ORDER BY _id LIMIT 1), (SELECT _id FROM "
                          "view_v1_phones WHERE person = ?1 ORDER BY _id LIMIT 1)) WHERE _id = ?2",
                   upd, 2))
      return false;
  }
  return true;
}

bool write_methods() {
  tVCARD_SQLITE_CB& c = cb();
  static char data[kValueSize * 2];
  static char tmp[kValueSize * 2];
  for (int i = 0; i < c.num_props; ++i) {
    const bta_op_card_prop& pr = c.props[i];
    const uint32_t b = pr.parameters;
    if (pr.name == BTA_OP_VCARD_EMAIL) {
      const bool inet = (b & BTA_OP_EMAIL_INTERNET) != 0;
      const bool pref = (b & BTA_OP_EMAIL_PREF) != 0;
      // The values follow the statement's columns: person, kind 1, address, type, label,
      // isprimary. The label is NULL for an internet address and "Custom" otherwise.
      const Bind ins[] = {{'i', nullptr, c.person_id}, {'i', nullptr, 1},           {'t', pr.p_data, 0},
                          {'i', nullptr, inet ? 1 : 0}, {'t', inet ? nullptr : "Custom", 0},
                          {'i', nullptr, pref ? 1 : 0}};
      if (!exec_stmt("INSERT INTO view_v1_contact_methods (person, kind, data, type, label, isprimary) "
                     "VALUES (?, ?, ?, ?, ?, ?)",
                     ins, 6))
        return false;
      // Unlike phones, an address without PREF does not become the primary one, even when it is
      // the first.
      if (pref) {
        const Bind upd[] = {{'i', nullptr, c.person_id}, {'i', nullptr, c.person_id}};
        if (!exec_stmt("UPDATE view_v1_people SET primary_email = (SELECT _id FROM view_v1_contact_methods "
                       "WHERE person = ? AND isprimary = 1 ORDER BY _id LIMIT 1) WHERE _id = ?",
                       upd, 2))
          return false;
      }
    } else if (pr.name == BTA_OP_VCARD_ADR) {
      to_utf8(pr, tmp, sizeof(tmp));
      // Keeps the ADR components in their own order and drops the empty ones: ";;1 Main
      // St;Springfield;;12345;" becomes "1 Main St Springfield 12345".
      static constexpr int kOrder[7] = {0, 1, 2, 3, 4, 5, 6};
      join_components(tmp, kOrder, 7, data, sizeof(data));
      // HOME wins when both bits are set. Type 0 goes with the label "Custom", and the other types
      // have a NULL label.
      const int type = (b & BTA_OP_ADR_HOME) ? 1 : (b & BTA_OP_ADR_WORK) ? 2 : 0;
      const Bind ins[] = {{'i', nullptr, c.person_id}, {'i', nullptr, 2},   {'t', data, 0},
                          {'i', nullptr, type},        {'t', type ? nullptr : "Custom", 0},
                          {'i', nullptr, 0}};
      if (!exec_stmt("INSERT INTO view_v1_contact_methods (person, kind, data, type, label, isprimary) "
                     "VALUES (?, ?, ?, ?, ?, ?)",
                     ins, 6))
        return false;
    }
  }
  return true;
}

bool write_orgs() {
  tVCARD_SQLITE_CB& c = cb();
  static char company[kValueSize * 2];
  static char title[kValueSize * 2];
  company[0] = title[0] = 0;
  if (const bta_op_card_prop* o = last_prop(BTA_OP_VCARD_ORG)) {
    to_utf8(*o, company, sizeof(company));
    // Organization and unit end up in one column, so "Firm;Sales" is stored as "Firm Sales".
    for (char* p = company; *p; ++p)
      if (*p == ';') *p = ' ';
  }
  if (const bta_op_card_prop* t = last_prop(BTA_OP_VCARD_TITLE)) to_utf8(*t, title, sizeof(title));
  // No row is written for a contact with neither company nor title, and that counts as success.
  if (company[0] == 0 && title[0] == 0) return true;
  const Bind ins[] = {{'t', company, 0}, {'t', title, 0}, {'i', nullptr, c.person_id}};
  return exec_stmt("INSERT INTO view_v1_organizations (company, title, isprimary, type, person, label) "
                   "VALUES (?, ?, 0, 1, ?, NULL)",
                   ins, 3);
}

// Returns the six bits of a base64 character, or -1 for anything outside the alphabet, '='
// included.
int b64_value(uint8_t ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

bool write_photos() {
  tVCARD_SQLITE_CB& c = cb();
  static uint8_t pic[kValueSize];
  bool inserted = false;
  for (int i = 0; i < c.num_props; ++i) {
    const bta_op_card_prop& pr = c.props[i];
    if (pr.name != BTA_OP_VCARD_PHOTO) continue;
    // acc collects six bits per character and bits counts those not yet written out. For "TW" it
    // holds 19 * 64 + 22 = 1238 with 12 bits, and 1238 >> 4 = 77 is the first byte, leaving 4
    // bits.
    uint32_t acc = 0, bits = 0, n = 0;
    for (uint16_t j = 0; j < pr.len && n < sizeof(pic); ++j) {
      const int v = b64_value(pr.p_data[j]);
      if (v < 0) continue;  // line breaks, spaces, padding
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        // The cast keeps the low eight bits; older bits still in acc were already written and fall
        // away.
        pic[n++] = static_cast<uint8_t>(acc >> bits);
      }
    }
    const Bind ins[] = {{'i', nullptr, c.person_id}, {'b', pic, n}};
    if (!exec_stmt("INSERT INTO view_v1_photos (person, data) VALUES (?, ?)", ins, 2)) {
      APPL_TRACE_ERROR("Error executing statement (%d): '%s'", sqlite3_errcode(c.db), sqlite3_errmsg(c.db));
      return false;
    }
    inserted = true;
  }
  // A contact without a photo still gets a row in the photo table, with just its person set.
  if (inserted) return true;
  const Bind ins[] = {{'i', nullptr, c.person_id}};
  return exec_stmt("INSERT INTO view_v1_photos (person) VALUES (?)", ins, 1);
}

uint8_t btapp_vcard_write_contact_info() {
  tVCARD_SQLITE_CB& c = cb();
  constexpr const char* kFn = "btapp_vcard_write_contact_info";
  // The key 0 appears in the log alone; no contact id exists yet.
  if (!open_db(kFn, 0)) return BTAPP_VCARD_ST_FAIL;
  // Functions and collations belong to the connection, so they are registered again for each open
  // and before the statements that write contacts.
  if (register_android_functions(c.db, 0) != SQLITE_OK) {
    APPL_TRACE_ERROR("%s: Error registering android functions", kFn);
    btapp_vcard_close_db();
    return BTAPP_VCARD_ST_FAIL;
  }
  c.locale[0] = 0;
  // Makes btapp_vcard_select_cb put the row's first column into c.locale.
  c.tbl_id = TBL_META;
  sqlite3_stmt* st = nullptr;
  bool have_locale = false;
  if (sqlite3_prepare_v2(c.db, "SELECT locale FROM android_metadata LIMIT 1", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    btapp_vcard_select_cb(st);
    have_locale = true;
  }
  // Runs on failure as well, so that the connection can be closed afterwards.
  sqlite3_finalize(st);
  if (!have_locale) {
    APPL_TRACE_ERROR("%s: Error getting locale info", kFn);
    btapp_vcard_close_db();
    return BTAPP_VCARD_ST_FAIL;
  }
  // Needs the locale, which is why android_metadata is read first; a contact is not written
  // without it.
  if (register_localized_collators(c.db, c.locale, 0) != SQLITE_OK) {
    APPL_TRACE_ERROR("%s: Error registering localized collators", kFn);
    btapp_vcard_close_db();
    return BTAPP_VCARD_ST_FAIL;
  }
  // Clears what an earlier store left, since the caller copies these fields into its result even
  // when this one fails.
  c.name[0] = 0;
  c.dup_found = 0;
  c.dup_id = 0;
  c.person_id = 0;
  const int people = write_people();
  uint8_t status = BTAPP_VCARD_ST_FAIL;
  if (people == 2) {
    // The people row comes first because the others refer to its id. The chain stops at the first
    // failing step and the status then stays FAIL.
    status = BTAPP_VCARD_ST_DUPLICATE;
  } else if (people == 1 && write_phones() && write_methods() && write_orgs() && write_photos()) {
    // The status follows the mode that was asked for, not whether a duplicate was there; dup_found
    // tells that.
    status = c.store_mode == BTAPP_VCARD_STORE_BESIDE    ? BTAPP_VCARD_ST_BESIDE
             : c.store_mode == BTAPP_VCARD_STORE_REPLACE ? BTAPP_VCARD_ST_REPLACED
                                                         : BTAPP_VCARD_ST_STORED;
  }
  btapp_vcard_close_db();
  return status;
}

}  // namespace

// Splits a plain name at spaces and guesses the parts from the word count, in the N order family,
// given, middle, prefix, suffix. A null name counts as empty.
void btapp_vcard_build_N_field(const char* p_name, char* p_out, uint32_t out_size) {
  char w[5][256];
  int n = 0;
  const char* s = p_name ? p_name : "";
  while (*s && n < 5) {
    while (*s == ' ') ++s;
    // Ends the loop on trailing spaces, which would otherwise count as an empty word.
    if (!*s) break;
    const char* e = s;
    while (*e && *e != ' ') ++e;
    size_t len = static_cast<size_t>(e - s);
    // Each word has 256 bytes with its terminator, so a longer one is cut to 255.
    if (len > 255) len = 255;
    std::memcpy(w[n], s, len);
    w[n][len] = 0;
    ++n;
    s = e;
  }
  switch (n) {
    case 0: std::snprintf(p_out, out_size, "%s", ""); break;
    case 1: std::snprintf(p_out, out_size, "%s", w[0]); break;
    case 2: std::snprintf(p_out, out_size, "%s;%s", w[1], w[0]); break;
    case 3: std::snprintf(p_out, out_size, "%s;%s;%s", w[2], w[0], w[1]); break;
    // From four words on, the first is taken as a prefix: "Dr John Q Smith" becomes
    // "Smith;John;Q;Dr". write_people joins that back into the same name.
    case 4: std::snprintf(p_out, out_size, "%s;%s;%s;%s", w[3], w[1], w[2], w[0]); break;
    // A fifth word becomes the suffix; words after it are dropped.
    default: std::snprintf(p_out, out_size, "%s;%s;%s;%s;%s", w[3], w[1], w[2], w[0], w[4]); break;
  }
}

uint8_t btapp_vcard_read_contact_entry(sqlite3* p_db, uint8_t tbl_set, uint32_t key, uint8_t* p_card,
                                       uint16_t* p_len) {
  // An unknown set number falls back to the phone's contacts, which keeps the index into
  // vcard_tbl_set in range.
  cb().tbl_set = tbl_set <= BTAPP_VCARD_SET_PROFILE ? tbl_set : BTAPP_VCARD_SET_PHONE;
  btapp_vcard_read_contact_info(p_db, key);
  // p_len goes in as the room in p_card and comes back as the card's length.
  return BTA_OpBuildCard(p_card, p_len, BTA_OP_VCARD21_FMT, cb().props, cb().num_props);
}

int btapp_vcard_build_vcard(const char* p_key, const char* p_path) {
  tVCARD_SQLITE_CB& c = cb();
  if (p_key == nullptr || p_path == nullptr) return 0;
  // Keys with this prefix carry the contact themselves, as number, ';' and name, so no database is
  // opened. "5551234;Ann" gives TEL 5551234 with N and FN both "Ann".
  static constexpr char kFdn[] = "obex://fdn/";
  if (std::strncmp(p_key, kFdn, sizeof(kFdn) - 1) == 0) {
    const char* p_num = p_key + sizeof(kFdn) - 1;
    const char* p_semi = std::strchr(p_num, ';');
    if (p_semi == nullptr) {
      // Without a ';' there is no name to take; an empty file is left at the path and 0 is
      // returned.
      write_file(p_path, nullptr, 0);
      return 0;
    }
    std::memset(c.props, 0, sizeof(c.props));
    c.num_props = 0;
    fill_text(BTA_OP_VCARD_N, 0, p_semi + 1);
    fill_text(BTA_OP_VCARD_FN, 0, p_semi + 1);
    // The number ends at the ';' and not at a terminator, so its length is passed explicitly.
    btapp_vcard_fill_prop_array(BTA_OP_VCARD_TEL, BTA_OP_TEL_CELL | BTA_OP_TEL_VOICE | BTA_OP_TEL_HOME,
                                reinterpret_cast<const uint8_t*>(p_num), static_cast<uint32_t>(p_semi - p_num));
    uint16_t len = BTAPP_VCARD_CARD_SIZE;
    if (BTA_OpBuildCard(c.card, &len, BTA_OP_VCARD21_FMT, c.props, c.num_props) != BTA_OP_OK) return 0;
    return write_file(p_path, c.card, len) ? 1 : 0;
  }
  const char* p_last = std::strrchr(p_key, '/');
  if (p_last == nullptr) return 0;
  const char* p_prev = p_last;
  while (p_prev > p_key && p_prev[-1] != '/') --p_prev;
  // Reaching the start means that no '/' stands before the table name. "a/view_v1_people/12"
  // passes, "view_v1_people/12" is refused.
  if (p_prev == p_key) {
    APPL_TRACE_ERROR("Bad 'people' table specified - %s", p_key);
    return 0;
  }
  // The table name lies inside the key without a terminator, so length and characters are compared
  // separately; "view_v1_people" must match with exactly 14.
  const size_t tlen = static_cast<size_t>(p_last - p_prev);
  uint8_t set = 0xFF;
  for (uint8_t s = 0; s < 3; ++s)
    if (std::strlen(vcard_tbl_set[s][TBL_PEOPLE]) == tlen && std::strncmp(p_prev, vcard_tbl_set[s][TBL_PEOPLE], tlen) == 0)
      set = s;
  if (set == 0xFF) {
    APPL_TRACE_ERROR("Bad 'people' table specified - %s", p_key);
    return 0;
  }
  // The id is the decimal number after the last '/', nothing else.
  const char* p_id = p_last + 1;
  char* p_end = nullptr;
  // strtoul reports overflow through errno and does not clear it on success, so an old value would
  // look like an error.
  errno = 0;
  const unsigned long id = std::strtoul(p_id, &p_end, 10);
  // The first character must be a digit because strtoul itself accepts spaces and a sign, as in
  // "-5". The end check refuses "12ab" and the last test ids over 32 bits where unsigned long is
  // wider.
  if (*p_id < '0' || *p_id > '9' || p_end == nullptr || *p_end != '\0' || errno != 0 || id > 0xFFFFFFFFul) {
    APPL_TRACE_ERROR("Bad contact id specified - %s", p_key);
    return 0;
  }
  uint16_t len = BTAPP_VCARD_CARD_SIZE;
  if (btapp_vcard_read_contact_entry(nullptr, set, static_cast<uint32_t>(id), c.card, &len) != BTA_OP_OK) return 0;
  return write_file(p_path, c.card, len) ? 1 : 0;
}

tBTAPP_VCARD_STORE_RESULT btapp_vcard_store_vcard(const char* p_path, uint8_t store_mode) {
  tVCARD_SQLITE_CB& c = cb();
  tBTAPP_VCARD_STORE_RESULT res{};
  res.store_mode = store_mode;
  c.store_mode = store_mode;
  c.store_status = BTAPP_VCARD_ST_FAIL;
  // A null path takes the same error exit as a file that cannot be opened.
  const int fd = p_path ? open(p_path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    APPL_TRACE_ERROR("Error opening %s (%d)", p_path ? p_path : "", errno);
    return res;
  }
  // A card is parsed whole or not at all: one longer than the card buffer
  // would lose its photo and every field after it, yet be reported stored.
  struct stat file_st {};
  if (fstat(fd, &file_st) != 0 || file_st.st_size > BTAPP_VCARD_CARD_SIZE) {
    APPL_TRACE_ERROR("Card %s of %lld bytes is longer than the %d-byte card buffer: not stored", p_path,
                     static_cast<long long>(file_st.st_size), BTAPP_VCARD_CARD_SIZE);
    close(fd);
    return res;
  }
  ssize_t got = 0;
  // read may deliver less than asked, so it repeats until the end of the file or a full buffer. An
  // interrupted call is retried, and any other error discards what was read.
  while (got < BTAPP_VCARD_CARD_SIZE) {
    const ssize_t r = read(fd, c.card + got, static_cast<size_t>(BTAPP_VCARD_CARD_SIZE - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r < 0) got = -1;
      break;
    }
    got += r;
  }
  close(fd);
  // An empty file ends here as well as a failed read.
  if (got <= 0) {
    APPL_TRACE_ERROR("Error reading %s (%d)", p_path, errno);
    return res;
  }
  c.card[got] = 0;
  std::memset(c.props, 0, sizeof(c.props));
  // Goes in as the number of records available and comes back as the number filled.
  c.num_props = kMaxProps;
  // The properties point into c.card from here on, so the buffer must stay as it is until the
  // contact is stored.
  const uint8_t st = BTA_OpParseCard(c.props, &c.num_props, c.card, static_cast<uint16_t>(got));
  if (st != BTA_OP_OK) {
    APPL_TRACE_ERROR("BTA_OpParseCard Failed - Status: %d", st);
    c.num_props = 0;
    return res;
  }
  // Values and raw parameters end in place; the byte after each is the
  // line's CR, a separator or the terminator after the data.
  for (int i = 0; i < c.num_props; ++i) {
    bta_op_card_prop& pr = c.props[i];
    // The writers treat values as C strings, so each must end here. Doing this before the parse
    // would destroy the separators the parser needs.
    pr.p_data[pr.len] = 0;
    if (pr.p_param) pr.p_param[pr.param_len] = 0;
    if ((pr.parameters & BTA_OP_ENC_MASK) == BTA_OP_ENC_QUOTED_PRINTABLE) {
      // The charset is left for to_utf8, which must see the decoded bytes; the new length goes
      // back into the property for it.
      pr.len = qp_decode(pr.p_data, pr.len);
      APPL_TRACE_DEBUG("  QUOTED-PRINTABLE: %s (%d)", zml::LogText<>(reinterpret_cast<const char*>(pr.p_data)).c_str(),
                       pr.len);
    }
  }
  c.store_status = btapp_vcard_write_contact_info();
  res.status = c.store_status;
  res.dup_found = c.dup_found;
  res.dup_id = c.dup_id;
  res.person_id = c.person_id;
  std::snprintf(res.name, sizeof(res.name), "%s", c.name);
  return res;
}
