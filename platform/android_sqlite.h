// The handset's SQLite extensions that the contacts database's schema
// needs: the phone-number functions its queries use and the localized
// collations its columns name. On the handset these come with the
// platform's SQLite; here they are small functions of our own that register
// what the schema needs, with the same names and signatures.
#pragma once

struct sqlite3;

// Registers PHONE_NUMBERS_EQUAL(a, b[, strict]) and _PHONE_NUMBER_STRIPPED_REVERSED(a):
// SQLITE_OK or the error of the registration.
int register_android_functions(sqlite3* handle, int utf16Storage);
// Registers the collations LOCALIZED and UNICODE (case-folding compares of
// the locale's text; here ASCII case-folding over UTF-8): SQLITE_OK or the
// error of the registration.
int register_localized_collators(sqlite3* handle, const char* systemLocale, int utf16Storage);
