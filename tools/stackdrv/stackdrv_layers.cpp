// The stack driver's verb tables joined (one row a layer, in --help order),
// and the --help text built from them.
#include <cstdio>

#include "tools/stackdrv/stackdrv.h"
#include "tools/stackdrv/stackdrv_int.h"

// Gathers each layer's verb table into one array that serves both command lookup and the help
// text. The lookup in the driver's frame walks the rows in order and takes the first verb whose
// name matches, so names must be unique across all tables. A layer whose table has no row here can
// be neither called nor listed. Only pointers are held; the tables themselves stay with their
// layers.
const StackdrvVerbTable* const stackdrv_layers[] = {
    &stackdrv_base_verbs,
    &stackdrv_hci_verbs,
    &stackdrv_btm_verbs,
    &stackdrv_btm_link_verbs,
    &stackdrv_l2cap_verbs,
    &stackdrv_ertm_verbs,
    &stackdrv_sdp_verbs,
    &stackdrv_sco_verbs,
    &stackdrv_rfcomm_verbs,
    &stackdrv_bridge_verbs,
    &stackdrv_ftc_verbs,
    &stackdrv_sec_verbs,
    &stackdrv_gap_verbs,
    &stackdrv_dun_verbs,
    &stackdrv_sap_verbs,
    &stackdrv_obex_verbs,
    &stackdrv_pool_verbs,
    &stackdrv_avdt_verbs,
    &stackdrv_bta_verbs,
    &stackdrv_bpp_verbs,
    &stackdrv_bip_verbs,
    &stackdrv_bic_verbs,
    &stackdrv_pr_verbs,
    &stackdrv_avrc_verbs,
    &stackdrv_pan_verbs,
    &stackdrv_hid_verbs,
    &stackdrv_bta_av_verbs,
    &stackdrv_dm_verbs,
    &stackdrv_hf_verbs,
    &stackdrv_op_verbs,
    &stackdrv_jv_verbs,
};
// Derived from the array, so a new row is counted without further change.
const size_t stackdrv_num_layers = sizeof(stackdrv_layers) / sizeof(stackdrv_layers[0]);

// Called by main for --help before any socket, thread or daemon start-up, so it may rely on
// nothing but the constant tables.
void stackdrv_print_help() {
  // The text is itself the printf format, so a literal percent sign added to it would have to be
  // doubled.
  std::printf(
      "usage: zml-stackdrv [zmld's command line]\n"
      "       zml-stackdrv --help\n"
      "\n"
      "Starts exactly as zmld does (same options, bring-up to device up, properties and log),\n"
      "then takes one command a line on standard input and from clients of a local socket\n"
      "(ZML_STACKDRV_SOCKET, default /tmp/zml-stackdrv.sock; root and the driver's own user may\n"
      "connect), and prints one event a line on standard output and to every client (the daemon's\n"
      "own lines go to its log).\n"
      "\n"
      "Event lines: a word for the event, then key=value fields. Addresses as 00:AA:01:01:00:42,\n"
      "bytes as lower-case hex (- when empty), numbers in decimal, codes as 0x hex, texts in\n"
      "double quotes (\\\" \\\\ \\xNN escaped).\n"
      "  hello driver=zml-stackdrv up=0|1   to each socket client when it connects\n"
      "  up bdaddr=ADDR                     the device came up (bring-up or reset done)\n"
      "  error parse ... reason=WHY         a line that could not be read (unknown-verb, arguments,\n"
      "                                     too-long, control-character; with arg=N: missing,\n"
      "                                     number, range, address, hex, ...); the driver goes on\n"
      "  error verb=VERB status=STATUS      a call failed: the layer's result code, or not-up,\n"
      "                                     no-buffer, failed, ...\n"
      "Verbs that call the stack run in the stack task and answer not-up until the device is up.\n"
      "Arguments: ADDR 00:AA:01:01:00:42; numbers decimal or 0x hex; HEX pairs of hex digits.\n");
  for (size_t l = 0; l < stackdrv_num_layers; ++l) {
    const StackdrvVerbTable* t = stackdrv_layers[l];
    std::printf("\n%s:\n", t->layer);
    for (size_t v = 0; v < t->count; ++v) {
      const StackdrvVerb& verb = t->verbs[v];
      // Usage must be an empty string, not null, for a verb without arguments, since its first
      // character is tested to avoid a trailing space. The echo verb of L2CAP prints as
      // "l2cap-echo ADDR", then its help and, after an arrow, its event lines.
      std::printf("  %s%s%s\n      %s\n      -> %s\n", verb.name, verb.usage[0] ? " " : "", verb.usage, verb.help,
                  verb.events);
    }
  }
}
