// Device-management verbs beside the module's own: removing a bonded device
// through the application layer, as the framework adapter does, so that a
// pairing can be measured again from a clean start. Runs in the stack task.
#include "app/dm/bta_dm_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

void verb_remove(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  // Refused (status not 0) while the device is connected.
  StackdrvEvent("bta-remove").addr("bdaddr", bda).num("status", BTA_DmRemoveDevice(bda)).emit();
}

const StackdrvVerb dm_verbs[] = {
    {"bta-remove", "ADDR", "removes a device and its key from the module (refused while connected)",
     "bta-remove bdaddr=ADDR status=N", 1, 1, StackdrvRun::kStackTask, verb_remove},
};

}  // namespace

const StackdrvVerbTable stackdrv_dm_verbs = stackdrv_table("device removal", dm_verbs);
