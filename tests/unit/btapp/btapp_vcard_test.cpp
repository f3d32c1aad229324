// The contacts bridge against a real SQLite database built with the schema
// its queries name (plain tables for the views), read back with the
// sqlite3 program: stored cards field by field, pictures byte for byte,
// built cards from each table set, values that look like SQL stored as
// they are, and keys that are not a people table and a number refused.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_vcard.h"
#include "main/ksv_appl_cfg.h"
#include "main/trace.h"
#include "tests/support/pool_check.h"

namespace {

// Three table sets share one column layout, but the SIM set has people and phones only. The column
// names have to match those in the bridge's queries, so a change there needs the same change here.
constexpr char kSchema[] =
    "CREATE TABLE android_metadata (locale TEXT);"
    "INSERT INTO android_metadata VALUES ('en_US');"
    "CREATE TABLE view_v1_people (_id INTEGER PRIMARY KEY, name TEXT COLLATE LOCALIZED, notes TEXT,"
    " primary_phone INTEGER, primary_email INTEGER);"
    "CREATE TABLE view_v1_phones (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER, isprimary INTEGER,"
    " number TEXT, number_key TEXT, label TEXT);"
    "CREATE TABLE view_v1_contact_methods (_id INTEGER PRIMARY KEY, person INTEGER, kind INTEGER, type INTEGER,"
    " isprimary INTEGER, data TEXT, label TEXT);"
    "CREATE TABLE view_v1_organizations (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER, isprimary INTEGER,"
    " company TEXT, title TEXT, label TEXT);"
    "CREATE TABLE view_v1_photos (_id INTEGER PRIMARY KEY, person INTEGER, data BLOB);"
    "CREATE TABLE sim_people (_id INTEGER PRIMARY KEY, name TEXT, notes TEXT, primary_phone INTEGER,"
    " primary_email INTEGER);"
    "CREATE TABLE sim_phones (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER, isprimary INTEGER,"
    " number TEXT, number_key TEXT, label TEXT);"
    "CREATE TABLE myprofile_people (_id INTEGER PRIMARY KEY, name TEXT, notes TEXT, primary_phone INTEGER,"
    " primary_email INTEGER);"
    "CREATE TABLE myprofile_phones (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER, isprimary INTEGER,"
    " number TEXT, number_key TEXT, label TEXT);"
    "CREATE TABLE myprofile_contact_methods (_id INTEGER PRIMARY KEY, person INTEGER, kind INTEGER, type INTEGER,"
    " isprimary INTEGER, data TEXT, label TEXT);"
    "CREATE TABLE myprofile_organizations (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER,"
    " isprimary INTEGER, company TEXT, title TEXT, label TEXT);"
    "CREATE TABLE myprofile_photos (_id INTEGER PRIMARY KEY, person INTEGER, data BLOB);";

// Gives each test an empty contacts database of its own in a temporary folder, plus helpers that
// set up and inspect it over connections separate from the bridge's.
class VcardBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zml_vcard_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = dir_ + "/contacts2.db";
    // The store and build calls take no database argument; this configured path is what leads them
    // to the test's file.
    std::snprintf(ksv_appl_cfg.contacts_db, sizeof(ksv_appl_cfg.contacts_db), "%s", db_.c_str());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // The fixture's schema names the localized collation as the handset's does.
    sqlite3_create_collation(db, "LOCALIZED", SQLITE_UTF8, nullptr,
                             [](void*, int la, const void* a, int lb, const void* b) {
                               // SQLite passes byte lengths and does not promise a terminator, so
                               // only the common length is compared. If that is equal the shorter
                               // text sorts first: lengths 3 and 7 give -4.
                               const int d = sqlite3_strnicmp(static_cast<const char*>(a),
                                                              static_cast<const char*>(b), la < lb ? la : lb);
                               return d != 0 ? d : la - lb;
                             });
    char* err = nullptr;
    // This must come after the collation is registered, because SQLite rejects a CREATE TABLE that
    // names an unknown one. The registration belongs to this connection only and ends with the
    // close below.
    ASSERT_EQ(sqlite3_exec(db, kSchema, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The sqlite3 program's answer to a query (rows, '|' between columns).
  std::string query(const std::string& sql) {
    const std::string out = dir_ + "/q.out";
    const std::string in_sql = dir_ + "/q.sql";
    // The statement goes through a file and not the command line, so quotes in it do not meet the
    // shell.
    std::ofstream(in_sql) << sql << ";\n";
    // The .nullvalue setting makes NULL distinguishable from an empty text, and 2>&1 puts the
    // program's error messages into the returned result, where a failed comparison shows them.
    const std::string cmd = "sqlite3 -cmd '.nullvalue NULL' '" + db_ + "' < '" + in_sql + "' > '" + out + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << sql;
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    // Newlines at the end are stripped while those between rows stay, so a result of two rows
    // compares as "row1\nrow2".
    std::string r = s.str();
    while (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
  }
  // Uses a short-lived connection, closed before the bridge works on the file. A failed statement
  // is only noted, not fatal, so the close is still reached.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
  }
  // Returns the full path so that a call can be passed straight to the store function.
  std::string write(const std::string& name, const std::string& data) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_, db_;
};

// A small picture with zero bytes in it, and its base64 text.
constexpr char kPicB64[] = "/9j/ABBKRklGAAECAAD/2Q==";
// The two literals join into 32 hex digits, that is 16 bytes, which is the length the database is
// later asked for.
constexpr char kPicHex[] = "FFD8FF00104A464946000102000" "0FFD9";

TEST_F(VcardBridge, StoredCardReadsBackFieldByField) {
  const std::string card = std::string("BEGIN:VCARD\r\nVERSION:2.1\r\n") +
                           "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Caf=C3=A9;Ann;;Dr;\r\n" +
                           "FN:Dr Ann Cafe\r\n" + "NOTE:met at the fair\r\n" + "TEL;WORK;FAX:+1 (2) 3\r\n" +
                           "TEL;CELL;PREF:555-0100\r\n" + "TEL:777\r\n" + "EMAIL;INTERNET;PREF:ann@example.org\r\n" +
                           "ADR;HOME:;;1 Main St;Springfield;;12345;\r\n" + "ORG:Acme;Labs\r\n" +
                           "TITLE:Chief\r\n" + "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n " + kPicB64 + "\r\n\r\n" +
                           "END:VCARD\r\n";
  // Mode 0 on an empty table: there is no contact to clash with, so the card is simply stored.
  const tBTAPP_VCARD_STORE_RESULT r = btapp_vcard_store_vcard(write("ann.vcf", card).c_str(), 0);
  ASSERT_EQ(r.status, BTAPP_VCARD_ST_STORED);
  // The name comes from N, not FN, as the accent shows: FN is spelled without it. The N parts are
  // put in display order, prefix, given name, family name, and =C3=A9 decodes to the two UTF-8
  // bytes of "é".
  EXPECT_STREQ(r.name, "Dr Ann Café");
  const std::string id = std::to_string(r.person_id);
  EXPECT_EQ(query("SELECT name, notes FROM view_v1_people"), "Dr Ann Café|met at the fair");
  // The number_key column holds the digits in reverse with other characters dropped: "+1 (2) 3"
  // gives 321 and "555-0100" gives 0010555. WORK with FAX becomes type 4, CELL type 2, and a TEL
  // without a type becomes 0 with the label "Custom". PREF sets isprimary.
  EXPECT_EQ(query("SELECT type, label, number, number_key, isprimary FROM view_v1_phones WHERE person=" + id +
                  " ORDER BY _id"),
            "4|NULL|+1 (2) 3|321|0\n2|NULL|555-0100|0010555|1\n0|Custom|777|777|0");
  // The primary_phone column holds the row id of the preferred phone, not its number. The join
  // fails to find the number if the id was saved wrongly or not at all.
  EXPECT_EQ(query("SELECT p.number FROM view_v1_people v JOIN view_v1_phones p ON p._id = v.primary_phone"),
            "555-0100");
  // Kind 1 is the e-mail and kind 2 the postal address. The address parts are joined by single
  // spaces and empty ones are skipped, leaving no double spaces.
  EXPECT_EQ(query("SELECT kind, type, label, data, isprimary FROM view_v1_contact_methods ORDER BY _id"),
            "1|1|NULL|ann@example.org|1\n2|1|NULL|1 Main St Springfield 12345|0");
  EXPECT_EQ(query("SELECT c.data FROM view_v1_people v JOIN view_v1_contact_methods c ON c._id = v.primary_email"),
            "ann@example.org");
  // ORG and TITLE are separate lines in the card but share one row, and the two ORG parts are
  // joined by a space.
  EXPECT_EQ(query("SELECT company, title, type, isprimary, label FROM view_v1_organizations"),
            "Acme Labs|Chief|1|0|NULL");
  // Both hex and length are read because the picture contains zero bytes; a value handled as text
  // would stop at the first of them.
  EXPECT_EQ(query("SELECT hex(data), length(data) FROM view_v1_photos WHERE person=" + id),
            std::string(kPicHex) + "|16");
}

TEST_F(VcardBridge, ValuesThatLookLikeSqlAreStoredAsTheyAre) {
  // The name holds both kinds of quotes, a statement end and a comment start, so it would break
  // out of a quoted literal of either kind if it were pasted into the SQL.
  const std::string name = "O'Brien\"); DROP TABLE view_v1_people; --";
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + name + "\r\nTEL;TYPE=HOME:1' OR '1'='1\r\n" +
                           "END:VCARD\r\n";
  const tBTAPP_VCARD_STORE_RESULT r = btapp_vcard_store_vcard(write("x.vcf", card).c_str(), 0);
  ASSERT_EQ(r.status, BTAPP_VCARD_ST_STORED);
  // Asking sqlite_master gives 0 for a dropped table, where a query on the table itself would just
  // fail.
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name='view_v1_people'"), "1");
  EXPECT_EQ(query("SELECT replace(name, '\"', '#') FROM view_v1_people"), "O'Brien#); DROP TABLE view_v1_people; --");
  EXPECT_EQ(query("SELECT number, type FROM view_v1_phones"), "1' OR '1'='1|1");
  // Without a PHOTO the person still gets one photos row, holding only the person.
  EXPECT_EQ(query("SELECT person, data FROM view_v1_photos"), std::to_string(r.person_id) + "|NULL");
}

// One store mode with its expected result. The people text lists name and notes as "name:notes",
// one row per line, so it shows which version of the contact survived.
struct DupCase {
  const char* name;
  uint8_t mode;
  uint8_t status;
  const char* people;  // the names in the table afterwards
};
class VcardDuplicates : public VcardBridge, public ::testing::WithParamInterface<DupCase> {};

TEST_P(VcardDuplicates, StoreModeDecidesWhatHappensToTheExistingContact) {
  // The existing row holds the display form of the name, while the card gives family and given
  // name separately. The duplicate is found only if the bridge builds the display name before
  // comparing.
  exec("INSERT INTO view_v1_people (_id, name, notes) VALUES (7, 'Ann Lee', 'old')");
  const std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lee;Ann\r\nNOTE:new\r\nEND:VCARD\r\n";
  const tBTAPP_VCARD_STORE_RESULT r = btapp_vcard_store_vcard(write("a.vcf", card).c_str(), GetParam().mode);
  EXPECT_EQ(r.status, GetParam().status);
  // The clash is reported in all three modes, including the one that replaces the old contact, so
  // a caller can tell what was there before.
  EXPECT_EQ(r.dup_found, 1);
  EXPECT_EQ(r.dup_id, 7);
  EXPECT_EQ(query("SELECT name || ':' || notes FROM view_v1_people ORDER BY _id"), GetParam().people);
}
// Mode 0 leaves the old contact and drops the card, mode 1 adds a second row under the same name,
// and mode 2 leaves a single row with the card's note.
INSTANTIATE_TEST_SUITE_P(Modes, VcardDuplicates,
                         ::testing::Values(DupCase{"keep", 0, BTAPP_VCARD_ST_DUPLICATE, "Ann Lee:old"},
                                           DupCase{"beside", 1, BTAPP_VCARD_ST_BESIDE, "Ann Lee:old\nAnn Lee:new"},
                                           DupCase{"replace", 2, BTAPP_VCARD_ST_REPLACED, "Ann Lee:new"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(VcardBridge, CardWithoutNameIsStoredUnderNoName) {
  const std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\nTEL:1\r\nEND:VCARD\r\n";
  EXPECT_EQ(btapp_vcard_store_vcard(write("n.vcf", card).c_str(), 0).status, BTAPP_VCARD_ST_STORED);
  // A missing name is no reason to refuse the card; the fixed text takes its place.
  EXPECT_EQ(query("SELECT name FROM view_v1_people"), "<No Name>");
  // Text that holds no card and a file that does not exist both end in the same failure status.
  EXPECT_EQ(btapp_vcard_store_vcard(write("bad.vcf", "hello").c_str(), 0).status, BTAPP_VCARD_ST_FAIL);
  EXPECT_EQ(btapp_vcard_store_vcard((dir_ + "/missing.vcf").c_str(), 0).status, BTAPP_VCARD_ST_FAIL);
}

// A received name with an encoded line break and escape: stored as
// received, while every log line that shows it (the decoded value, the
// duplicate's name) carries them as '.', so no line of the peer's making
// appears in the log.
TEST_F(VcardBridge, ReceivedValuesAreLoggedWithoutTheirControlCharacters) {
  const std::string forged = "12-28 01:00:00.000 1 1 E zmld: FORGED";
  // =0A decodes to a line feed and =1B to an escape character. The text between them is shaped
  // like a log line, so an unfiltered line feed would make it look like an entry of its own.
  const std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\nN;ENCODING=QUOTED-PRINTABLE:Eve=0A" + forged +
                           "=1B[2J;;;;\r\nEND:VCARD\r\n";
  const int saved = appl_trace_level;
  // The level is raised so that the line with the decoded value is written at all.
  appl_trace_level = BT_TRACE_LEVEL_DEBUG;
  zml::test::LogCapture log;
  ASSERT_EQ(btapp_vcard_store_vcard(write("eve.vcf", card).c_str(), 0).status, BTAPP_VCARD_ST_STORED);
  // The same card a second time, in mode 0, is a duplicate and brings out the log line that shows
  // the existing contact's name.
  EXPECT_EQ(btapp_vcard_store_vcard(write("eve2.vcf", card).c_str(), 0).status, BTAPP_VCARD_ST_DUPLICATE);
  appl_trace_level = saved;
  EXPECT_TRUE(log.Contains("QUOTED-PRINTABLE: Eve." + forged + ".[2J")) << "the decoded value's line";
  EXPECT_TRUE(log.Contains("Dup Entry[")) << "the duplicate's line";
  for (const auto& line : log.Lines()) {
    for (const char ch : line.text) {
      // The cast is needed because bytes of 0x80 and above are negative where char is signed, and
      // would count as below 0x20.
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << "control character in: " << line.text;
    }
  }
  // The name is compared in hex because it contains a line feed, which in plain output could not
  // be told from a row break.
  EXPECT_EQ(query("SELECT hex(name) FROM view_v1_people"), [] {
    std::string hex;
    const std::string name = "Eve\n12-28 01:00:00.000 1 1 E zmld: FORGED\x1b[2J";
    static const char* d = "0123456789ABCDEF";
    // Two digits per byte, high half first: 0x0A becomes "0A".
    for (unsigned char c : name) hex += std::string(1, d[c >> 4]) + d[c & 15];
    return hex;
  }()) << "the stored value stays as received";
}

// A card longer than the card buffer (a large photo before the e-mail) is
// refused whole: never stored as a contact without its later fields.
TEST_F(VcardBridge, CardLongerThanTheCardBufferIsNotStored) {
  // The loop adds lines of 77 bytes, a space, 74 letters and a line end, until the photo alone is
  // at least as large as the card buffer. The fields around it then push the card past the limit.
  std::string photo;
  while (photo.size() < BTAPP_VCARD_CARD_SIZE) photo += std::string(" ") + std::string(74, 'A') + "\r\n";
  const std::string card = std::string("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Big Photo\r\nTEL:111\r\n") +
                           "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n" + photo + "\r\n" + "TEL:222\r\n" +
                           "EMAIL;INTERNET:big@example.org\r\nEND:VCARD\r\n";
  EXPECT_EQ(btapp_vcard_store_vcard(write("big.vcf", card).c_str(), 0).status, BTAPP_VCARD_ST_FAIL);
  // The name and first number come before the photo and would fit in the buffer, so an empty table
  // shows that they were not stored on their own.
  EXPECT_EQ(query("SELECT count(*) FROM view_v1_people"), "0");
  // The same card without the photo fits and is stored with both numbers.
  const std::string small = "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Big Photo\r\nTEL:111\r\nTEL:222\r\n"
                            "EMAIL;INTERNET:big@example.org\r\nEND:VCARD\r\n";
  // The counterpart with the same fields shows that it was the length, and nothing else in the
  // card, that caused the refusal.
  ASSERT_EQ(btapp_vcard_store_vcard(write("small.vcf", small).c_str(), 0).status, BTAPP_VCARD_ST_STORED);
  EXPECT_EQ(query("SELECT count(*) FROM view_v1_phones"), "2");
}

TEST_F(VcardBridge, BuiltCardCarriesTheContactAndItsPictureBlob) {
  // Phone types 3 and 2 are expected back as WORK and CELL, and only the first number is marked
  // primary, so PREF may appear on that one alone.
  exec("INSERT INTO view_v1_people (_id, name, notes) VALUES (17, 'Dr John Quincy Public Jr', 'n1');"
       "INSERT INTO view_v1_phones (person, type, isprimary, number) VALUES (17, 3, 1, '555');"
       "INSERT INTO view_v1_phones (person, type, isprimary, number) VALUES (17, 2, 0, '666');"
       "INSERT INTO view_v1_contact_methods (person, kind, type, isprimary, data) VALUES (17, 1, 1, 0, 'j@x.org');"
       "INSERT INTO view_v1_organizations (person, type, isprimary, company, title) VALUES (17, 1, 0, 'Co', 'T');"
       "INSERT INTO view_v1_photos (person, data) VALUES (17, X'" +
       std::string(kPicHex) + "');");
  const std::string out = dir_ + "/out.vcf";
  // Only the last two parts of the key matter, the table name and the row number; what precedes
  // them is free text.
  ASSERT_EQ(btapp_vcard_build_vcard("content://contacts/people/../view_v1_people/17", out.c_str()), 1);
  const std::string card = read(out);
  // Five words are distributed by position: the first becomes the prefix and the last the suffix,
  // which puts the fourth in front as family name.
  EXPECT_NE(card.find("N;CHARSET=UTF-8:Public;John;Quincy;Dr;Jr\r\n"), std::string::npos) << card;
  EXPECT_NE(card.find("FN;CHARSET=UTF-8:Dr John Quincy Public Jr\r\n"), std::string::npos) << card;
  EXPECT_NE(card.find("TEL;PREF;WORK;VOICE:555\r\n"), std::string::npos) << card;
  EXPECT_NE(card.find("TEL;VOICE;CELL:666\r\n"), std::string::npos) << card;
  EXPECT_NE(card.find("EMAIL;INTERNET:j@x.org\r\n"), std::string::npos) << card;
  // The picture with its zero bytes, encoded from the whole blob.
  EXPECT_NE(card.find(std::string("PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n ") + kPicB64 + "\r\n \r\n"),
            std::string::npos)
      << card;
  // The built card stores back into the same fields.
  exec("DELETE FROM view_v1_photos");
  // Person 17 is still in the table under the same name, so mode 1 is needed; mode 0 would report
  // a duplicate and store nothing.
  const tBTAPP_VCARD_STORE_RESULT r = btapp_vcard_store_vcard(out.c_str(), 1);
  ASSERT_EQ(r.status, BTAPP_VCARD_ST_BESIDE);
  EXPECT_EQ(query("SELECT hex(data) FROM view_v1_photos WHERE person=" + std::to_string(r.person_id)), kPicHex);
}

// A picture longer than the text columns' cap, zero bytes inside, comes
// out of a built card and back into the database byte for byte.
TEST_F(VcardBridge, PictureLongerThanATextColumnRoundTrips) {
  // 1200 hex zeros are 600 bytes, and the four bytes on either side bring the picture to 608, the
  // length checked below.
  exec("INSERT INTO view_v1_people (_id, name) VALUES (9, 'Pat Picture');"
       "INSERT INTO view_v1_photos (person, data) VALUES (9, X'FFD8FF00" + std::string(1200, '0') + "0102FFD9')");
  const std::string out = dir_ + "/pat.vcf";
  ASSERT_EQ(btapp_vcard_build_vcard("x/view_v1_people/9", out.c_str()), 1);
  const tBTAPP_VCARD_STORE_RESULT r = btapp_vcard_store_vcard(out.c_str(), 1);
  ASSERT_EQ(r.status, BTAPP_VCARD_ST_BESIDE);
  EXPECT_EQ(query("SELECT length(data) FROM view_v1_photos WHERE person=" + std::to_string(r.person_id)), "608");
  // The join compares the two blobs in full, so the count is 1 only if the copy equals the
  // original in every byte.
  EXPECT_EQ(query("SELECT count(*) FROM view_v1_photos a JOIN view_v1_photos b ON a.data = b.data WHERE a.person=9"
                  " AND b.person=" + std::to_string(r.person_id)),
            "1");
}

TEST_F(VcardBridge, SimAndProfileKeysReadOnlyTheirTables) {
  // The same id 3 exists in all three people tables with different names, so reading from the
  // wrong set shows up as the wrong name in the card.
  exec("INSERT INTO view_v1_people (_id, name) VALUES (3, 'Phone Person');"
       "INSERT INTO sim_people (_id, name) VALUES (3, 'Sim Person');"
       "INSERT INTO sim_phones (person, type, number) VALUES (3, 1, '111');"
       "INSERT INTO myprofile_people (_id, name) VALUES (3, 'Me Myself');"
       "INSERT INTO myprofile_contact_methods (person, kind, type, data) VALUES (3, 2, 2, 'Work St');");
  const std::string out = dir_ + "/o.vcf";
  ASSERT_EQ(btapp_vcard_build_vcard("x/sim_people/3", out.c_str()), 1);
  std::string card = read(out);
  EXPECT_NE(card.find("FN;CHARSET=UTF-8:Sim Person\r\n"), std::string::npos) << card;
  EXPECT_NE(card.find("TEL;HOME;VOICE:111\r\n"), std::string::npos) << card;
  ASSERT_EQ(btapp_vcard_build_vcard("x/myprofile_people/3", out.c_str()), 1);
  card = read(out);
  EXPECT_NE(card.find("N;CHARSET=UTF-8:Myself;Me\r\n"), std::string::npos) << card;
  // In the contact methods kind 2 is an address, and its type 2 comes out as WORK.
  EXPECT_NE(card.find("ADR;CHARSET=UTF-8;WORK:Work St\r\n"), std::string::npos) << card;
}

TEST_F(VcardBridge, KeysOtherThanAPeopleTableAndANumberAreRefused) {
  exec("INSERT INTO view_v1_people (_id, name) VALUES (1, 'A')");
  const std::string out = dir_ + "/k.vcf";
  // The keys fail in different ways: no part before the table, a table that holds no people, text
  // after the number, an empty number, a negative one, and no separator at all.
  for (const char* key : {"view_v1_people/1", "x/sqlite_master/1", "x/view_v1_phones/1", "x/view_v1_people/1 OR 1=1",
                          "x/view_v1_people/", "x/view_v1_people/-1", "x/view_v1_people/1;DROP TABLE x", "nokey"}) {
    EXPECT_EQ(btapp_vcard_build_vcard(key, out.c_str()), 0) << key;
  }
  // One of the keys carried a second statement, so the table is read again to see that its row is
  // still there.
  EXPECT_EQ(query("SELECT count(*) FROM view_v1_people"), "1");
  // A fixed-dialling key is built from its number and name.
  ASSERT_EQ(btapp_vcard_build_vcard("obex://fdn/112;Emergency", out.c_str()), 1);
  // This kind of key has the form number;name and reads no table. Its single number is labelled
  // HOME, VOICE and CELL together.
  EXPECT_EQ(read(out),
            "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Emergency\r\nFN:Emergency\r\nTEL;HOME;VOICE;CELL:112\r\nEND:VCARD\r\n");
  EXPECT_EQ(btapp_vcard_build_vcard("obex://fdn/112", out.c_str()), 0);
  // The file still held the card from the successful call above, so reading "" shows that the
  // refused call left no old card behind for a caller to send.
  EXPECT_EQ(read(out), "");
}

struct NCase {
  const char* display;
  const char* n;
};
class VcardNField : public ::testing::TestWithParam<NCase> {};
TEST_P(VcardNField, DisplayNameWordsBecomeNComponents) {
  // Large enough for these names; the size is passed along so that the function knows the limit of
  // the buffer.
  char out[1400];
  btapp_vcard_build_N_field(GetParam().display, out, sizeof(out));
  EXPECT_STREQ(out, GetParam().n);
}
// The number of words decides, not their meaning. One word is the family name, two are given and
// family, and three put a middle name between them. A fourth makes the first word the prefix and a
// fifth makes the last the suffix. With six, "a b c d e f" gives "d;b;c;a;e" and the sixth is
// dropped. Repeated spaces create no empty word.
INSTANTIATE_TEST_SUITE_P(Words, VcardNField,
                         ::testing::Values(NCase{"Cher", "Cher"}, NCase{"Ann  Lee", "Lee;Ann"},
                                           NCase{"Ann Marie Lee", "Lee;Ann;Marie"},
                                           NCase{"Dr John Quincy Public", "Public;John;Quincy;Dr"},
                                           NCase{"Dr John Quincy Public Jr", "Public;John;Quincy;Dr;Jr"},
                                           NCase{"a b c d e f", "d;b;c;a;e"}));

}  // namespace

namespace {

// A database the caller hands in stays open and the caller's when one of
// the set's tables is missing: the failed read closes nothing it did not
// open (it used to close the caller's handle, which the caller then used
// and closed again).
TEST(VcardBridgeHandedDatabase, FailedReadLeavesTheCallersDatabaseOpen) {
  // An in-memory database lives only as long as its connection, so closing the handle would lose
  // its contents as well.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The owner profile's people and phones only: its other tables are missing.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE android_metadata (locale TEXT);"
                         "CREATE TABLE myprofile_people (_id INTEGER PRIMARY KEY, name TEXT, notes TEXT,"
                         " primary_phone INTEGER, primary_email INTEGER);"
                         "CREATE TABLE myprofile_phones (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER,"
                         " isprimary INTEGER, number TEXT, number_key TEXT, label TEXT);"
                         "INSERT INTO myprofile_people (_id, name) VALUES (1, 'Owen Owner');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  uint8_t card[BTAPP_VCARD_CARD_SIZE];
  // The length goes in as the size of the buffer and is passed by pointer, so the call can change
  // it.
  uint16_t len = sizeof(card);
  // The result is deliberately not looked at; what counts is the state of db afterwards.
  btapp_vcard_read_contact_entry(db, BTAPP_VCARD_SET_PROFILE, 1, card, &len);
  sqlite3_stmt* st = nullptr;
  // Preparing and stepping a new statement on the same handle works only if the connection is
  // still open and its data intact.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM myprofile_people WHERE _id = 1", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "Owen Owner");
  // The statement has to be finalized first, since sqlite3_close answers SQLITE_BUSY while one is
  // outstanding. For the same reason SQLITE_OK below also shows that the failed read left no
  // statement of its own behind.
  sqlite3_finalize(st);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace
