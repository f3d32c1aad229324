// The imaging client module in its least form: its control block unused.
#include <cstring>

#include "app/bi/bta_bic_api.h"
#include "kernel/bt_types.h"

namespace {
struct tBTA_BIC_CB {
  BOOLEAN in_use;
};
tBTA_BIC_CB bta_bic_cb;
}  // namespace

void BTA_BicInit() {
  std::memset(&bta_bic_cb, 0, sizeof(bta_bic_cb));
  bta_bic_cb.in_use = FALSE;
}
