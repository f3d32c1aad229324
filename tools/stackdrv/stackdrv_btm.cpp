// Device-manager verbs of the stack driver: the local address and name,
// controller reset and vendor-specific commands. They run in the stack task.
#include <cstring>
#include <vector>

#include "kernel/byte_stream.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/hcidefs.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// Each verb handler calls one device-manager function, and a refusal becomes an error line.
// Answers that come later are printed by the callback handed over with the call, so for the
// address, the controller's name and vendor commands the handler itself prints nothing on success.
// The reset also keeps the driver's up and down reports in step with the device. The table at the
// end ties verb names to handlers.
void address_cb(void* p) {
  if (!p) {
    stackdrv_error("address", "failed");
    return;
  }
  StackdrvEvent("address").addr("bdaddr", static_cast<const uint8_t*>(p)).emit();
}

void verb_address(const StackdrvArgs&) {
  const uint8_t st = BTM_ReadLocalDeviceAddr(address_cb);
  if (st != BTM_SUCCESS && st != BTM_CMD_STARTED) stackdrv_error("address", st);
}

void name_from_controller_cb(void* p) {
  if (!p) {
    stackdrv_error("name", "failed");
    return;
  }
  // The device manager hands a zero-terminated copy of the name field.
  const char* name = static_cast<const char*>(p);
  StackdrvEvent("name").word("source", "controller").text("name", name).emit();
}

// The argument count picks the form: none reads the stack's own copy at once, "controller" must
// stand alone, and "set" needs a text after it. Everything else, such as a bare "set", falls
// through to the failure on argument 0.
void verb_name(const StackdrvArgs& a) {
  if (a.count() == 0) {
    char* name = nullptr;
    const uint8_t st = BTM_ReadLocalDeviceName(&name);
    if (st != BTM_SUCCESS || name == nullptr) {
      stackdrv_error("name", st);
      return;
    }
    StackdrvEvent("name").word("source", "stack").text("name", name).emit();
    return;
  }
  const std::string& sub = a.at(0);
  if (sub == "controller" && a.count() == 1) {
    const uint8_t st = BTM_ReadLocalDeviceNameFromController(name_from_controller_cb);
    if (st != BTM_CMD_STARTED && st != BTM_SUCCESS) stackdrv_error("name", st);
    return;
  }
  if (sub == "set" && a.count() >= 2) {
    const std::string text = a.rest(1);
    const uint8_t st = BTM_SetLocalDeviceName(text.c_str());
    if (st != BTM_CMD_STARTED && st != BTM_SUCCESS) {
      stackdrv_error("name", st);
      return;
    }
    StackdrvEvent("name-set").num("status", st).text("name", text).emit();
    return;
  }
  a.fail(0, "controller-or-set");
}

// The pointer has the opposite sense to address_cb: null means success, and a non-null pointer
// leads to the status byte of the failure.
void reset_cb(void* p) {
  if (p) {
    stackdrv_error("reset", *static_cast<const uint8_t*>(p));
    return;
  }
  StackdrvEvent("reset").num("status", 0).emit();
  stackdrv_report_up();
}

void verb_reset(const StackdrvArgs&) {
  // Down is reported before the reset is asked for, because reset_cb reports up and the two must
  // come in that order.
  stackdrv_report_down();
  const uint8_t st = BTM_DeviceReset(reset_cb);
  if (st != BTM_CMD_STARTED) {
    // Refused (a reset already runs): the device stays as it was.
    if (BTM_IsDeviceUp()) stackdrv_report_up();
    if (st != BTM_BUSY) stackdrv_error("reset", st);
  }
}

void vendor_cb(tBTM_VSC_CMPL* p) {
  if (!p) {
    stackdrv_error("vendor", "failed");
    return;
  }
  // The first return byte is the status; the rest as hex.
  zml::ByteReader r(p->p_param_buf, p->p_param_buf ? p->param_len : 0);
  // Reading from an empty buffer clears r.ok(), which selects the status=none form below. Bytes 00
  // 12 34 give status 0 and params 1234, as the cursor has moved past the first byte.
  const uint8_t status = r.u8();
  StackdrvEvent ev("vendor");
  ev.code16("opcode", p->opcode);
  if (r.ok())
    ev.code8("status", status).bytes("params", r.cursor(), r.remaining());
  else
    ev.word("status", "none").bytes("params", nullptr, 0);
  ev.emit();
}

void verb_vendor(const StackdrvArgs& a) {
  uint32_t opcode = 0;
  std::vector<uint8_t> params;
  if (!a.number(0, 0, 0xFFFF, &opcode)) return;
  // The upper six bits of an opcode are its group: 0xFC01 >> 10 is 0x3F and passes, 0x0C03 >> 10
  // is 3 and is refused.
  if ((opcode >> 10) != 0x3F) {
    a.fail(0, "not-vendor-opcode");
    return;
  }
  // The limit of 255 bytes keeps the size within the uint8_t length passed below.
  if (a.count() > 1 && !a.hex(1, 255, &params)) return;
  const uint8_t st = BTM_VendorSpecificCommand(static_cast<uint16_t>(opcode), static_cast<uint8_t>(params.size()),
                                               params.empty() ? nullptr : params.data(), vendor_cb);
  if (st != BTM_CMD_STARTED && st != BTM_SUCCESS) stackdrv_error("vendor", st);
}

const StackdrvVerb btm_verbs[] = {
    {"address", "", "reads the local device address", "address bdaddr=ADDR", 0, 0, StackdrvRun::kStackTask,
     verb_address},
    {"name", "[controller | set TEXT]",
     "the local name the stack holds; read from the controller; or set (Change Local Name)",
     "name source=stack|controller name=\"TEXT\"; name-set status=N name=\"TEXT\"", 0, 255, StackdrvRun::kStackTask,
     verb_name},
    {"reset", "", "resets the controller and runs the reset sequence to device up",
     "reset status=0, then up bdaddr=ADDR", 0, 0, StackdrvRun::kStackTask, verb_reset},
    {"vendor", "OPCODE [HEX]", "sends a vendor-specific command (OGF 0x3F) and prints its answer",
     "vendor opcode=0xFCxx status=0xSS params=HEX", 1, 2, StackdrvRun::kStackTask, verb_vendor},
};

}  // namespace

const StackdrvVerbTable stackdrv_btm_verbs = stackdrv_table("device manager", btm_verbs);
