// FM chip access: one receiver register read or written per vendor command
// 0xFC15, one command in flight at a time from a 15-slot ring, completions
// checked against the command outstanding, and the interrupt path through
// the flag register that ends tunes and searches.
#include <cstring>

#include "app/fm/bta_fm_int.h"
#include "kernel/byte_stream.h"
#include "main/trace.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"

namespace {

// Queues register commands, sends them in order and turns the answers into control-block state and
// events. The ring has three marks: head is the oldest unanswered command, next the oldest unsent
// one, tail the free slot to fill. bta_fm_vcmd_enq sends at once when nothing is in flight; the
// answer reaches bta_fm_proc_vsc as a message, which frees the slot and hands read data to
// bta_fm_read_handler, and bta_fm_vsc_cmpl sends the next command or ends the operation. An
// interrupt merely queues a read of the flag register, and bta_fm_check_intp_evt decides on the
// answer.
struct tBTA_FM_REG_NAME {
  uint8_t reg;
  const char* name;
};
constexpr tBTA_FM_REG_NAME kRegNames[] = {
    {I2C_FM_REG_RDS_SYS, "I2C_FM_REG_RDS_SYS"},         {I2C_FM_REG_FM_CTRL, "I2C_FM_REG_FM_CTRL"},
    {I2C_FM_REG_RDS_CTL0, "I2C_FM_REG_RDS_CTL0"},       {I2C_FM_REG_AUD_PAUS, "I2C_FM_REG_AUD_PAUS"},
    {I2C_FM_REG_AUD_CTL0, "I2C_FM_REG_AUD_CTL0"},       {I2C_FM_REG_AUD_CTL1, "I2C_FM_REG_AUD_CTL1"},
    {I2C_FM_REG_SCH_CTL0, "I2C_FM_REG_SCH_CTL0"},       {I2C_FM_SEARCH_SNR, "I2C_FM_SEARCH_SNR"},
    {I2C_FM_REG_SCH_TUNE, "I2C_FM_REG_SCH_TUNE"},       {I2C_FM_REG_FM_FREQ, "I2C_FM_REG_FM_FREQ"},
    {I2C_FM_REG_FM_FREQ1, "I2C_FM_REG_FM_FREQ1"},       {I2C_FM_REG_AF_FREQ0, "I2C_FM_REG_AF_FREQ0"},
    {I2C_FM_REG_AF_FREQ1, "I2C_FM_REG_AF_FREQ1"},       {I2C_FM_REG_CARRIER, "I2C_FM_REG_CARRIER"},
    {I2C_FM_REG_RSSI, "I2C_FM_REG_RSSI"},               {I2C_FM_REG_FM_RDS_MSK, "I2C_FM_REG_FM_RDS_MSK"},
    {I2C_FM_REG_FM_RDS_MSK1, "I2C_FM_REG_FM_RDS_MSK1"}, {I2C_FM_REG_FM_RDS_FLAG, "I2C_FM_REG_FM_RDS_FLAG"},
    {I2C_FM_REG_FM_RDS_FLAG1, "I2C_FM_REG_FM_RDS_FLAG1"}, {I2C_FM_REG_RDS_WLINE, "I2C_FM_REG_RDS_WLINE"},
    {I2C_FM_REG_BB_MAC0, "I2C_FM_REG_BB_MAC0"},         {I2C_FM_REG_BB_MAC1, "I2C_FM_REG_BB_MAC1"},
    {I2C_FM_REG_BB_MSK0, "I2C_FM_REG_BB_MSK0"},         {I2C_FM_REG_BB_MSK1, "I2C_FM_REG_BB_MSK1"},
    {I2C_FM_REG_PI_MAC0, "I2C_FM_REG_PI_MAC0"},         {I2C_FM_REG_PI_MAC1, "I2C_FM_REG_PI_MAC1"},
    {I2C_FM_REG_PI_MSK0, "I2C_FM_REG_PI_MSK0"},         {I2C_FM_REG_PI_MSK1, "I2C_FM_REG_PI_MSK1"},
    {I2C_FM_REG_RCV_ID, "I2C_FM_REG_RCV_ID"},           {I2C_FM_REG_I2C_CFG, "I2C_FM_REG_I2C_CFG"},
    {I2C_FM_REG_PCM_ROUTE, "I2C_FM_REG_PCM_ROUTE"},     {I2C_FM_REG_RDS_DATA, "I2C_FM_REG_RDS_DATA"},
    {I2C_FM_REG_AF_FAILURE, "I2C_FM_REG_AF_FAILURE"},   {I2C_FM_RES_PRESCAN_QUALITY, "I2C_FM_RES_PRESCAN_QUALITY"},
    {I2C_FM_REG_SNR, "I2C_FM_REG_SNR"},                 {I2C_FM_REG_VOLUME_CTRL, "I2C_FM_REG_VOLUME_CTRL"},
    {I2C_FM_REG_BLEND_MUTE, "I2C_FM_REG_BLEND_MUTE"},   {I2C_FM_SEARCH_BOUNDARY, "I2C_FM_SEARCH_BOUNDARY"},
    {I2C_FM_SEARCH_METHOD, "I2C_FM_SEARCH_METHOD"},     {I2C_FM_REG_SCAN_STEP, "I2C_FM_REG_SCAN_STEP"},
    {I2C_FM_REG_PRESET_MAX, "I2C_FM_REG_PRESET_MAX"},   {I2C_FM_REG_PRESET_STA, "I2C_FM_REG_PRESET_STA"},
};

constexpr uint8_t next_slot(uint8_t i) { return static_cast<uint8_t>((i + 1) % BTA_FM_VCMD_SLOTS); }

// The command failed (or could not be sent): every queued command goes, the
// operation ends with the vendor-command failure.
void bta_fm_vcmd_fail(tBTA_FM_CB* p_cb) {
  p_cb->tail = p_cb->head;
  p_cb->next = p_cb->head;
  // A status above BTA_FM_ERR_FREQ_RANGE is an earlier failure of the operation and is kept.
  if (p_cb->status <= BTA_FM_ERR_FREQ_RANGE) p_cb->status = BTA_FM_ERR_VSC;
  // Both flags make bta_fm_check_intp_evt ignore interrupts until a queued command is answered.
  // Those commands are gone now, so the flags must go too.
  p_cb->op_flags &= static_cast<uint8_t>(~(BTA_FM_OP_DISCARD_FLAG | BTA_FM_OP_FREQ_CHG));
  if (p_cb->pending_evt == BTA_FM_PENDING_NONE) return;  // a maintenance write: nothing waits for it
  // From here bta_fm_vcmd_enq refuses whatever the failed operation still tries to queue, so it
  // must be set before the report.
  p_cb->vsc_failed = 1;
  bta_fm_report_now(p_cb);
}

void bta_fm_i2c_cback(tBTM_VSC_CMPL* p) {
  if (p == nullptr) return;
  tBTA_FM_VSC_MSG m{};
  m.opcode = p->opcode;
  // Longer answers are cut to the message's own array, and the bytes are copied so that later
  // handling does not depend on the stack's buffer.
  m.param_len = p->param_len < sizeof(m.params) ? p->param_len : static_cast<uint16_t>(sizeof(m.params));
  if (p->p_param_buf && m.param_len) std::memcpy(m.params, p->p_param_buf, m.param_len);
  bta_fm_post_msg(BTA_FM_VSC_EVT, &m, sizeof(m));
}

// Sends the oldest unsent slot; FALSE when nothing was unsent.
bool bta_fm_vcmd_qhead(tBTA_FM_CB* p_cb) {
  if (p_cb->next == p_cb->tail) return false;
  const tBTA_FM_VCMD_ENTRY& e = p_cb->vcmd[p_cb->next];
  const uint8_t read = e.chk_type & BTA_FM_CHK_READ;
  // chk_type holds the check flags in its low bits and the payload length in bits 4 to 6, so a
  // slot sends at most 7 bytes of its own.
  const uint8_t len = (e.chk_type >> 4) & 7;
  APPL_TRACE_DEBUG("QNext q[%d] i2c= [%s] chk_type = [0x%02x] length= %d", p_cb->next, bta_fm_dbg_reg_code(e.reg),
                   e.chk_type, len);
  // Moved before sending: head and next now differ, which is what marks a command as in flight. If
  // the send fails, bta_fm_vcmd_fail sets both marks back together.
  p_cb->next = next_slot(p_cb->next);
  uint8_t params[2 + 8];
  zml::ByteWriter w(params, sizeof(params));
  w.u8(e.reg);
  w.u8(read);
  uint8_t n = len;
  // The block is fetched at sending time, so values changed while the command waited in the ring
  // are the ones that go out.
  if (e.reg == I2C_FM_REG_BLEND_MUTE && !read) {
    w.bytes(p_cb->blend_mute, sizeof(p_cb->blend_mute));
    n = sizeof(p_cb->blend_mute);
  } else {
    w.bytes(e.data, len);
  }
  APPL_TRACE_DEBUG("%s i2c = [%s] length =%d", read ? "read" : "write", bta_fm_dbg_reg_code(e.reg), n);
  if (BTM_VendorSpecificCommand(FM_VSC_I2C, static_cast<uint8_t>(2 + n), params, bta_fm_i2c_cback) != BTM_CMD_STARTED) {
    APPL_TRACE_ERROR("bta_fm: vendor command for [%s] not sent (no buffer)", bta_fm_dbg_reg_code(e.reg));
    bta_fm_vcmd_fail(p_cb);
  }
  return true;
}

void bta_fm_vcmd_enq(uint8_t reg, const uint8_t* data, uint8_t len, uint8_t chk_type) {
  tBTA_FM_CB* p_cb = &bta_fm_cb;
  if (p_cb->vsc_failed) return;  // the operation has failed already
  // One slot stays free, because a full ring would otherwise look like an empty one (head ==
  // tail); 15 slots thus hold 14 commands. A refused command fails the whole operation, as leaving
  // one write out would break its sequence.
  if (next_slot(p_cb->tail) == p_cb->head) {
    APPL_TRACE_ERROR("bta_fm: command ring full, [%s] refused", bta_fm_dbg_reg_code(reg));
    bta_fm_vcmd_fail(p_cb);
    return;
  }
  const bool idle = bta_fm_vcmd_no_pending();
  tBTA_FM_VCMD_ENTRY& e = p_cb->vcmd[p_cb->tail];
  std::memset(e.data, 0, sizeof(e.data));
  if (data != nullptr && len > 0) std::memcpy(e.data, data, len < sizeof(e.data) ? len : sizeof(e.data));
  e.reg = reg;
  e.chk_type = chk_type;
  APPL_TRACE_DEBUG("EnQ q[%d] i2c= [%s] chk_type = [0x%02x] data_len = [%d]", p_cb->tail, bta_fm_dbg_reg_code(reg),
                   chk_type, len);
  p_cb->tail = next_slot(p_cb->tail);
  APPL_TRACE_DEBUG("EnQ adjusted index = %d", p_cb->tail);
  // With a command in flight the new one just waits; bta_fm_vsc_cmpl sends it when its turn comes.
  if (idle) bta_fm_vcmd_qhead(p_cb);
}

// Register of the oldest outstanding command; FALSE when none is.
bool bta_fm_vcmd_pending(uint8_t* p_reg) {
  if (bta_fm_vcmd_no_pending()) return false;
  *p_reg = bta_fm_cb.vcmd[bta_fm_cb.head].reg;
  return true;
}

// Frees the oldest slot and returns its chk_type, from which bta_fm_proc_vsc learns how to judge
// the answer. An empty ring gives 0 and leaves *p_reg untouched.
uint8_t bta_fm_vcmd_deq(uint8_t* p_reg) {
  tBTA_FM_CB* p_cb = &bta_fm_cb;
  if (bta_fm_vcmd_empty()) return 0;
  const tBTA_FM_VCMD_ENTRY& e = p_cb->vcmd[p_cb->head];
  *p_reg = e.reg;
  APPL_TRACE_DEBUG("DeQ q[%d] i2c= [%s] chk_type = [0x%02x]", p_cb->head, bta_fm_dbg_reg_code(e.reg), e.chk_type);
  p_cb->head = next_slot(p_cb->head);
  // Adding the ring size keeps the count positive after a wrap: tail 2 and head 14 give (2 + 15 -
  // 14) % 15 = 3, the slots 14, 0 and 1.
  APPL_TRACE_DEBUG("DeQ adjusted head = %d # of cmd in Q ==> [%d]", p_cb->head,
                   (p_cb->tail + BTA_FM_VCMD_SLOTS - p_cb->head) % BTA_FM_VCMD_SLOTS);
  return e.chk_type;
}

// The interrupt decision on a flag word. The register holds every flag the
// chip has raised, armed or not; only the armed ones are acted on (a flag
// outside the mask, such as the waterline during a block-B match wait, is
// no answer to what was armed).
void bta_fm_check_intp_evt(tBTA_FM_CB* p_cb, uint16_t raised) {
  p_cb->stereo = ((raised & I2C_MASK_STEREO_BIT) || p_cb->aud_mode == 1) ? 1 : 2;
  // BTA_FM_OP_DISCARD_FLAG throws away a single flag word, the one bta_fm_set_mask reads to get
  // rid of flags raised before arming. BTA_FM_OP_FREQ_CHG stays set here and blocks every word
  // until a checked mask write is answered.
  if (p_cb->op_flags & (BTA_FM_OP_DISCARD_FLAG | BTA_FM_OP_FREQ_CHG)) {
    p_cb->op_flags &= static_cast<uint8_t>(~BTA_FM_OP_DISCARD_FLAG);
    return;
  }
  const uint16_t flags = static_cast<uint16_t>(raised & p_cb->armed_mask);
  if (flags == 0) return;  // not this core's interrupt, or nothing armed
  bta_fm_stop_timer(&p_cb->op_timer);
  if (flags & I2C_MASK_AUD_PAUSE_BIT) bta_fm_post_msg(BTA_FM_AUD_PAUSE_EVT);
  if (flags & (I2C_MASK_SRH_TUNE_CMPL_BIT | I2C_MASK_SRH_TUNE_FAIL_BIT)) {
    p_cb->op_flags &= static_cast<uint8_t>(~BTA_FM_OP_CHIP_OP);
    // Failure wins when both bits are raised. On success an RDS search goes on with
    // BTA_FM_RDS_SCAN_EVT instead of the usual interrupt event, hence the early return.
    if (flags & I2C_MASK_SRH_TUNE_FAIL_BIT) {
      p_cb->status = BTA_FM_SCAN_FAIL;
    } else {
      p_cb->maint |= BTA_FM_MAINT_ALLOWED;
      if ((p_cb->pending_evt & 0x7F) == BTA_FM_SEARCH_EVT && p_cb->rds_sch) {
        bta_fm_post_msg(BTA_FM_RDS_SCAN_EVT);
        return;
      }
    }
    bta_fm_post_msg(BTA_FM_INTRP_EVT);
  } else if (flags & I2C_MASK_BB_MATCH_BIT) {
    APPL_TRACE_EVENT("B-Block match when RDS Search in progress");
    bta_fm_post_msg(BTA_FM_INTRP_EVT);
  } else if (flags & I2C_MASK_RDS_FIFO_WLINE_BIT) {
    if ((p_cb->pending_evt & 0x7F) == BTA_FM_SEARCH_EVT && p_cb->rds_sch) {
      APPL_TRACE_EVENT("Waterline meet when RDS Search in progress");
      bta_fm_post_msg(BTA_FM_INTRP_EVT);
    } else if ((p_cb->maint & BTA_FM_MAINT_ALLOWED) && (p_cb->rds_mode & BTA_FM_RDS_MODE_RDS)) {
      APPL_TRACE_EVENT("detect WLINE interrupt, read RDS now");
      bta_fm_post_msg(BTA_FM_RDS_READ_TOUT_EVT);
    }
  }
}

// Length of the RDS data before the chip's end marker {0x7C, 0xFF, 0xFF}.
uint16_t bta_fm_rds_len(const uint8_t* p, uint16_t count) {
  if (count <= 5) return 0;
  uint16_t pos = 0;
  for (;;) {
    // Looks at whole 3-byte groups only. With 12 bytes and no marker it checks positions 0, 3 and
    // 6, then returns 9, since 9 + 5 >= 12; a marker at 6 gives 6. The same bound keeps p[pos + 2]
    // inside the buffer.
    if (p[pos] == 0x7C && p[pos + 1] == 0xFF && p[pos + 2] == 0xFF) return pos;
    const uint16_t next = static_cast<uint16_t>(pos + 3);
    if (next + 5 >= count) return next;
    pos = next;
  }
}

// Stores the answer to a read according to its register. For the plain values an answer too short
// to hold them leaves the old field as it was.
void bta_fm_read_handler(tBTA_FM_CB* p_cb, uint8_t reg, const uint8_t* p, uint16_t len) {
  zml::ByteReader r(p, len);
  switch (reg) {
    case I2C_FM_REG_FM_FREQ: {
      const uint16_t v = r.le16();
      if (r.ok()) p_cb->cur_freq = v;
      break;
    }
    case I2C_FM_REG_RSSI: {
      const uint8_t v = r.u8();
      // Same scale as the noise floor, so larger is weaker: 0xA6 becomes 128 - 38 = 90.
      if (r.ok()) p_cb->rssi = static_cast<uint8_t>(128 - (v & 0x7F));
      break;
    }
    case I2C_FM_REG_FM_RDS_FLAG: {
      const uint16_t v = r.le16();
      if (r.ok()) bta_fm_check_intp_evt(p_cb, v);
      break;
    }
    case I2C_FM_REG_PCM_ROUTE: {
      const uint8_t v = r.u8();
      if (r.ok()) p_cb->pcm_reg = v;
      break;
    }
    case I2C_FM_REG_RDS_DATA: {
      const uint8_t pending = p_cb->pending_evt & 0x7F;
      // Data arriving while one of these events is pending is dropped: neither the AF filter nor
      // bta_fm_co_rds_data sees it.
      if (pending == BTA_FM_SEARCH_CMPL_EVT || pending == BTA_FM_RDS_MODE_EVT) break;
      const uint16_t n = bta_fm_rds_len(p, len);
      if (p_cb->rds_mode & BTA_FM_RDS_MODE_AF) bta_fm_af_ber_filter(p_cb, p, n);
      bta_fm_co_rds_data(p, n);
      break;
    }
    case I2C_FM_REG_AF_FAILURE: {
      const uint8_t v = r.u8();
      if (!r.ok()) break;
      // 0xFF stands for a zero byte and cannot clash with a real code, which is the upper four
      // bits: 0x35 gives 3.
      p_cb->af_cb.fail_code = v == 0 ? 0xFF : static_cast<uint8_t>(v >> 4);
      APPL_TRACE_EVENT("AF jump failure code = %02x", p_cb->af_cb.fail_code);
      break;
    }
    case I2C_FM_REG_SNR: {
      const uint8_t v = r.u8();
      if (r.ok()) p_cb->last_snr = v;
      break;
    }
    case I2C_FM_REG_VOLUME_CTRL: {
      const uint16_t v = r.le16();
      if (r.ok()) p_cb->volume = v;
      break;
    }
    case I2C_FM_SEARCH_METHOD: {
      const uint8_t v = r.u8();
      if (r.ok()) p_cb->sch_method = v;
      break;
    }
    case I2C_FM_REG_PRESET_STA:
      // Search results and noise samples come through the same register; only pending_evt tells
      // them apart, so it must not change between queuing the read and its answer.
      if ((p_cb->pending_evt & 0x7F) == BTA_FM_SEARCH_EVT) bta_fm_decode_station(p_cb, p, len);
      else bta_fm_nfe_samples(p_cb, p, len);
      break;
    default:
      break;
  }
}

}  // namespace

