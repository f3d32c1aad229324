// SQLite, loaded the first time a database is opened. Only the contacts
// bridge uses it, so the daemon maps the library (and the math library it
// brings along) only once a profile needs it, not at start-up. The library
// functions the daemon calls are defined here with the library's own
// declarations and call the library's functions through pointers taken once
// (looked up in the library itself, so a program that also links it, as the
// tests that read a database back do, ends in the same functions).
#include <dlfcn.h>
#include <sqlite3.h>

#include <type_traits>

#include "platform/log.h"

namespace {

// Stands between the daemon's SQLite calls and the real library with wrappers of the same names.
// Each wrapper asks api() for a table of function pointers; the first such call loads the library
// and fills the table, and later calls reuse the outcome, good or bad. The table is complete or
// withheld: one missing function counts as no library at all. In that state opening fails with
// SQLITE_CANTOPEN, and the other wrappers return a fixed fallback or do nothing.
constexpr const char* kLibrary = "libsqlite3.so.0";

// One pointer for each SQLite function wrapped below, typed from the header's own declaration so
// that the compiler checks the forwarded arguments. A new wrapper needs a member here, a take()
// line in api() and a definition in the extern "C" block.
struct Api {
  decltype(&::sqlite3_open_v2) open_v2;
  decltype(&::sqlite3_close) close;
  decltype(&::sqlite3_errcode) errcode;
  decltype(&::sqlite3_errmsg) errmsg;
  decltype(&::sqlite3_errstr) errstr;
  decltype(&::sqlite3_prepare_v2) prepare_v2;
  decltype(&::sqlite3_step) step;
  decltype(&::sqlite3_finalize) finalize;
  decltype(&::sqlite3_last_insert_rowid) last_insert_rowid;
  decltype(&::sqlite3_bind_blob) bind_blob;
  decltype(&::sqlite3_bind_int64) bind_int64;
  decltype(&::sqlite3_bind_null) bind_null;
  decltype(&::sqlite3_bind_text) bind_text;
  decltype(&::sqlite3_column_blob) column_blob;
  decltype(&::sqlite3_column_bytes) column_bytes;
  decltype(&::sqlite3_column_count) column_count;
  decltype(&::sqlite3_column_int) column_int;
  decltype(&::sqlite3_column_int64) column_int64;
  decltype(&::sqlite3_column_text) column_text;
  decltype(&::sqlite3_create_collation) create_collation;
  decltype(&::sqlite3_create_function) create_function;
  decltype(&::sqlite3_result_int) result_int;
  decltype(&::sqlite3_result_null) result_null;
  decltype(&::sqlite3_result_text) result_text;
  decltype(&::sqlite3_value_int) value_int;
  decltype(&::sqlite3_value_text) value_text;
  decltype(&::sqlite3_value_type) value_type;
};

// The library's functions, or null when it cannot be loaded (logged once).
const Api* api() {
  // The initialiser of a local static runs once even when several threads arrive together; the
  // others wait for it. A null outcome is kept too, so a failed load is not tried again while the
  // process runs.
  static const Api* const loaded = []() -> const Api* {
    // Static, because the returned pointer must outlive the lambda.
    static Api a{};
    // RTLD_NOW makes an unresolved symbol fail the load here instead of a later call. RTLD_LOCAL
    // keeps the library's names out of the global scope, where they would coincide with the
    // wrappers. The handle stays open because the table's pointers are valid only while the
    // library is mapped.
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      __android_log_print(ANDROID_LOG_ERROR, "ZML-SQLITE", "cannot load %s: %s", kLibrary, dlerror());
      return nullptr;
    }
    bool whole = true;
    // Searches through lib, since a global search could find the wrapper of the same name and make
    // it call itself. After a missing function the remaining lookups still run, so the log names
    // each one that is absent.
    const auto take = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      if (fn == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, "ZML-SQLITE", "%s has no %s", kLibrary, name);
        whole = false;
      }
    };
    take(a.open_v2, "sqlite3_open_v2");
    take(a.close, "sqlite3_close");
    take(a.errcode, "sqlite3_errcode");
    take(a.errmsg, "sqlite3_errmsg");
    take(a.errstr, "sqlite3_errstr");
    take(a.prepare_v2, "sqlite3_prepare_v2");
    take(a.step, "sqlite3_step");
    take(a.finalize, "sqlite3_finalize");
    take(a.last_insert_rowid, "sqlite3_last_insert_rowid");
    take(a.bind_blob, "sqlite3_bind_blob");
    take(a.bind_int64, "sqlite3_bind_int64");
    take(a.bind_null, "sqlite3_bind_null");
    take(a.bind_text, "sqlite3_bind_text");
    take(a.column_blob, "sqlite3_column_blob");
    take(a.column_bytes, "sqlite3_column_bytes");
    take(a.column_count, "sqlite3_column_count");
    take(a.column_int, "sqlite3_column_int");
    take(a.column_int64, "sqlite3_column_int64");
    take(a.column_text, "sqlite3_column_text");
    take(a.create_collation, "sqlite3_create_collation");
    take(a.create_function, "sqlite3_create_function");
    take(a.result_int, "sqlite3_result_int");
    take(a.result_null, "sqlite3_result_null");
    take(a.result_text, "sqlite3_result_text");
    take(a.value_int, "sqlite3_value_int");
    take(a.value_text, "sqlite3_value_text");
    take(a.value_type, "sqlite3_value_type");
    return whole ? &a : nullptr;
  }();
  return loaded;
}

