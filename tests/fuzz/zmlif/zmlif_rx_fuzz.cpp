// Fuzz target of the framework-interface server's receive path: a client
// registers one subsystem (chosen by the first input byte) and then sends
// the rest of the input as its byte stream, any message ids and lengths.
// The server runs in this process with its own thread, real sockets and the
// real control callbacks of the device-manager command subsystem and the
// tunnel; each input ends with the client's close, and the run waits for the
// detach that must follow, so a stream that leaves the server out of step
// shows as a hang or a sanitizer report.
#include <errno.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "adaptation/btapp/btapp_dm_cmd.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/server/zml_ifs_dtun.h"
#include "adaptation/zml-if/server/zml_ifs_int.h"
#include "adaptation/zml-if/server/zml_ifs_wrapper.h"
#include "kernel/byte_stream.h"
#include "platform/local_socket.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"

// The stack's side of the device-manager command subsystem: the vendor
// command is checked and answered at once with a completion built from its
// own bytes; the security mode and the timer do nothing.
uint8_t BTM_VendorSpecificCommand(uint16_t opcode, uint8_t param_len, const uint8_t* p, tBTM_VSC_CMPL_CB cb) {
  volatile uint8_t sink = 0;
  for (uint8_t i = 0; i < param_len; ++i) sink = sink ^ p[i];
  uint8_t ret[1 + 255];
  ret[0] = 0;
  for (uint8_t i = 0; i < param_len; ++i) ret[1 + i] = p[i];
  tBTM_VSC_CMPL cmpl{opcode, static_cast<uint16_t>(param_len + 1), ret};
  if (cb) cb(&cmpl);
  return BTM_CMD_STARTED;
}
void BTM_SetSecurityMode(uint8_t) {}
void btu_start_timer(timer_list_ent*, uint16_t, uint32_t) {}
void GKI_disable() {}
void GKI_enable() {}

namespace {

std::mutex mu;
std::condition_variable cv;
unsigned detached = 0;

// Only the server's own detach counts. A client may send the detach id in
// its stream too; that message reaches the callback like any other (its
// parameters lie in the server's receive buffer), leaves the client
// attached and must not let the run start the next input while the slot
// is still taken.
void note_detach(uint16_t id, const uint8_t* p) {
  if (id != ZMLIF_SUBSYSTEM_DETACHED || p == zml_ifs_cb.ctrl_rx_buf + ZMLIF_HDR_SIZE) return;
  std::lock_guard<std::mutex> l(mu);
  ++detached;
  cv.notify_all();
}

// Every byte a callback is told it has is read, so an overread shows.
void touch(const uint8_t* p, uint16_t n) {
  volatile uint8_t sink = 0;
  for (uint16_t i = 0; i < n; ++i) sink = sink ^ p[i];
}

void dm_cb(int h, uint16_t id, uint8_t* p) {
  touch(p, ZML_IF_CtrlParamLen());
  btapp_dm_on_rx_ctrl(h, id, p);
  note_detach(id, p);
}
void dtun_cb(int h, uint16_t id, uint8_t* p) {
  touch(p, ZML_IF_CtrlParamLen());
  dtun_receive_msg(h, id, p);
  note_detach(id, p);
}
void plain_cb(int, uint16_t id, uint8_t* p) {
  touch(p, ZML_IF_CtrlParamLen());
  note_detach(id, p);
}
void data_cb(int, uint8_t* p, uint32_t n) { touch(p, static_cast<uint16_t>(n)); }

void empty_method(const uint8_t* msg) {
  zml::ByteReader r(msg, DTUN_HDR_SIZE);
  r.skip(2);
  touch(msg, static_cast<uint16_t>(DTUN_HDR_SIZE + r.le16()));
}
tDTUN_METHOD_TBL table;

constexpr uint16_t kSubs[] = {ZMLIF_SUB_DM, ZMLIF_SUB_DTUN, ZMLIF_SUB_AG, ZMLIF_SUB_FMTX};

// The fuzzer's alarm signal (its time-out check, every -timeout/2 + 1
// seconds) has no restart flag: a blocking call of this thread may end
// early with EINTR or a short count, which is no fault of the server.
bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recv_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The control socket's name is fixed: a network namespace of our own
  // where we may have one.
  unshare(CLONE_NEWNET);
  char tmpl[] = "/tmp/zml-fuzz-props-XXXXXX";
  if (mkdtemp(tmpl)) setenv("ZML_PROPERTY_DIR", tmpl, 1);
  for (auto& h : table.handlers) h = empty_method;
  dtun_server_register_interface(0, &table);
  if (ZML_IF_ServerInit() != 0) std::abort();
  int handle;
  // The subsystem's own registration (which keeps the handle for its
  // answers), then the same subsystem with a wrapper that notes detaches.
  btapp_dm_cmd_init();
  ZML_IF_UnregisterSubSystem(ZMLIF_SUB_DM);
  ZML_IF_RegisterSubSystem(&handle, ZMLIF_SUB_DM, nullptr, dm_cb);
  ZML_IF_RegisterSubSystem(&handle, ZMLIF_SUB_DTUN, nullptr, dtun_cb);
  ZML_IF_RegisterSubSystem(&handle, ZMLIF_SUB_AG, data_cb, plain_cb);
  ZML_IF_RegisterSubSystemMultiClnt(ZMLIF_SUB_FMTX, nullptr, plain_cb);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t sub = kSubs[data[0] % 4];
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 500; ++tries) {
    fd = socket_local_client("tzel.bt.zmlif.9000", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    if (fd < 0) usleep(2000);  // the server thread is still starting
  }
  if (fd < 0) std::abort();
  const uint8_t reg[6] = {0x01, 0x10, 0x02, 0x00, static_cast<uint8_t>(sub), 0x00};
  if (!send_all(fd, reg, sizeof(reg))) std::abort();
  uint8_t answer[8];
  if (!recv_all(fd, answer, sizeof(answer)) || answer[6] != 0) std::abort();
  unsigned before;
  {
    std::lock_guard<std::mutex> l(mu);
    before = detached;
  }
  // The client reads what the server answers, as a real one does (one that
  // does not is cut off by the server once its socket stays full, which
  // would end the input early). The reader ends when the server closes the
  // socket at the detach.
  std::thread reader([fd] {
    uint8_t sink[512];
    ssize_t n;
    do {
      n = recv(fd, sink, sizeof(sink), 0);
    } while (n > 0 || (n < 0 && errno == EINTR));
  });
  // A send fails when the server closed the socket (an unregistration).
  send_all(fd, data + 1, size - 1);
  shutdown(fd, SHUT_WR);
  // Whatever the stream held, the end of it detaches the client.
  std::unique_lock<std::mutex> l(mu);
  if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return detached > before; })) std::abort();
  l.unlock();
  reader.join();
  close(fd);
  return 0;
}