// Gives a fixed text for registers missing from the table too, never null, so the result can go
// straight into a trace.
const char* bta_fm_dbg_reg_code(uint8_t reg) {
  for (const auto& n : kRegNames)
    if (n.reg == reg) return n.name;
  return "??? Uknown register ???";
}

bool bta_fm_vcmd_empty() { return bta_fm_cb.head == bta_fm_cb.tail; }
// True means nothing awaits an answer, yet unsent commands may still be queued: between an answer
// and the next send, head equals next while tail is ahead.
bool bta_fm_vcmd_no_pending() { return bta_fm_cb.head == bta_fm_cb.next; }

void bta_fm_vnd_cmd_write_1b(uint8_t reg, uint8_t value, uint8_t flags) {
  bta_fm_vcmd_enq(reg, &value, 1, static_cast<uint8_t>(flags | (1 << 4)));
}

void bta_fm_vnd_cmd_write_2b(uint8_t reg, uint16_t value, uint8_t flags) {
  // Low byte first: 0x1234 goes out as 0x34, 0x12.
  const uint8_t d[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  bta_fm_vcmd_enq(reg, d, 2, static_cast<uint8_t>(flags | (2 << 4)));
}

void bta_fm_write_search_boundary(uint16_t high, uint16_t low, uint8_t flags) {
  // The upper limit comes first, each limit low byte first: high 0x1234 and low 0x0056 give 34 12
  // 56 00.
  const uint8_t d[4] = {static_cast<uint8_t>(high), static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(low),
                        static_cast<uint8_t>(low >> 8)};
  bta_fm_vcmd_enq(I2C_FM_SEARCH_BOUNDARY, d, 4, static_cast<uint8_t>(flags | (4 << 4)));
}

void bta_fm_write_blend_mute(uint8_t flags) {
  // The slot carries no data: the block of the control block is sent.
  bta_fm_vcmd_enq(I2C_FM_REG_BLEND_MUTE, nullptr, 0, flags);
}

void bta_fm_vnd_cmd_read(uint8_t reg, uint8_t flags, uint8_t count) {
  // The payload of a read is one byte, the number of bytes wanted, so 0x19 carries length 1 in
  // bits 4 to 6 beside the low bits 0x09. Of the caller's flags only BTA_FM_CMPL gets through.
  bta_fm_vcmd_enq(reg, &count, 1, static_cast<uint8_t>(0x19 | (flags & BTA_FM_CMPL)));
}

void bta_fm_set_mask(uint16_t mask, uint8_t flags, uint16_t timeout_event, uint32_t timeout_ms) {
  tBTA_FM_CB* p_cb = &bta_fm_cb;
  // The shadow keeps the standing interrupts (the RDS waterline); the mask an
  // operation arms for itself is written without changing it.
  p_cb->op_flags |= BTA_FM_OP_DISCARD_FLAG;
  // Set before the chip's mask is written, so the software filter is already in place when the
  // chip starts to raise the new interrupts.
  p_cb->armed_mask = mask;
  bta_fm_vnd_cmd_read(I2C_FM_REG_FM_RDS_FLAG, 0, 2);
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_FM_RDS_MSK, mask, static_cast<uint8_t>(flags | BTA_FM_CHK));
  // The timer guards an operation that waits for an interrupt. With nonzero flags, or without a
  // timeout event, none is started.
  if (flags == 0 && timeout_event != 0) bta_fm_start_op_timer(p_cb, timeout_event, timeout_ms);
}

