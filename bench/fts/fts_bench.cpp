// FTP PUT and GET goodput of a 5 MB file against OBEX PUT goodput on the
// same air.
//
// Three phones: A runs zmld with its FTP server (zmlctl grants every access
// and answers the pairing and authorization prompts), C runs the stack
// driver's plain OBEX server, and B runs the stack driver: its file-transfer
// client PUTs and GETs the file to and from A, and its plain OBEX client PUTs
// the same file to C. B holds one link at a time (a limit of the air), so
// each step waits for the previous link to go. The three alternate in three
// runs so that a change in the machine's load falls on all; the ratios of the
// medians are printed (goal >= 0.9) with the load average beside them.
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using zml::rig::event_field;
// This is both the size of the object sent and the dividend of each goodput: 5242880 bytes in 10 s
// are 524288 bytes/s.
constexpr uint32_t kTotal = 5u << 20;
// kLineMs bounds the wait for a driver's reply to a short command. kTransferMs bounds the steps
// that span an FTP or OBEX connect or a whole transfer.
constexpr int kLineMs = 20000;
constexpr int kTransferMs = 600000;
constexpr int kRuns = 3;
constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";

int Fail(const std::string& why) {
  std::fprintf(stderr, "fts_bench: %s\n", why.c_str());
  return 1;
}
double Seconds(Clock::time_point t0, Clock::time_point t1) { return std::chrono::duration<double>(t1 - t0).count(); }

