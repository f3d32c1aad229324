/*
 * Gives a SQLite connection the SQL functions and collations registered below. Both number
 * functions first reduce a text to its digits in reverse order, so that comparing the ends of two
 * numbers becomes comparing prefixes. Both collation names share one ASCII case-folding compare.
 * Each register call stops at its first failure and returns that code; what it registered before
 * stays in place.
 */
#include "platform/android_sqlite.h"

#include <sqlite3.h>

#include <cstring>
#include <string>

namespace {

// The digits of a number (and a leading '+'), last digit first.
std::string stripped_reversed(const unsigned char* p) {
  std::string out;
  if (p == nullptr) return out;
  for (size_t i = std::strlen(reinterpret_cast<const char*>(p)); i-- > 0;) {
    // Spaces, dashes and a '+' are dropped: "+1 555-0100" gives "00105551".
    if (p[i] >= '0' && p[i] <= '9') out.push_back(static_cast<char>(p[i]));
  }
  return out;
}

// Two numbers are equal when their digits agree over the shorter one's
// last seven (or all of them when one is shorter), as the handset's loose
// comparison does; strict comparison asks for all digits to agree.
void phone_numbers_equal(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const bool strict = argc > 2 && sqlite3_value_int(argv[2]) != 0;
  const std::string a = stripped_reversed(sqlite3_value_text(argv[0]));
  const std::string b = stripped_reversed(sqlite3_value_text(argv[1]));
  if (strict) {
    sqlite3_result_int(ctx, a == b);
    return;
  }
  // "15550100" and "5550100" arrive as "00105551" and "0010555": n is 7 and the prefixes agree, so
  // the result is 1, while strict gives 0. With no digits on one side n is 0 and so is the result.
  const size_t n = std::min<size_t>(std::min(a.size(), b.size()), 7);
  sqlite3_result_int(ctx, n > 0 && a.compare(0, n, b, 0, n) == 0);
}

void stripped_reversed_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const std::string r = stripped_reversed(sqlite3_value_text(argv[0]));
  // r is a local, so SQLITE_TRANSIENT has SQLite copy the bytes before it goes away.
  sqlite3_result_text(ctx, r.c_str(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
}

int fold(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Bytes compare as unsigned, so non-ASCII text sorts after ASCII. With an equal prefix the shorter
// one comes first: "abc" against "ABCD" gives -1.
int collate_fold(void*, int la, const void* pa, int lb, const void* pb) {
  const auto* a = static_cast<const unsigned char*>(pa);
  const auto* b = static_cast<const unsigned char*>(pb);
  const int n = la < lb ? la : lb;
  for (int i = 0; i < n; ++i) {
    const int d = fold(a[i]) - fold(b[i]);
    if (d != 0) return d;
  }
  return la - lb;
}

}  // namespace

int register_android_functions(sqlite3* handle, int) {
  int rc = sqlite3_create_function(handle, "PHONE_NUMBERS_EQUAL", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   phone_numbers_equal, nullptr, nullptr);
  // SQLite keeps functions apart by argument count as well as name, so the form with strict needs
  // its own entry.
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(handle, "PHONE_NUMBERS_EQUAL", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 phone_numbers_equal, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(handle, "_PHONE_NUMBER_STRIPPED_REVERSED", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                 nullptr, stripped_reversed_fn, nullptr, nullptr);
  return rc;
}

int register_localized_collators(sqlite3* handle, const char* systemLocale, int) {
  if (systemLocale == nullptr) return SQLITE_MISUSE;
  int rc = sqlite3_create_collation(handle, "LOCALIZED", SQLITE_UTF8, nullptr, collate_fold);
  if (rc == SQLITE_OK) rc = sqlite3_create_collation(handle, "UNICODE", SQLITE_UTF8, nullptr, collate_fold);
  return rc;
}
