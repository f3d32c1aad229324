// The shipped file-transfer configuration.
#include "app/ft/bta_ft_cfg.h"

namespace {
constexpr tBTA_FT_CFG bta_ft_cfg = {
    0,           // realm character set
    FALSE,       // user id not required
    FALSE,       // version 1.0, no PSM attribute
    nullptr,     // no imaging glue
    FALSE,       // no automatic listing
    FALSE,       // no phonebook-client record
    "PBAP PCE",  // its service name
    7000,        // abort time-out
    2000,        // disconnect time-out
};
}  // namespace

const tBTA_FT_CFG* const p_bta_ft_cfg = &bta_ft_cfg;