// A file that cannot be opened reads as an empty string, so WaitFile can poll an output file
// before the shell has created it.
std::string ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}
// Polls for up to 120 s (2400 times 50 ms) and reads the whole file each time, so text that was
// already there when the wait began counts too.
bool WaitFile(const std::string& path, const std::string& part) {
  for (int i = 0; i < 2400; ++i) {
    if (ReadFile(path).find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
// Starts zmlctl inside phone p through the launcher and returns at once; callers follow its
// progress with WaitFile on `out`. The single quotes carry a ";" through to zmlctl as an argument
// instead of ending the shell command, so no argument may hold a single quote itself. The pipe
// returned is the child's stdin, to which nothing is written, and it has to be given to pclose.
FILE* Zmlctl(const zml::rig::Phone& p, const std::vector<std::string>& args, const std::string& out) {
  std::string cmd = std::string("'") + kLauncher + "' exec '" + p.dir() + "' env 'ZML_PROPERTY_DIR=" +
                    p.property_dir() + "' '" + ZMLCTL_BINARY + "' --wait 10000 --timeout 60000";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >'" + out + "' 2>&1";
  return popen(cmd.c_str(), "w");
}

// B's link to the peer is gone (the air carries one link a phone at a time).
bool LinkGone(zml::rig::StackDriver* b, const std::string& peer) {
  // False means that 30 s passed without the event. The acl-watch command has to be sent to B
  // before the first call.
  return b->wait("^acl-down bdaddr=" + peer, 30000);
}

}  // namespace

int main() {
  const std::string why = zml::rig::rig_unavailable();
  if (!why.empty()) return Fail(why);
  std::string error;
  auto air = zml::rig::Air::start(&error);
  if (!air) return Fail(error);
  zml::rig::PhoneOptions legacy;
  // A alone gets this option, so the pairings with A and with C may prompt in different ways; both
  // prompt kinds are handled below.
  legacy.chip_args = {"--legacy"};
  auto pa = zml::rig::Phone::start(*air, "a", legacy, &error);
  auto pb = zml::rig::Phone::start(*air, "b", {}, &error);
  auto pc = zml::rig::Phone::start(*air, "c", {}, &error);
  if (!pa || !pb || !pc) return Fail(error);
  std::string object(kTotal, '\0');
  // The pattern moves on by one every 512 bytes: byte 0 is 0, and byte 512 is 3584 + 1, which is 1
  // modulo 256. Neighbouring blocks therefore differ, and the comparison after the GET notices a
  // lost or swapped one.
  for (uint32_t i = 0; i < kTotal; ++i) object[i] = static_cast<char>(i * 7 + (i >> 9));
  if (!pb->write_file("/mnt/sdcard/bench.bin", object)) return Fail("cannot write the object");
  zml::rig::run_command({"chown", "1002:1002", pb->fs("/mnt/sdcard/bench.bin")}, nullptr);

  if (!pa->run({ZMLD_BINARY, "-hb", "0"}, &error)) return Fail(error);
  std::string addr_a, addr_b, addr_c;
  auto b = zml::rig::StackDriver::start(*pb, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  auto c = zml::rig::StackDriver::start(*pc, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  // The drivers report the addresses of B and C themselves. A runs no driver, so its address comes
  // from zmlctl's output further down.
  if (!b || !c || !b->wait_up(30000, &addr_b) || !c->wait_up(30000, &addr_c)) return Fail("drivers not up " + error);
  std::vector<FILE*> bg;
  const std::string dm_out = pa->dir() + "/bench-dm.out", ftps_out = pa->dir() + "/bench-ftps.out",
                    agent_out = pa->dir() + "/bench-agent.out";
  // This zmlctl stays on as the agent after its first two commands, so it is there to answer A's
  // side of the pairing. Its output file is read three times: for "Connectable", for the address
  // and for "Paired with".
  bg.push_back(Zmlctl(*pa, {"--agent", "auto", "power", "on", ";", "connectable", "on", ";", "agent", "900"}, dm_out));
  if (!WaitFile(dm_out, "Connectable")) return Fail("A not connectable");
  std::smatch m;
  const std::string dm_text = ReadFile(dm_out);
  if (!std::regex_search(dm_text, m, std::regex("Controller ([0-9A-F:]{17})"))) return Fail("no address of A");
  addr_a = m[1].str();
  bg.push_back(Zmlctl(*pa, {"--agent", "auto", "ftps", "enable", ";", "ftps", "serve", "900"}, ftps_out));
  if (!WaitFile(ftps_out, "FTP server enabled")) return Fail("FTP server not enabled");
  std::string line;
  // The order matters: B registers for the security prompts and turns on link events before it
  // bonds, so that neither the prompt nor the later acl-down is missed.
  if (!b->command("sec-register", "^sec-register ", kLineMs) || !b->command("acl-watch", "^acl-watch ", kLineMs) ||
      !b->command("sec-bond " + addr_a + " -", "^sec-bond ", kLineMs) ||
      !b->wait("^sec-(pin|confirm)-request bdaddr=" + addr_a, kLineMs, &line))
    return Fail("no pairing");
  // The prompt B received picks the answer: a line that starts with "sec-pin" gets the PIN 0000,
  // otherwise the confirmation gets a 1. Both branches are true on failure.
  if (line.rfind("sec-pin", 0) == 0 ? !b->command("sec-pin " + addr_a + " 0000", "^sec-pin ", kLineMs)
                                    : !b->command("sec-confirm " + addr_a + " 1", "^sec-confirm ", kLineMs))
    return Fail("pairing not answered");
  // Both ends have to report success, B by its event and A through the agent's output, before the
  // test goes on.
  if (!b->wait("^sec-auth-complete bdaddr=" + addr_a + " status=0", kLineMs) || !WaitFile(dm_out, "Paired with"))
    return Fail("pairing failed");
  bg.push_back(Zmlctl(*pa, {"--agent", "auto", "agent", "900"}, agent_out));
  if (!WaitFile(agent_out, "Agent waiting")) return Fail("no agent");
  if (!c->command("connectable 1", "^connectable ", kLineMs) ||
      !c->command("obx-server 5 - 0", "^obx-server handle=", kLineMs))
    return Fail("OBEX server not started");
  if (!b->command("ftc-enable", "^ftc-enabled", kLineMs)) return Fail("client not enabled");
  // The link left by the bonding with A has to fall before B can bond with C.
  LinkGone(b.get(), addr_a);
  // B answers its own pairing prompts: bonded with C too before the runs,
  // both sides confirming.
  if (!c->command("sec-register", "^sec-register ", kLineMs)) return Fail("C's security");
  if (!b->command("sec-bond " + addr_c + " -", "^sec-bond ", kLineMs)) return Fail("no pairing with C");
  // Each driver is paired with the address it sees as its peer: B's prompt names C, and C's names
  // B.
  const std::vector<std::pair<zml::rig::StackDriver*, std::string>> sides = {{b.get(), addr_c}, {c.get(), addr_b}};
  for (const auto& [d, peer] : sides) {
    if (!d->wait("^sec-(pin|confirm)-request bdaddr=" + peer, kLineMs, &line)) return Fail("no prompt: " + peer);
    if (line.rfind("sec-pin", 0) == 0 ? !d->command("sec-pin " + peer + " 0000", "^sec-pin ", kLineMs)
                                      : !d->command("sec-confirm " + peer + " 1", "^sec-confirm ", kLineMs))
      return Fail("pairing with C not answered");
  }
  if (!b->wait("^sec-auth-complete bdaddr=" + addr_c + " status=0", kLineMs)) return Fail("pairing with C failed");
  LinkGone(b.get(), addr_c);

  std::vector<double> puts, gets, obxs;
  for (int run = 0; run < kRuns; ++run) {
    // FTP: connect, PUT, GET, close.
    if (!b->command("ftc-open " + addr_a, "^ftc-(open|close) ", kTransferMs, &line) ||
        line.rfind("ftc-open", 0) != 0)
      return Fail("FTP connect failed: " + line);
    // The clock starts once the FTP session is open, so connection setup does not count against
    // the goodput.
    auto t0 = Clock::now();
    if (!b->command("ftc-put bench.bin", "^ftc-put ", kTransferMs, &line) || line.find("status=0") == std::string::npos)
      return Fail("FTP PUT failed: " + line);
    auto t1 = Clock::now();
    // The file comes back under another name, so the comparison below reads what was received and
    // not the source of the PUT.
    if (!b->command("ftc-get bench.bin back.bin", "^ftc-get ", kTransferMs, &line) ||
        line.find("status=0") == std::string::npos)
      return Fail("FTP GET failed: " + line);
    auto t2 = Clock::now();
    // Compared after t2 was taken, so reading 5 MB back is not timed. A missing file reads as
    // empty and fails here too.
    if (ReadFile(pb->fs("/mnt/sdcard/back.bin")) != object) return Fail("FTP GET brought other bytes");
    b->command("ftc-close", "^ftc-close ", kLineMs);
    if (!LinkGone(b.get(), addr_a)) std::fprintf(stderr, "fts_bench: the link to A stayed\n");
    puts.push_back(kTotal / Seconds(t0, t1));
    gets.push_back(kTotal / Seconds(t1, t2));
    // OBEX: connect, PUT, disconnect.
    std::string h;
    // A connect that is closed or answered with another code leaves h empty and is tried again,
    // three times at most. A driver that gives no reply at all ends the benchmark at once.
    for (int attempt = 0; attempt < 3 && h.empty(); ++attempt) {
      if (!b->command("obx-connect " + addr_c + " 5 -", "^obx-connect handle=", kLineMs, &line)) return Fail("obx");
      const std::string hc = event_field(line, "handle");
      // The "( |$)" ends the number, so that handle=1 does not match the event of handle=12.
      if (!b->wait("^obx-cl-(connect|close) handle=" + hc + "( |$)", kTransferMs, &line)) return Fail("obx connect");
      if (line.find(" rsp=0x20 ") != std::string::npos) h = hc;
    }
    if (h.empty()) {
      std::string tail;
      const auto& l = b->lines();
      // Takes the last 15 driver lines for the error text; the test on the size keeps the unsigned
      // subtraction from wrapping when there are fewer.
      for (size_t i = l.size() > 15 ? l.size() - 15 : 0; i < l.size(); ++i) tail += l[i] + "\n";
      return Fail("OBEX connect failed: " + line + "\n" + tail);
    }
    t0 = Clock::now();
    // The reply to obx-put only acknowledges the command, hence the short limit. The obx-cl-put
    // event marks the end of the transfer, and the time runs up to it.
    if (!b->command("obx-put " + h + " bench.bin", "^obx-put ", kLineMs) ||
        !b->wait("^obx-cl-put handle=" + h + " rsp=0x20 ", kTransferMs, &line))
      return Fail("OBEX PUT failed");
    t1 = Clock::now();
    obxs.push_back(kTotal / Seconds(t0, t1));
    b->command("obx-disconnect " + h, "^obx-disconnect ", kLineMs);
    // The session's close is awaited first and then the fall of the link, so the next run's
    // ftc-open finds B without a link.
    b->wait("^obx-cl-close handle=" + h + "$", kTransferMs);
    LinkGone(b.get(), addr_c);
    std::fprintf(stderr, "run %d: FTP PUT %.0f, FTP GET %.0f, OBEX PUT %.0f bytes/s\n", run + 1, puts.back(),
                 gets.back(), obxs.back());
  }
  const double put = zml::bench::Median(puts), get = zml::bench::Median(gets), obx = zml::bench::Median(obxs);
  std::printf("OBEX PUT (stack driver to stack driver): %.0f bytes/s\n", obx);
  std::printf("FTP PUT (client module to zmld's server): %.0f bytes/s, ratio %.2f (goal >= 0.9)\n", put, put / obx);
  std::printf("FTP GET (client module from zmld's server): %.0f bytes/s, ratio %.2f (goal >= 0.9; load average %s)\n",
              get, get / obx, zml::bench::LoadAverage().c_str());
  b.reset();
  c.reset();
  pa->stop_program(10);
  // pclose blocks until its zmlctl exits, and these were started to stay for a long time, so zmld
  // is stopped before they are collected.
  for (FILE* f : bg) pclose(f);
  return 0;
}
