// Actions of the search machine (module id 2).
#pragma once

#include "app/dm/bta_dm_int.h"

// Declares the actions through which the search machine runs device search, service discovery,
// remote name reads, queueing of requests and cancelling. They all share one signature, taking the
// message that triggered the action, so that a single function-pointer type fits each of them.
void bta_dm_search_start(tBTA_DM_MSG* p_data);
void bta_dm_search_cancel(tBTA_DM_MSG* p_data);
void bta_dm_discover(tBTA_DM_MSG* p_data);
void bta_dm_inq_cmpl(tBTA_DM_MSG* p_data);
void bta_dm_rmt_name(tBTA_DM_MSG* p_data);
void bta_dm_sdp_result(tBTA_DM_MSG* p_data);
void bta_dm_search_cmpl(tBTA_DM_MSG* p_data);
void bta_dm_free_sdp_db(tBTA_DM_MSG* p_data);
void bta_dm_disc_result(tBTA_DM_MSG* p_data);
void bta_dm_search_result(tBTA_DM_MSG* p_data);
void bta_dm_queue_search(tBTA_DM_MSG* p_data);
void bta_dm_queue_disc(tBTA_DM_MSG* p_data);
void bta_dm_search_clear_queue(tBTA_DM_MSG* p_data);
void bta_dm_search_cancel_cmpl(tBTA_DM_MSG* p_data);
void bta_dm_search_cancel_notify(tBTA_DM_MSG* p_data);
void bta_dm_search_cancel_transac_cmpl(tBTA_DM_MSG* p_data);
void bta_dm_disc_rmt_name(tBTA_DM_MSG* p_data);
void bta_dm_di_disc(tBTA_DM_MSG* p_data);