void bta_fm_restore_mask(tBTA_FM_CB* p_cb) {
  p_cb->armed_mask = p_cb->int_mask;
  // Written without BTA_FM_CHK: a bad status still fails it, but the read/write byte is not
  // checked and BTA_FM_OP_FREQ_CHG is not cleared.
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_FM_RDS_MSK, p_cb->int_mask, 0);
}

void bta_fm_rcv_intrp_cback(uint8_t len, const uint8_t* p) {
  if (len < 1 || p == nullptr || p[0] != BTA_FM_VSE_SUBCODE) return;
  // Events during a frequency change are dropped before they can cost a flag read.
  if (bta_fm_cb.op_flags & BTA_FM_OP_FREQ_CHG) return;
  bta_fm_post_msg(BTA_FM_VSE_EVT);
}

// The event may be the transmitter core's: the operation timer is stopped
// only when the flags show one of this core's armed interrupts.
void bta_fm_proc_vse(tBTA_FM_CB*, tBTA_FM_MSG*) { bta_fm_vnd_cmd_read(I2C_FM_REG_FM_RDS_FLAG, 0, 2); }

// Judges one answer, laid out as status, register, read/write byte and data. Any failure empties
// the ring through bta_fm_vcmd_fail; either way the completion event runs at the end.
void bta_fm_proc_vsc(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const tBTA_FM_VSC_MSG& m = p_data->vsc;
  zml::ByteReader r(m.params, m.param_len);
  uint8_t status = r.u8();
  bool failed = false;
  uint8_t reg = 0, rf = 0, want = 0, chk = 0;
  if (!r.ok() || status == HCI_ERR_CMD_TIMEOUT) {
    APPL_TRACE_ERROR("bta_fm_proc_vsc() HCI command timeout");
    failed = true;
  } else {
    reg = r.u8();
    rf = r.u8();
    if (!r.ok() || !bta_fm_vcmd_pending(&want) || reg != want) {
      APPL_TRACE_ERROR("bta_fm_proc_vsc() Not matching i2c callback");
      failed = true;
    } else {
      chk = bta_fm_vcmd_deq(&want);
      // A refusal of this register counts as success, so that a sweep, which writes it first, goes
      // on without it.
      if (status != 0 && reg == I2C_FM_SEARCH_METHOD) status = 0;
      if (status != 0) {
        failed = true;
      } else if (chk & BTA_FM_CHK) {
        // A checked write must echo 0 and a checked read 1. The answer to the mask write shows
        // that the new mask is in force, so interrupts count again.
        if ((chk & BTA_FM_CHK_READ) == 0) {
          if (rf != 0) failed = true;
          else if (reg == I2C_FM_REG_FM_RDS_MSK) p_cb->op_flags &= static_cast<uint8_t>(~BTA_FM_OP_FREQ_CHG);
        } else if (rf != 1) {
          failed = true;
        } else {
          bta_fm_read_handler(p_cb, reg, r.cursor(), static_cast<uint16_t>(r.remaining()));
        }
      }
    }
  }
  if (failed) {
    APPL_TRACE_ERROR("is_write ? [%d] status = [0x%02x] i2c = [0x%02x] (vs [0x%02x])", rf == 0, status, reg, want);
    bta_fm_vcmd_fail(p_cb);
    p_cb->vsc_failed = 0;  // the ring is empty: nothing more of this operation is queued
    // BTA_FM_CMPL marks the command that completes an operation. The end is only noted here;
    // bta_fm_vsc_cmpl reports it once the ring is empty, so commands queued behind it are answered
    // first.
    p_cb->cmpl_due = 0;
  } else if ((chk & BTA_FM_CMPL) && p_cb->pending_evt != BTA_FM_PENDING_NONE) {
    p_cb->pending_evt |= BTA_FM_PENDING_DONE;
  }
  BT_HDR hdr{};
  hdr.event = BTA_FM_VSC_CMPL_EVT;
  bta_fm_sm_execute(p_cb, BTA_FM_VSC_CMPL_EVT, reinterpret_cast<tBTA_FM_MSG*>(&hdr));
}

