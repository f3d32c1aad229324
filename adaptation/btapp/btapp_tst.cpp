// Test mode in its least form: it starts once and answers every request as
// handled. Device-under-test operation and RF tests join when it is built.
#include "adaptation/btapp/btapp_appl.h"
#include "main/trace.h"

namespace {
bool zml_tst_started = false;
void btapp_dm_testmode_cmpl(uint8_t status) { APPL_TRACE_DEBUG("btapp_dm_testmode_cmpl: %d", status); }
}  // namespace

const tZML_TST_CBACKS btapp_dm_testmode_cb = {btapp_dm_testmode_cmpl};

int ZML_TestmodeInit() {
  APPL_TRACE_API("ZML_TestmodeInit");
  if (zml_tst_started) return 0;
  zml_tst_started = true;
  return 0;
}

BOOLEAN ZML_TstHandleTestModeEvent(BT_HDR* p_msg, const tZML_TST_CBACKS*) {
  APPL_TRACE_DEBUG("ZML_TstHandleTestModeEvent: id %d", p_msg->layer_specific);
  return TRUE;
}

BOOLEAN KSV_TstHandleHciCbackEvent(BT_HDR* p_msg) {
  APPL_TRACE_DEBUG("KSV_TstHandleHciCbackEvent: x%x", p_msg->event);
  return TRUE;
}
