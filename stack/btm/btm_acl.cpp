// ACL links of the device manager in their least form: no link is ever up
// until the link table is built.
#include "stack/btm/btm_api.h"

uint16_t BTM_GetNumAclLinks() { return 0; }
