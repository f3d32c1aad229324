// The AT command parser of the audio gateway. Every byte of a line goes
// into one pool buffer of the parser's maximum length, never past it: a
// line that would not fit is answered as an error once and the rest of it,
// up to its line end, is discarded.
#include "app/ag/bta_ag_at.h"

#include <cstring>

#include "app/sys/utl.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kEsc = 27;
constexpr char kCtrlZ = 26;

}  // namespace

void bta_ag_at_init(tBTA_AG_AT_CB* p_cb) {
  p_cb->p_cmd_buf = nullptr;
  p_cb->cmd_pos = 0;
  p_cb->discard = 0;
}

void bta_ag_at_reinit(tBTA_AG_AT_CB* p_cb) {
  if (p_cb->p_cmd_buf != nullptr) GKI_freebuf(p_cb->p_cmd_buf);
  bta_ag_at_init(p_cb);
}

void bta_ag_process_at(tBTA_AG_AT_CB* p_cb, char* p_cmd) {
  uint16_t idx = 0;
  for (; p_cb->p_at_tbl[idx].p_cmd[0] != '\0'; ++idx) {
    if (utl_strucmp(p_cb->p_at_tbl[idx].p_cmd, p_cmd) == 0) break;
  }
  const tBTA_AG_AT_CMD& entry = p_cb->p_at_tbl[idx];
  if (entry.p_cmd[0] == '\0') {
    (*p_cb->p_err_cback)(p_cb->p_user, TRUE, p_cmd);
    return;
  }
  char* p_arg = p_cmd + std::strlen(entry.p_cmd);
  uint8_t arg_type;
  if (p_arg[0] == '\0') {
    arg_type = BTA_AG_AT_NONE;
  } else if (p_arg[0] == '?' && p_arg[1] == '\0') {
    arg_type = BTA_AG_AT_READ;
  } else if (p_arg[0] == '=' && p_arg[1] == '?' && p_arg[2] == '\0') {
    arg_type = BTA_AG_AT_TEST;  // the argument stays at the equals sign
  } else if (p_arg[0] == '=' && p_arg[1] != '\0') {
    arg_type = BTA_AG_AT_SET;
    ++p_arg;
  } else {
    arg_type = BTA_AG_AT_FREE;  // dial style, also an equals sign alone
  }
  if ((arg_type & entry.arg_type) == 0) {
    (*p_cb->p_err_cback)(p_cb->p_user, FALSE, nullptr);
    return;
  }
  if (arg_type == BTA_AG_AT_SET && entry.fmt == BTA_AG_AT_INT) {
    const int16_t value = utl_str2int(p_arg);
    if (value < static_cast<int16_t>(entry.min) || value > entry.max) {
      (*p_cb->p_err_cback)(p_cb->p_user, FALSE, nullptr);
      return;
    }
    (*p_cb->p_cmd_cback)(p_cb->p_user, idx, arg_type, p_arg, value);
    return;
  }
  (*p_cb->p_cmd_cback)(p_cb->p_user, idx, arg_type, p_arg, 0);
}

void bta_ag_at_parse(tBTA_AG_AT_CB* p_cb, const char* p_buf, uint16_t len) {
  if (p_cb->cmd_max_len < 4) return;
  if (p_cb->p_cmd_buf == nullptr) {
    p_cb->p_cmd_buf = static_cast<char*>(GKI_getbuf(p_cb->cmd_max_len));
    if (p_cb->p_cmd_buf == nullptr) {
      APPL_TRACE_ERROR("bta_ag_at_parse: no buffer, %d bytes dropped", len);
      return;
    }
    p_cb->cmd_pos = 0;
  }
  char* const buf = p_cb->p_cmd_buf;
  for (uint16_t i = 0; i < len; ++i) {
    const char c = p_buf[i];
    if (p_cb->discard) {
      // The rest of a line that did not fit.
      if (c == kCr || c == kLf) p_cb->discard = 0;
      continue;
    }
    if (p_cb->cmd_pos == 0 && c == '\0') continue;
    buf[p_cb->cmd_pos] = c;
    if (c == kCr || c == kLf) {
      buf[p_cb->cmd_pos] = '\0';
      if (p_cb->cmd_pos > 2 && (buf[0] == 'A' || buf[0] == 'a') && (buf[1] == 'T' || buf[1] == 't')) {
        p_cb->cmd_pos = 0;
        bta_ag_process_at(p_cb, buf + 2);
      }
      p_cb->cmd_pos = 0;
      // The callbacks may have reset the parser (a connection closed).
      if (p_cb->p_cmd_buf == nullptr) return;
    } else if (c == kEsc || c == kCtrlZ) {
      buf[p_cb->cmd_pos + 1] = '\0';
      p_cb->cmd_pos = 0;
      (*p_cb->p_err_cback)(p_cb->p_user, TRUE, buf);
      if (p_cb->p_cmd_buf == nullptr) return;
    } else if (++p_cb->cmd_pos >= p_cb->cmd_max_len - 1) {
      // No room for the line end and the terminator: the line is refused
      // (answered once as an error) and skipped up to its end.
      APPL_TRACE_WARNING("bta_ag_at_parse: line longer than %d characters refused", p_cb->cmd_max_len - 2);
      p_cb->cmd_pos = 0;
      p_cb->discard = 1;
      (*p_cb->p_err_cback)(p_cb->p_user, FALSE, nullptr);
      if (p_cb->p_cmd_buf == nullptr) return;
    }
  }
}
