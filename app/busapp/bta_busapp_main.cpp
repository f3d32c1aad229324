// The push-to-share engine's control block and state machine: one handler
// per state in a table, the module's message handler and its disable
// function. Stack task only.
#include <cstring>

#include "app/busapp/bta_busapp_int.h"
#include "app/dm/bta_dm_api.h"
#include "main/trace.h"

// Every event passes through bta_busapp_hdl_event(), which picks the handler by the state stored
// here; the handlers then move that state on. A pairing runs from registered through active
// search, listen or search to the hash exchange, then waits for the object-push connections and
// ends in connected. Failures and completed searches lead back to registered. Most steps only
// start something and rely on a later event to continue, so the flags, the two channel handles and
// the client and server use values carry the progress between events.
tBTA_BUSAPP_CB bta_busapp_cb;

namespace {

tBTA_BUSAPP_CB& cb() { return bta_busapp_cb; }

constexpr const char* kStateNames[] = {"unregistered", "registered",     "active search", "listen",
                                       "search",       "exchanging hash", "w4 connection", "connected"};

// ---------------------------------------------------------------- state handlers
void undefined(uint16_t event, const char* where) {
  // Only the low byte is printed, the event's position within the module. The event is otherwise
  // ignored and the state stays as it is.
  APPL_TRACE_WARNING("Undefined BUSAPP Event(%d) at %s state", event & 0xFF, where);
}

void sm_registered(uint16_t event, BT_HDR* p) {
  tBTA_BUSAPP_CB& c = cb();
  auto* api = reinterpret_cast<tBTA_BUSAPP_API_MSG*>(p);
  switch (event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      bta_busapp_close();
      c.state = BTA_BUSAPP_UNREGISTERED_ST;
      break;
    case BTA_BUSAPP_API_ACTIVE_CONNECT_EVT:
      // The just-works override waits for the peer: it is set once the peer
      // is found, for that peer's pairing only.
      c.duration = api->duration;
      c.acceptor = bta_busapp_gap_open(true, nullptr);
      // The steps run in this order and stop at the first failure, so the client is not taken over
      // without a listening channel. On failure the state simply remains registered.
      if (c.acceptor == GAP_INVALID_HANDLE || !bta_busapp_enable_opc() || !bta_busapp_enable_ops()) {
        bta_busapp_process_internal_error();
        break;
      }
      c.state = BTA_BUSAPP_ACTIVE_SEARCH_ST;
      break;
    // Listening takes over only the server: the client is left alone until a peer has been met.
    case BTA_BUSAPP_API_ENABLE_SERVER_EVT:
      c.acceptor = bta_busapp_gap_open(true, nullptr);
      if (c.acceptor == GAP_INVALID_HANDLE || !bta_busapp_enable_ops()) {
        bta_busapp_process_internal_error();
        break;
      }
      c.state = BTA_BUSAPP_LISTEN_ST;
      break;
    case BTA_BUSAPP_API_FIND_DEVICES_EVT:
      c.duration = api->duration;
      bta_busapp_start_search();
      bta_busapp_report(BTA_BUSAPP_SEARCH_START_EVT);
      c.state = BTA_BUSAPP_SEARCH_ST;
      break;
    // Connecting to a known address needs no inquiry, yet it uses the search state, because that
    // is where the client's enabled event opens the channel to peer_addr.
    case BTA_BUSAPP_API_CONNECT_EVT:
      bdcpy(c.peer_addr, api->bd_addr);
      c.peer_name[0] = 0;
      bta_busapp_enable_opc();
      c.state = BTA_BUSAPP_SEARCH_ST;
      break;
    default: undefined(event, "registered"); break;
  }
}

void sm_active_search(uint16_t event, BT_HDR* p) {
  tBTA_BUSAPP_CB& c = cb();
  switch (event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      bta_busapp_close();
      c.state = BTA_BUSAPP_UNREGISTERED_ST;
      break;
    case BTA_BUSAPP_SM_OP_ENABLED_EVT:
      // The client and the server are enabled separately. With opc_use at 1 and ops_use still 0
      // the first event does nothing; the event that finds both at 1 or more starts advertising
      // and searching. The flag keeps a further event from starting them again.
      if (c.opc_use >= BUSAPP_USE_ENABLED && c.ops_use >= BUSAPP_USE_ENABLED && !(c.flags & BUSAPP_F_EIR)) {
        bta_busapp_eir_advertise();
        bta_busapp_start_search();
        bta_busapp_report(BTA_BUSAPP_SEARCH_START_EVT);
      }
      break;
    case BTA_BUSAPP_SM_FOUND_EVT: bta_busapp_race(reinterpret_cast<tBTA_BUSAPP_FOUND_MSG*>(p)); break;
    case BTA_BUSAPP_SM_SEARCH_CMPL_EVT:
      // The flag marks an inquiry whose end has not been reported yet, so the application hears of
      // it once.
      if (c.flags & BUSAPP_F_INQ) {
        c.flags &= static_cast<uint8_t>(~BUSAPP_F_INQ);
        bta_busapp_report(BTA_BUSAPP_SEARCH_COMP_EVT);
      }
      // The search ended without a peer, so the object-push client and server taken over for it
      // are handed back before the engine returns to registered.
      bta_busapp_restore();
      c.state = BTA_BUSAPP_REGISTERED_ST;
      break;
    case BTA_BUSAPP_SM_GAP_EVT: {
      auto* g = reinterpret_cast<tBTA_BUSAPP_GAP_MSG*>(p);
      // A peer may open its channel to this side while the search is still running. Only an
      // opening on the acceptor counts; other channel events are just logged.
      if (g->handle == c.acceptor && g->event == GAP_EVT_CONN_OPENED)
        bta_busapp_server_channel_opened();
      else
        APPL_TRACE_WARNING("Unexpected GAP event(%d)", g->event);
      break;
    }
    // An object-push connection in this state came before the hash exchange, so the sender has not
    // shown that it runs the same application.
    case BTA_BUSAPP_SM_OP_CONNECTED_EVT: bta_busapp_close_unexpected_server(); break;
    case BTA_BUSAPP_SM_OP_CLOSED_EVT: break;
    default: undefined(event, "active search"); break;
  }
}

void sm_listen(uint16_t event, BT_HDR* p) {
  tBTA_BUSAPP_CB& c = cb();
  switch (event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      bta_busapp_close();
      c.state = BTA_BUSAPP_UNREGISTERED_ST;
      break;
    case BTA_BUSAPP_API_DISABLE_SERVER_EVT:
      bta_busapp_restore();
      c.state = BTA_BUSAPP_REGISTERED_ST;
      break;
    // Only the server was taken over in this state, so one enabled event is enough to start
    // advertising.
    case BTA_BUSAPP_SM_OP_ENABLED_EVT:
      bta_busapp_eir_advertise();
      bta_busapp_report(BTA_BUSAPP_LISTEN_EVT);
      break;
    case BTA_BUSAPP_SM_GAP_EVT: {
      auto* g = reinterpret_cast<tBTA_BUSAPP_GAP_MSG*>(p);
      if (g->handle == c.acceptor && g->event == GAP_EVT_CONN_OPENED) bta_busapp_server_channel_opened();
      break;
    }
    case BTA_BUSAPP_SM_OP_CONNECTED_EVT: bta_busapp_close_unexpected_server(); break;
    case BTA_BUSAPP_SM_OP_CLOSED_EVT: break;
    default: undefined(event, "listen"); break;
  }
}

void sm_search(uint16_t event, BT_HDR* p) {
  tBTA_BUSAPP_CB& c = cb();
  auto* api = reinterpret_cast<tBTA_BUSAPP_API_MSG*>(p);
  switch (event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      // The inquiry is cancelled here because this state can be left while it is still running.
      // The flag tells whether there is one.
      if (c.flags & BUSAPP_F_INQ) BTA_DmSearchCancel();
      c.flags &= static_cast<uint8_t>(~BUSAPP_F_INQ);
      bta_busapp_close();
      c.state = BTA_BUSAPP_UNREGISTERED_ST;
      break;
    case BTA_BUSAPP_SM_FOUND_EVT: {
      auto* f = reinterpret_cast<tBTA_BUSAPP_FOUND_MSG*>(p);
      tBTA_BUSAPP d;
      // Clears the whole union first, so that no stale stack bytes reach the callback.
      std::memset(&d, 0, sizeof(d));
      std::memcpy(d.found.name, f->name, sizeof(d.found.name));
      bdcpy(d.found.bd_addr, f->bd_addr);
      d.found.rssi = f->rssi;
      bta_busapp_report(BTA_BUSAPP_FOUND_EVT, &d);
      break;
    }
    case BTA_BUSAPP_API_CONNECT_EVT:
      // Choosing a peer ends a running inquiry. The end is reported here and the flag cleared, so
      // a completion event that still arrives does not report it a second time.
      if (c.flags & BUSAPP_F_INQ) {
        BTA_DmSearchCancel();
        c.flags &= static_cast<uint8_t>(~BUSAPP_F_INQ);
        bta_busapp_report(BTA_BUSAPP_SEARCH_COMP_EVT);
      }
      bdcpy(c.peer_addr, api->bd_addr);
      c.peer_name[0] = 0;
      bta_busapp_enable_opc();
      break;
    case BTA_BUSAPP_SM_OP_ENABLED_EVT:
      // The override is set before the channel is opened, because opening it can trigger the
      // pairing that the override is meant for.
      bta_dm_set_just_works(c.peer_addr);
      c.initiator = bta_busapp_gap_open(false, c.peer_addr);
      if (c.initiator == GAP_INVALID_HANDLE) {
        bta_busapp_process_internal_error();
        c.state = BTA_BUSAPP_REGISTERED_ST;
        break;
      }
      // The flags of an earlier exchange would otherwise count as proof in this one: the initiator
      // accepts the peer only when both the sent and the matched flag are set.
      bta_busapp_reset_exchange_flags();
      c.state = BTA_BUSAPP_EXCHANGING_HASH_ST;
      break;
    case BTA_BUSAPP_SM_SEARCH_CMPL_EVT:
      if (c.flags & BUSAPP_F_INQ) {
        c.flags &= static_cast<uint8_t>(~BUSAPP_F_INQ);
        bta_busapp_report(BTA_BUSAPP_SEARCH_COMP_EVT);
      }
      c.state = BTA_BUSAPP_REGISTERED_ST;
      break;
    default: undefined(event, "search"); break;
  }
}

void sm_exchanging_hash(uint16_t event, BT_HDR* p) {
  tBTA_BUSAPP_CB& c = cb();
  switch (event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      bta_busapp_close();
      c.state = BTA_BUSAPP_UNREGISTERED_ST;
      break;
    // The peer did not open its channel in time, so this side turns from acceptor into initiator.
    // The waiting channel is closed first, which leaves a single channel for the exchange.
    case BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT:
      APPL_TRACE_EVENT("Timer expired, connect to peer");
      if (c.acceptor != GAP_INVALID_HANDLE) GAP_ConnClose(c.acceptor);
      c.acceptor = GAP_INVALID_HANDLE;
      c.initiator = bta_busapp_gap_open(false, c.peer_addr);
      if (c.initiator == GAP_INVALID_HANDLE) {
        bta_busapp_process_internal_error();
        c.state = BTA_BUSAPP_REGISTERED_ST;
        break;
      }
      bta_busapp_conn_report(BTA_BUSAPP_CONNECTING_EVT);
      break;
    case BTA_BUSAPP_SM_GAP_EVT: {
      auto* g = reinterpret_cast<tBTA_BUSAPP_GAP_MSG*>(p);
      // Any handle other than the initiator's is taken to be the acceptor's. The initiator speaks
      // first: it sends a request, and the acceptor answers with a response.
      const bool client = g->handle == c.initiator;
      switch (g->event) {
        case GAP_EVT_CONN_OPENED:
          // The override ends as soon as the channel is open, on either side, so that it does not
          // extend to later pairings.
          bta_dm_reset_just_works();
          bta_busapp_get_rem_bd_addr_and_name(g->handle);
          if (client) {
            APPL_TRACE_EVENT("BUSAPP initiator connected and sending hash:0x%08X", c.hash);
            if (!bta_busapp_send_find_and_connect_msg(c.initiator, BUSAPP_MSG_REQ)) {
              bta_busapp_process_internal_error();
              c.state = BTA_BUSAPP_REGISTERED_ST;
              break;
            }
            // Recorded only after the send succeeded, since the check on the peer's response
            // requires it.
            c.flags |= BUSAPP_F_HASH_SENT;
          } else {
            APPL_TRACE_EVENT("BUS acceptor connected and waiting for hash");
            // Left running, the timer would close this channel and dial the peer in the middle of
            // the exchange.
            bta_busapp_stop_timer("BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT");
          }
          break;
        case GAP_EVT_CONN_DATA_AVAIL:
          if (client) {
            if (bta_busapp_process_find_and_connect_msg(c.initiator, BUSAPP_MSG_RSP)) c.flags |= BUSAPP_F_HASH_OK;
            // The initiator's channel has served its purpose after one response, whether or not
            // the hash matched, so it is closed before the verdict is looked at.
            GAP_ConnClose(c.initiator);
            c.initiator = GAP_INVALID_HANDLE;
            if ((c.flags & (BUSAPP_F_HASH_SENT | BUSAPP_F_HASH_OK)) != (BUSAPP_F_HASH_SENT | BUSAPP_F_HASH_OK)) {
              bta_busapp_exchange_failed();
              break;
            }
            bta_busapp_connect_client_to_peer();
          } else {
            // A request that does not match is not answered and leaves the state unchanged, so the
            // peer learns nothing about this side's hash.
            if (!bta_busapp_process_find_and_connect_msg(c.acceptor, BUSAPP_MSG_REQ)) break;  // keep waiting
            c.flags |= BUSAPP_F_HASH_OK;
            // The acceptor reveals its own hash only after the peer's has matched, and at most
            // once per exchange.
            if (!(c.flags & BUSAPP_F_HASH_SENT)) {
              APPL_TRACE_EVENT("BUSAPP acceptor sends back hash:0x%08X", c.hash);
              if (!bta_busapp_send_find_and_connect_msg(c.acceptor, BUSAPP_MSG_RSP)) {
                bta_busapp_process_internal_error();
                c.state = BTA_BUSAPP_REGISTERED_ST;
                break;
              }
              c.flags |= BUSAPP_F_HASH_SENT;
            }
            bta_busapp_connect_client_to_peer();
          }
          // Both roles meet here, and only after success, as each failure above leaves the switch
          // earlier. The timer limits the wait for the object-push connections to 120 seconds.
          c.state = BTA_BUSAPP_W4_CONN_ST;
          bta_busapp_start_timer(BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT, BUSAPP_CONNECT_OPS_MS);
          break;
        case GAP_EVT_CONN_CLOSED:
          if (client) {
            APPL_TRACE_EVENT("BUS initiator disconnected");
            c.initiator = GAP_INVALID_HANDLE;
          } else {
            APPL_TRACE_EVENT("BUS acceptor disconnected");
            c.acceptor = GAP_INVALID_HANDLE;
          }
          // Reached when the channel closes before the exchange was completed. The handle has
          // already been forgotten at this point, so it will not be closed again.
          bta_busapp_exchange_failed();
          break;
        case GAP_EVT_CONN_CONGESTED: APPL_TRACE_EVENT("bta_busapp: GAP_EVT_CONN_CONGESTED"); break;
        case GAP_EVT_CONN_UNCONGESTED: APPL_TRACE_EVENT("bta_busapp: GAP_EVT_CONN_UNCONGESTED"); break;
        default: break;
      }
      break;
    }
    default: undefined(event, "exchanging hash"); break;
  }
}

void sm_w4_conn(uint16_t event, BT_HDR* p) {
  tBTA_BUSAPP_CB& c = cb();
  switch (event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      // Unlike in the earlier states, the object-push connections may have to close first, so the
      // state does not become unregistered at once. The flag keeps the request until then.
      c.flags |= BUSAPP_F_DEREG;
      bta_busapp_do_disconnect_w4();
      break;
    case BTA_BUSAPP_API_DISCONNECT_EVT: bta_busapp_do_disconnect_w4(); break;
    case BTA_BUSAPP_SM_GAP_EVT: {
      auto* g = reinterpret_cast<tBTA_BUSAPP_GAP_MSG*>(p);
      // After the hash exchange the channel is no longer needed, so its closing only clears the
      // handle and does not disturb the connections being set up.
      if (g->event == GAP_EVT_CONN_CLOSED) {
        if (g->handle == c.acceptor) {
          APPL_TRACE_EVENT("BUS acceptor disconnected");
          c.acceptor = GAP_INVALID_HANDLE;
        } else if (g->handle == c.initiator) {
          c.initiator = GAP_INVALID_HANDLE;
        }
      }
      break;
    }
    // The time-out only starts the closing and leaves the state alone; the closed events that
    // follow lead to the check that ends this state.
    case BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT:
      if (bta_busapp_beyond_enabled(c.ops_use)) {
        c.ops_use = BUSAPP_USE_CLOSING;
        BTA_OpsClose();
      }
      if (bta_busapp_connecting_or_connected(c.opc_use)) {
        c.opc_use = BUSAPP_USE_CLOSING;
        BTA_OpcClose();
      }
      break;
    case BTA_BUSAPP_SM_OP_CONNECTED_EVT:
      // Each side has to be either unused or connected. With the client at 3 and the server at 1
      // the wait goes on; with the client at 3 and the server at 0 the link is complete.
      if ((c.opc_use == BUSAPP_USE_NONE || c.opc_use == BUSAPP_USE_CONNECTED) &&
          (c.ops_use == BUSAPP_USE_NONE || c.ops_use == BUSAPP_USE_CONNECTED)) {
        bta_busapp_stop_timer("BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT");
        // Only an initiator channel is closed here. An acceptor channel stays until its own closed
        // event, which the connected state also handles.
        if (c.initiator != GAP_INVALID_HANDLE) GAP_ConnClose(c.initiator);
        c.initiator = GAP_INVALID_HANDLE;
        bta_busapp_conn_report(BTA_BUSAPP_CONNECTED_EVT);
        c.state = BTA_BUSAPP_CONNECTED_ST;
      }
      break;
    case BTA_BUSAPP_SM_OP_CLOSED_EVT: bta_busapp_both_closed_check(false); break;
    default: undefined(event, "w4 connection"); break;
  }
}

void sm_connected(uint16_t event, BT_HDR* p) {
  tBTA_BUSAPP_CB& c = cb();
  switch (event) {
    case BTA_BUSAPP_API_SEND_OBJ_EVT: {
      auto* api = reinterpret_cast<tBTA_BUSAPP_API_MSG*>(p);
      BTA_OpcPush(c.peer_addr, api->format, api->name);
      break;
    }
    case BTA_BUSAPP_API_DEREG_EVT:
      // Deregistering is a disconnect with a reminder: the flag is set and the case below does the
      // closing.
      c.flags |= BUSAPP_F_DEREG;
      [[fallthrough]];
    case BTA_BUSAPP_API_DISCONNECT_EVT:
      if (c.opc_use == BUSAPP_USE_CONNECTED) {
        c.opc_use = BUSAPP_USE_CLOSING;
        BTA_OpcClose();
        // The client is closed first and the peer gets 5 seconds to close its own connection to
        // this server. If it has not done so by then, the time-out event closes the server from
        // this side.
        if (c.ops_use == BUSAPP_USE_CONNECTED) bta_busapp_start_timer(BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT, BUSAPP_DISC_OPS_MS);
      } else if (c.ops_use == BUSAPP_USE_CONNECTED) {
        c.ops_use = BUSAPP_USE_CLOSING;
        BTA_OpsClose();
      }
      break;
    case BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT:
      // If the peer's connection has ended in the meantime, the server is no longer marked
      // connected and nothing is left to do.
      if (c.ops_use == BUSAPP_USE_CONNECTED) {
        c.ops_use = BUSAPP_USE_CLOSING;
        BTA_OpsClose();
      }
      break;
    case BTA_BUSAPP_SM_GAP_EVT: {
      auto* g = reinterpret_cast<tBTA_BUSAPP_GAP_MSG*>(p);
      if (g->event == GAP_EVT_CONN_CLOSED && g->handle == c.acceptor) c.acceptor = GAP_INVALID_HANDLE;
      break;
    }
    // A single closed event may concern only one of the two connections, so the state is left to
    // the shared check, which is told that the link had been established.
    case BTA_BUSAPP_SM_OP_CLOSED_EVT: bta_busapp_both_closed_check(true); break;
    case BTA_BUSAPP_SM_OP_CONNECTED_EVT: break;
    default: undefined(event, "connected"); break;
  }
}

// The handler of each state, by state value (none while unregistered).
using Handler = void (*)(uint16_t, BT_HDR*);
// Indexed directly by the state value, so the order must follow the state enumeration.
constexpr Handler kHandlers[] = {nullptr,       sm_registered,      sm_active_search, sm_listen,
                                 sm_search,     sm_exchanging_hash, sm_w4_conn,       sm_connected};

}  // namespace

BOOLEAN bta_busapp_hdl_event(BT_HDR* p_msg) {
  const uint8_t st = cb().state;
  // Guards both table lookups: a value beyond the table or the null entry of the unregistered
  // state ends here with a warning. A message queued before deregistration but delivered after it
  // is dropped this way.
  if (st >= sizeof(kHandlers) / sizeof(kHandlers[0]) || kHandlers[st] == nullptr) {
    APPL_TRACE_WARNING("Unknown BUSAPP State(%d)", st);
    return TRUE;
  }
  APPL_TRACE_EVENT("BUSAPP event 0x%04x in %s state", p_msg->event, kStateNames[st]);
  kHandlers[st](p_msg->event, p_msg);
  return TRUE;
}

// Takes the module off the system's list before closing its resources. Setting the state last
// makes further API calls fail with "not registered" until the next registration.
void bta_busapp_disable() {
  bta_sys_deregister(BTA_ID_BUSAPP);
  bta_busapp_close();
  cb().state = BTA_BUSAPP_UNREGISTERED_ST;
}

