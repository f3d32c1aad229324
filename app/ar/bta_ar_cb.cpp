// The registration-sharing control block and its initialisation, apart from
// the rest so that the system manager's start-up needs nothing else of it.
#include <cstring>

#include "app/ar/bta_ar_api.h"

tBTA_AR_CB bta_ar_cb;

void bta_ar_init() { std::memset(&bta_ar_cb, 0, sizeof(bta_ar_cb)); }