// Every function but the open is only reached with an object that a
// successful open gave; without the library they answer as for a misuse.
template <auto Api::*Fn, typename R, typename... Args>
R forward(R fail, Args... args) {
  // R comes from the fallback, not from the library function, so the fallback must have the
  // wrapper's exact return type. A plain 0 for a row id would make R an int and cut a 64-bit
  // result.
  const Api* a = api();
  return a != nullptr ? (a->*Fn)(args...) : fail;
}

template <auto Api::*Fn, typename... Args>
void forward_void(Args... args) {
  // With no result to substitute, the call is dropped when the library is absent.
  if (const Api* a = api()) (a->*Fn)(args...);
}

constexpr const char* kNoLibrary = "SQLite library not available";

}  // namespace

extern "C" {

int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  const Api* a = api();
  if (a == nullptr) {
    // Gives the caller a null handle, which sqlite3_close below then answers with SQLITE_OK.
    if (db != nullptr) *db = nullptr;
    return SQLITE_CANTOPEN;
  }
  return a->open_v2(filename, db, flags, vfs);
}
int sqlite3_close(sqlite3* db) { return forward<&Api::close>(SQLITE_OK, db); }
int sqlite3_errcode(sqlite3* db) { return forward<&Api::errcode>(SQLITE_CANTOPEN, db); }
const char* sqlite3_errmsg(sqlite3* db) { return forward<&Api::errmsg>(kNoLibrary, db); }
const char* sqlite3_errstr(int rc) { return forward<&Api::errstr>(kNoLibrary, rc); }
int sqlite3_prepare_v2(sqlite3* db, const char* sql, int n, sqlite3_stmt** st, const char** tail) {
  // Without the library forward() returns SQLITE_MISUSE and leaves st untouched, so the statement
  // pointer is cleared here first.
  if (st != nullptr && api() == nullptr) *st = nullptr;
  return forward<&Api::prepare_v2>(SQLITE_MISUSE, db, sql, n, st, tail);
}
int sqlite3_step(sqlite3_stmt* st) { return forward<&Api::step>(SQLITE_MISUSE, st); }
int sqlite3_finalize(sqlite3_stmt* st) { return forward<&Api::finalize>(SQLITE_OK, st); }
sqlite3_int64 sqlite3_last_insert_rowid(sqlite3* db) {
  return forward<&Api::last_insert_rowid>(sqlite3_int64{0}, db);
}
int sqlite3_bind_blob(sqlite3_stmt* st, int i, const void* p, int n, void (*d)(void*)) {
  return forward<&Api::bind_blob>(SQLITE_MISUSE, st, i, p, n, d);
}
int sqlite3_bind_int64(sqlite3_stmt* st, int i, sqlite3_int64 v) {
  return forward<&Api::bind_int64>(SQLITE_MISUSE, st, i, v);
}
int sqlite3_bind_null(sqlite3_stmt* st, int i) { return forward<&Api::bind_null>(SQLITE_MISUSE, st, i); }
int sqlite3_bind_text(sqlite3_stmt* st, int i, const char* p, int n, void (*d)(void*)) {
  return forward<&Api::bind_text>(SQLITE_MISUSE, st, i, p, n, d);
}
const void* sqlite3_column_blob(sqlite3_stmt* st, int c) {
  return forward<&Api::column_blob>(static_cast<const void*>(nullptr), st, c);
}
int sqlite3_column_bytes(sqlite3_stmt* st, int c) { return forward<&Api::column_bytes>(0, st, c); }
int sqlite3_column_count(sqlite3_stmt* st) { return forward<&Api::column_count>(0, st); }
int sqlite3_column_int(sqlite3_stmt* st, int c) { return forward<&Api::column_int>(0, st, c); }
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* st, int c) {
  return forward<&Api::column_int64>(sqlite3_int64{0}, st, c);
}
const unsigned char* sqlite3_column_text(sqlite3_stmt* st, int c) {
  return forward<&Api::column_text>(static_cast<const unsigned char*>(nullptr), st, c);
}
int sqlite3_create_collation(sqlite3* db, const char* name, int rep, void* arg,
                             int (*cmp)(void*, int, const void*, int, const void*)) {
  return forward<&Api::create_collation>(SQLITE_MISUSE, db, name, rep, arg, cmp);
}
// SQLite calls fn, step and final directly, but the value and result calls they make come back
// through the wrappers below.
int sqlite3_create_function(sqlite3* db, const char* name, int n, int rep, void* app,
                            void (*fn)(sqlite3_context*, int, sqlite3_value**),
                            void (*step)(sqlite3_context*, int, sqlite3_value**), void (*final)(sqlite3_context*)) {
  return forward<&Api::create_function>(SQLITE_MISUSE, db, name, n, rep, app, fn, step, final);
}
void sqlite3_result_int(sqlite3_context* c, int v) { forward_void<&Api::result_int>(c, v); }
void sqlite3_result_null(sqlite3_context* c) { forward_void<&Api::result_null>(c); }
void sqlite3_result_text(sqlite3_context* c, const char* p, int n, void (*d)(void*)) {
  forward_void<&Api::result_text>(c, p, n, d);
}
int sqlite3_value_int(sqlite3_value* v) { return forward<&Api::value_int>(0, v); }
const unsigned char* sqlite3_value_text(sqlite3_value* v) {
  return forward<&Api::value_text>(static_cast<const unsigned char*>(nullptr), v);
}
// SQLITE_NULL agrees with the 0 and the null pointer returned above, which are also what SQLite
// gives for an SQL NULL read as an integer or as text.
int sqlite3_value_type(sqlite3_value* v) { return forward<&Api::value_type>(SQLITE_NULL, v); }

}  // extern "C"
