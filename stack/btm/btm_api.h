// Device manager calls used outside the stack task.
#pragma once

#include <cstdint>

// Number of ACL links up.
uint16_t BTM_GetNumAclLinks();
