// What the fuzz targets of the stack task share: the HCI, stack and
// application tasks they run in, the stack as a fresh input finds it, event
// and ACL buffers handled with the bytes past their payload poisoned, the
// release of what an input leaves queued (as a controller reset would let
// it go), and the end of an input: the HCI and application mailboxes
// drained through a target's checks, then every pool back to its free count.
//
// The transport's stand-ins come from tests/support/hci_task_doubles.cpp
// (packets for the HCI task go to its mailbox 2); each target defines
// USERIAL_GetLineSpeed and ksv_main_post_reset_init itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "tests/support/pool_check.h"

namespace stack_fuzz {

// Call from LLVMFuzzerInitialize: the fuzz guard, the kernel, the three
// tasks and the pool free counts of the clean state.
void Start();
zml::test::KernelTask& Hci();
zml::test::KernelTask& Btu();
zml::test::KernelTask& Appl();

// Start-up configuration and the device manager anew, L2CAP's control block
// cleared.
void StartStack();
// The device is up: ready, every local feature, room for eight commands.
void DeviceUp();

// Runs handle(p) with the bytes of p's buffer past its payload poisoned, so
// that a handler reading past the packet is caught.
void HandlePoisoned(BT_HDR* p, void (*handle)(BT_HDR*));
// A buffer of pool 2 holding one HCI event of n bytes (cut to its room), or
// nullptr when the pool is empty.
BT_HDR* NewEvent(const uint8_t* bytes, size_t n);
// One event handled as the stack task handles one from the HCI task.
void DeliverEvent(const uint8_t* bytes, size_t n);

// Feeds an input's records to the stack task (call it there): a byte n and
// n bytes of one HCI event as it came from the transport (fewer where the
// input ends), handed to deliver; n = 0xFF instead lets the next byte's
// count of seconds, modulo seconds_mod (1 where the input ends), pass.
// other, when given, may take a record kind of its own: it gets n and the
// reader and says whether it took the record. At most max_records records.
void FeedRecords(zml::ByteReader& in, size_t max_records, uint8_t seconds_mod,
                 void (*deliver)(const uint8_t*, size_t) = DeliverEvent,
                 bool (*other)(uint8_t n, zml::ByteReader& in) = nullptr);

// What an input leaves queued, released as a controller reset would:
// security requests waiting and the stored-key callback;
void ReleaseSecurity();
// every L2CAP link in use;
void ReleaseLinks();
// the page queue, the command queue, the stack task's timers and its
// mailbox 0.
void ReleaseCommandFlow();

// A command handed to the HCI task holds its opcode, its parameter length
// and exactly that many parameters (other packets pass).
void CheckCommand(const BT_HDR* p);

// Frees what waits in the HCI task's mailbox 2, each packet given to check
// first (when there is one).
void DrainHci(void (*check)(const BT_HDR*));
// The end of an input: the HCI task drained as above, then the application
// task's mailbox 1 (each message given to check_appl first), then the pool
// check.
void EndInput(void (*check_hci)(const BT_HDR*), void (*check_appl)(const BT_HDR*) = nullptr);

}  // namespace stack_fuzz
