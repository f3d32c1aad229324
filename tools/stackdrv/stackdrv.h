// The stack driver: a test program that starts exactly as the daemon does
// and then takes one command a line (standard input or a local socket),
// calls the stack's own API in the stack task and prints what the stack
// calls back, one event a line.
//
// Each protocol layer adds its verbs in its own source file as one table
// (StackdrvVerbTable) and joins it in stackdrv_layers.cpp. Event lines are
// built with StackdrvEvent, the one place that formats addresses, bytes and
// key=value fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kernel/bt_types.h"

// ---------------------------------------------------------------------------
// Event lines: a word for the event, then key=value fields separated by one
// space. Addresses print as 00:AA:01:01:00:42 (most significant byte first),
// byte strings as lower-case hex without separators ("" prints as "-"),
// numbers in decimal, codes as 0x-prefixed hex, and texts in double quotes
// with \" \\ and \xNN escapes.

class StackdrvEvent {
 public:
  explicit StackdrvEvent(std::string_view word);
  StackdrvEvent& num(const char* key, uint64_t value);
  StackdrvEvent& code8(const char* key, uint8_t value);    // 0x0c
  StackdrvEvent& code16(const char* key, uint16_t value);  // 0x0c03
  StackdrvEvent& addr(const char* key, const uint8_t* bd_addr);
  StackdrvEvent& bytes(const char* key, const uint8_t* p, size_t len);
  StackdrvEvent& text(const char* key, std::string_view value);
  StackdrvEvent& word(const char* key, std::string_view value);  // printed as it stands (no spaces)
  // Writes the line to standard output and to every connected client.
  void emit();
  const std::string& line() const { return line_; }

 private:
  void key(const char* k);
  std::string line_;
};

// "error verb=VERB status=STATUS": the call failed. status is the layer's
// result code (decimal) or a word of the driver (not-up, no-buffer, ...).
void stackdrv_error(std::string_view verb, uint64_t status);
void stackdrv_error(std::string_view verb, const char* status);

// Formats one address the way event lines do.
std::string stackdrv_format_addr(const uint8_t* bd_addr);

// Writes one finished line (without its line end) to every output.
void stackdrv_write_line(const std::string& line);

// ---------------------------------------------------------------------------
// Commands: the words of one line. The argument readers check each word and,
// on a bad one, print "error parse verb=VERB arg=N reason=WHY" and return
// false; the verb then returns without acting.

// File names of the card directory that verbs read, write and serve, from a
// command or from a peer: letters, digits, '.', '_' and '-', never "." or
// "..", so that no path leaves the directory. The layers' verbs differ in
// what else they refuse; each keeps the rule it was written with.
enum class StackdrvNameRule : uint8_t {
  // Also refused: a leading '.' (a hidden file) and more than
  // kStackdrvMaxName bytes (the driver's OBEX name buffers). OBEX, imaging,
  // the imaging client module and the printing module.
  kVisible,
  // Any length, and a leading '.' is taken: AVDTP and the AV module's
  // source files, basic printing, the file-transfer client.
  kLoose,
};
constexpr size_t kStackdrvMaxName = 128;

bool stackdrv_plain_name(std::string_view name, StackdrvNameRule rule);

class StackdrvArgs {
 public:
  StackdrvArgs(std::string_view verb, std::vector<std::string> words) : verb_(verb), words_(std::move(words)) {}
  std::string_view verb() const { return verb_; }
  size_t count() const { return words_.size(); }
  const std::string& at(size_t i) const { return words_[i]; }

  // 00:AA:01:01:00:42 (or without colons), most significant byte first.
  bool addr(size_t i, BD_ADDR out) const;
  // Decimal, or hexadecimal with 0x; inside [lo, hi], which fit the type
  // of *out (the handle, id or field it is stored in).
  template <typename T>
  bool number(size_t i, std::type_identity_t<T> lo, std::type_identity_t<T> hi, T* out) const {
    static_assert(std::is_unsigned_v<T> && sizeof(T) <= sizeof(uint32_t), "numbers are read as 32 bits");
    uint32_t v = 0;
    if (!number32(i, lo, hi, &v)) return false;
    *out = static_cast<T>(v);
    return true;
  }
  // Hex digits (pairs, optionally separated by ':'); at most max bytes.
  bool hex(size_t i, size_t max, std::vector<uint8_t>* out) const;
  // A file name of the card directory under rule (stackdrv_plain_name).
  bool file_name(size_t i, StackdrvNameRule rule) const;
  // The words from i on joined by single spaces.
  std::string rest(size_t i) const;
  // Prints the parse error for argument i (1-based in the line, after the verb).
  bool fail(size_t i, const char* reason) const;

 private:
  bool number32(size_t i, uint32_t lo, uint32_t hi, uint32_t* out) const;
  std::string verb_;
  std::vector<std::string> words_;  // after the verb
};

// Where a verb runs.
enum class StackdrvRun : uint8_t {
  kDriver,     // at once, in the command thread (no stack call)
  kStackTask,  // in the stack task, once the device is up
};

