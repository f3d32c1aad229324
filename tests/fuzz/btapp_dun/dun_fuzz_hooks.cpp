/*
 * Backs the dial-up code with one global State and a table of stub hooks, which that code obtains
 * through btapp_dun_hooks(). A target calls Reset before an input, reads the queues and counters
 * between blocks, and calls Flush at the end.
 */
#include "tests/fuzz/btapp_dun/dun_fuzz_hooks.h"

namespace dun_fuzz {
namespace {

State g_state;

gki_buf_q* rx_queue(uint8_t app) { return app < BTUI_DG_NUM_APPS ? &g_state.q[app] : nullptr; }
uint16_t port_handle(uint8_t app) { return static_cast<uint16_t>(0x50 + app); }
uint16_t mtu(uint8_t) { return 1000; }
int ppp_pid(int) { return -1; }
void set_ppp_pid(int, int) {}
int data_handle(int) { return -1; }
int data_port(int n) { return BTAPP_DUN_DATA_PORT_BASE + n; }
int count_tx_buf(int) { return 1; }
void ci_rx_ready(uint16_t) { ++g_state.rx_ready; }
void ci_control(uint16_t, uint8_t signals, uint8_t values) {
  // Counts only a raise of CD alone: signals carrying another bit as well, or a zero value that
  // drops CD, leave the counter unchanged.
  if (signals == BTAPP_DG_SIG_CD && values == BTAPP_DG_SIG_CD) ++g_state.cd_raised;
}
void close_app(uint8_t) {}
int send_data(int, const uint8_t*, uint16_t) { return 0; }
void setup_rx_flow(int, int) {}
bool btport_enabled() { return false; }
bool call_active() { return g_state.call_active; }
void modem_tx_ready(uint8_t) {}

// The order must match the struct's fields; ppp_pid, data_handle, data_port and count_tx_buf share
// one signature, so swapping them would still compile.
tBTAPP_DUN_HOOKS g_hooks = {rx_queue,    port_handle,   mtu,       ppp_pid,   set_ppp_pid,   data_handle,
                            data_port,   count_tx_buf,  ci_rx_ready, ci_control, close_app,   send_data,
                            setup_rx_flow, btport_enabled, call_active, modem_tx_ready};

}  // namespace

State& S() { return g_state; }
tBTAPP_DUN_HOOKS* Hooks() { return &g_hooks; }

void Reset() {
  // This empties the queue without freeing its buffers, so Flush must run first.
  for (auto& q : g_state.q) GKI_init_q(&q);
  g_state.cd_raised = 0;
  g_state.rx_ready = 0;
  g_state.call_active = false;
}

void Flush() {
  for (auto& q : g_state.q)
    while (void* p = GKI_dequeue(&q)) GKI_freebuf(p);
}

}  // namespace dun_fuzz

tBTAPP_DUN_HOOKS* btapp_dun_hooks() { return dun_fuzz::Hooks(); }
