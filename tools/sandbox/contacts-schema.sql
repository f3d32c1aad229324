-- The contacts database a phone's contacts provider keeps at
-- /data/data/com.android.providers.contacts/databases/contacts2.db: the
-- tables the daemon reads and writes when it stores a received vCard or
-- builds one from a contact. On a handset the view_v1_* names are views
-- with INSTEAD OF triggers over the provider's own tables; here they are
-- plain tables, which take the same inserts and queries.
CREATE TABLE android_metadata (locale TEXT);
INSERT INTO android_metadata VALUES ('en_US');
CREATE TABLE view_v1_people (_id INTEGER PRIMARY KEY, name TEXT, notes TEXT, primary_phone INTEGER,
  primary_email INTEGER);
CREATE TABLE view_v1_phones (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER, isprimary INTEGER,
  number TEXT, number_key TEXT, label TEXT);
CREATE TABLE view_v1_contact_methods (_id INTEGER PRIMARY KEY, person INTEGER, kind INTEGER, type INTEGER,
  isprimary INTEGER, data TEXT, label TEXT);
CREATE TABLE view_v1_organizations (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER, isprimary INTEGER,
  company TEXT, title TEXT, label TEXT);
CREATE TABLE view_v1_photos (_id INTEGER PRIMARY KEY, person INTEGER, data BLOB);
CREATE TABLE sim_people (_id INTEGER PRIMARY KEY, name TEXT, notes TEXT, primary_phone INTEGER,
  primary_email INTEGER);
CREATE TABLE sim_phones (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER, isprimary INTEGER,
  number TEXT, number_key TEXT, label TEXT);
CREATE TABLE myprofile_people (_id INTEGER PRIMARY KEY, name TEXT, notes TEXT, primary_phone INTEGER,
  primary_email INTEGER);
CREATE TABLE myprofile_phones (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER, isprimary INTEGER,
  number TEXT, number_key TEXT, label TEXT);