struct StackdrvVerb {
  const char* name;
  const char* usage;   // argument synopsis for --help ("" when none)
  const char* help;    // what it does, one line
  const char* events;  // the event lines it prints, for --help
  uint8_t min_args;
  uint8_t max_args;  // 255: any number
  StackdrvRun where;
  void (*run)(const StackdrvArgs& args);
};

struct StackdrvVerbTable {
  const char* layer;  // heading in --help
  const StackdrvVerb* verbs;
  size_t count;
};

template <size_t N>
constexpr StackdrvVerbTable stackdrv_table(const char* layer, const StackdrvVerb (&verbs)[N]) {
  return StackdrvVerbTable{layer, verbs, N};
}

// The layers' tables, joined in stackdrv_layers.cpp.
extern const StackdrvVerbTable* const stackdrv_layers[];
extern const size_t stackdrv_num_layers;

// Each layer's table (one a source file).
extern const StackdrvVerbTable stackdrv_base_verbs;  // stackdrv_main.cpp
extern const StackdrvVerbTable stackdrv_hci_verbs;   // stackdrv_hci.cpp
extern const StackdrvVerbTable stackdrv_btm_verbs;   // stackdrv_btm.cpp
extern const StackdrvVerbTable stackdrv_l2cap_verbs;  // stackdrv_l2cap.cpp
extern const StackdrvVerbTable stackdrv_ertm_verbs;   // stackdrv_ertm.cpp
extern const StackdrvVerbTable stackdrv_rfcomm_verbs;  // stackdrv_rfcomm.cpp
extern const StackdrvVerbTable stackdrv_bridge_verbs;  // stackdrv_bridge.cpp
extern const StackdrvVerbTable stackdrv_ftc_verbs;     // stackdrv_ftc.cpp
extern const StackdrvVerbTable stackdrv_btm_link_verbs;  // stackdrv_btm_link.cpp
extern const StackdrvVerbTable stackdrv_sdp_verbs;       // stackdrv_sdp.cpp
extern const StackdrvVerbTable stackdrv_sco_verbs;  // stackdrv_sco.cpp
extern const StackdrvVerbTable stackdrv_sec_verbs;       // stackdrv_sec.cpp
extern const StackdrvVerbTable stackdrv_gap_verbs;       // stackdrv_gap.cpp
extern const StackdrvVerbTable stackdrv_dun_verbs;       // stackdrv_dun.cpp
extern const StackdrvVerbTable stackdrv_sap_verbs;       // stackdrv_sap.cpp
extern const StackdrvVerbTable stackdrv_obex_verbs;      // stackdrv_obex.cpp
extern const StackdrvVerbTable stackdrv_pool_verbs;      // stackdrv_pool.cpp
extern const StackdrvVerbTable stackdrv_avdt_verbs;      // stackdrv_avdt.cpp
extern const StackdrvVerbTable stackdrv_bta_verbs;       // stackdrv_bta.cpp
extern const StackdrvVerbTable stackdrv_bpp_verbs;       // stackdrv_bpp.cpp
extern const StackdrvVerbTable stackdrv_bip_verbs;       // stackdrv_bip.cpp
extern const StackdrvVerbTable stackdrv_bic_verbs;       // stackdrv_bic.cpp
extern const StackdrvVerbTable stackdrv_pr_verbs;        // stackdrv_pr.cpp
extern const StackdrvVerbTable stackdrv_avrc_verbs;      // stackdrv_avrc.cpp
extern const StackdrvVerbTable stackdrv_pan_verbs;       // stackdrv_pan.cpp
extern const StackdrvVerbTable stackdrv_hid_verbs;       // stackdrv_hid.cpp
extern const StackdrvVerbTable stackdrv_bta_av_verbs;    // stackdrv_bta_av.cpp
extern const StackdrvVerbTable stackdrv_hf_verbs;        // stackdrv_hf.cpp
extern const StackdrvVerbTable stackdrv_op_verbs;        // stackdrv_op.cpp
extern const StackdrvVerbTable stackdrv_jv_verbs;        // stackdrv_jv.cpp
extern const StackdrvVerbTable stackdrv_dm_verbs;        // stackdrv_dm.cpp

// ---------------------------------------------------------------------------
// Driver state shared by the layers' files.

// True once the device came up (and again after a completed reset).
bool stackdrv_device_up();
// Called in the stack task when the device (again) came up: prints
// "up bdaddr=...".
void stackdrv_report_up();
// Called in the stack task when a reset starts: verbs wait for the next up.
void stackdrv_report_down();

// A voice link of the driver's SCO verbs came up or went down (inx: its SCO
// index); the AV verbs may announce it as the audio gateway's voice link.
void stackdrv_sco_changed(uint16_t inx, bool up);
// A link's role changed (the link watch saw it); the AV verbs pass it on
// to the system manager's role-change hook while the AV module is enabled,
// as the device-management module does for its links.
void stackdrv_role_changed(const uint8_t* bd_addr, uint8_t new_role, uint8_t hci_status);