void bta_fm_vsc_cmpl(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  if (bta_fm_vcmd_empty()) {
    if (p_cb->pending_evt != BTA_FM_PENDING_NONE && (p_cb->pending_evt & BTA_FM_PENDING_DONE))
      bta_fm_post_msg(BTA_FM_INT_CMPL_EVT);
  } else {
    bta_fm_vcmd_qhead(p_cb);
  }
}

// Runs when a tune, search or sweep has ended and queues the reads that collect its results,
// chosen by pending_evt and status.
void bta_fm_cur_freq(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  const uint8_t pending = p_cb->pending_evt & 0x7F;
  // 0xFF has its low bit set as well, so it must be ruled out before that bit is tested.
  if ((p_cb->sch_mode != 0xFF && (p_cb->sch_mode & 1)) || p_cb->region == 3) {
    if (pending == BTA_FM_SEARCH_EVT) {
      const unsigned n = 5u * p_bta_fm_cfg->preset_max;
      // The cap keeps the count within its one byte: preset_max 52 gives 260, which would be cut
      // to 4, and is read as 240 instead.
      bta_fm_vnd_cmd_read(I2C_FM_REG_PRESET_STA, 0, static_cast<uint8_t>(n > 240 ? 240 : n));
    } else if (pending == BTA_FM_NFL_EVT) {
      bta_fm_vnd_cmd_read(I2C_FM_REG_PRESET_STA, 0, BTA_FM_NFE_READ_LEN);
    }
  } else if (pending == BTA_FM_NFL_EVT) {
    bta_fm_vnd_cmd_read(I2C_FM_REG_PRESET_STA, 0, BTA_FM_NFE_READ_LEN);
  }
  if (pending == BTA_FM_AF_JMP_EVT) {
    if (p_cb->status != 0) {
      // The first failed pass only starts the retry timer and returns, leaving the operation open.
      // The next pass finds BTA_FM_AF_PAUSE_TMR set, clears the jump state and reads the failure
      // code.
      if ((p_cb->af_cb.jump_state & BTA_FM_AF_PAUSE_TMR) == 0) {
        bta_fm_start_op_timer(p_cb, BTA_FM_ENABLE_TOUT_EVT, BTA_FM_AF_RETRY_MS);
        p_cb->af_cb.jump_state |= BTA_FM_AF_PAUSE_TMR;
        return;
      }
      bta_fm_stop_timer(&p_cb->op_timer);
      p_cb->af_cb.jump_state &= static_cast<uint8_t>(~(BTA_FM_AF_PAUSE_TMR | BTA_FM_AF_CMD_SENT));
      bta_fm_vnd_cmd_read(I2C_FM_REG_AF_FAILURE, 0, 1);
    } else {
      p_cb->maint |= BTA_FM_MAINT_ALLOWED;
      bta_fm_update_maint(p_cb, false);
    }
  } else if (pending != BTA_FM_SEARCH_EVT) {
    // A tune (or a search's last tune, or a sweep) has ended, well or not.
    bta_fm_restore_mask(p_cb);
    if (p_cb->status == 0) {
      p_cb->maint |= BTA_FM_MAINT_ALLOWED;
      bta_fm_update_maint(p_cb, false);
    }
  }
  bta_fm_vnd_cmd_read(I2C_FM_REG_RSSI, 0, 1);
  // Queued last because it carries BTA_FM_CMPL: by the time it is answered, the samples and the
  // RSSI are stored.
  bta_fm_vnd_cmd_read(I2C_FM_REG_FM_FREQ, BTA_FM_CMPL, 2);
}

void bta_fm_flag_tout(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  bta_fm_stop_timer(&p_cb->op_timer);
  // Set before bta_fm_cur_freq, which branches on it; the timeout then takes the same closing path
  // as an interrupt.
  p_cb->status = BTA_FM_FLAG_TOUT;
  bta_fm_cur_freq(p_cb, p_data);
}
