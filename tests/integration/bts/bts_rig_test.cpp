// Two phones on one air, each running zmld with its framework socket layer
// played by zmlctl in the phone's namespace. A listens on an RFCOMM socket
// published under a UUID; B finds the channel by that UUID in A's records and
// connects; a megabyte goes each way through the two data ports at once and
// arrives byte for byte; each side closes. Clients of one daemon are kept
// apart, ten clients hold a socket each at once, and bad control messages
// leave the daemon serving.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace zml::rig {
namespace {

constexpr int kLimitS = 120;  // bound on waiting for a line (not a timing check)

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

class BtsRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
    for (const char* name : {"a", "b"}) {
      auto p = Phone::start(*air_, name, {}, &error);
      ASSERT_TRUE(p) << error;
      ASSERT_TRUE(p->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
      ASSERT_TRUE(p->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
      phones_.push_back(std::move(p));
    }
    for (auto& p : phones_) ASSERT_TRUE(WaitLog(*p, "local bdaddr ")) << p->program_log();
  }
  void TearDown() override {
    for (FILE* f : background_)
      if (f) pclose(f);
    for (auto& p : phones_) {
      EXPECT_EQ(p->stop_program(10), 0);
      const std::string log = p->program_log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
  }

  std::vector<std::string> Argv(const Phone& p, const std::vector<std::string>& args) {
    return rig::ZmlctlArgv(p, ZMLCTL_BINARY, 30000, args);
  }
  int Zmlctl(const Phone& p, const std::vector<std::string>& args, std::string* out) {
    return run_command(Argv(p, args), out);
  }
  // zmlctl in the background: standard input from a file (or none), standard
  // output and error to files of the phone's directory.
  std::string Background(const Phone& p, const std::vector<std::string>& args, const std::string& name,
                         const std::string& in = "/dev/null") {
    const std::string out = p.dir() + "/zmlctl-" + name + ".out";
    FILE* f = StartBackground(Argv(p, args), out, in, out + ".err");
    EXPECT_NE(f, nullptr);
    if (f) background_.push_back(f);
    return out;
  }
  static bool WaitFile(const std::string& path, const std::string& part, std::string* text) {
    return rig::WaitFile(path, part, text, std::chrono::seconds(kLimitS));
  }
  static bool WaitLog(const Phone& p, const std::string& part) {
    return rig::WaitLog(p, part, std::chrono::seconds(kLimitS));
  }
  // Waits for a background zmlctl to end; its exit status.
  int WaitBackground(size_t index) {
    if (index >= background_.size() || background_[index] == nullptr) return -1;
    const int st = pclose(background_[index]);
    background_[index] = nullptr;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Switches the phone on through zmlctl and returns its address.
  std::string PowerOn(const Phone& p) {
    std::string out;
    EXPECT_EQ(Zmlctl(p, {"power", "on", ";", "connectable", "on"}, &out), 0) << out << p.program_log();
    return ControllerOf(out);
  }

  std::unique_ptr<Air> air_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::vector<FILE*> background_;
};

// A listens by UUID, B connects by UUID; a megabyte each way at once through
// the data ports, byte for byte; B closes and A sees the disconnect, then
// A's listener takes a second connection and A closes it.
TEST_F(BtsRigTest, SocketByUuidCarriesAMegabyteEachWayAndClosesFromEachSide) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  const std::string addr_a = PowerOn(a);
  ASSERT_FALSE(addr_a.empty());
  PowerOn(b);
  constexpr size_t kSize = 1 << 20;
  const std::string data_a = RandomBytes(kSize, 1), data_b = RandomBytes(kSize, 2);
  const std::string in_a = a.dir() + "/send.bin", in_b = b.dir() + "/send.bin";
  std::ofstream(in_a, std::ios::binary) << data_a;
  std::ofstream(in_b, std::ios::binary) << data_b;

  const std::string out_a = Background(
      a, {"--agent", "auto", "sock", "listen", "0xABCD", "Test socket", ";", "sock", "cat", "1", std::to_string(kSize),
          ";", "sock", "send", "1", "k", ";", "sock", "accept", "1", ";", "sock", "recv", "1", ";", "sock", "close", "1"},
      "listen", in_a);
  std::string text;
  ASSERT_TRUE(WaitFile(out_a, "Record handle 0x", &text)) << text << ReadAll(out_a + ".err") << a.program_log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Listening socket 1 on channel ([0-9]+)"))) << text;
  const std::string channel = m[1].str();

  const std::string out_b = Background(
      b, {"--agent", "auto", "sock", "connect", addr_a, "0xABCD", ";", "sock", "cat", "1", std::to_string(kSize + 1), ";",
          "sock", "close", "1"},
      "connect", in_b);
  ASSERT_TRUE(WaitFile(out_b + ".err", "bytes sent", &text)) << text << ReadAll(out_b) << b.program_log();
  ASSERT_TRUE(WaitFile(out_a + ".err", "bytes sent", &text)) << text << a.program_log();
  EXPECT_EQ(WaitBackground(1), 0) << ReadAll(out_b + ".err");
  // B's output: the connection lines, then exactly A's bytes.
  const std::string got_b = ReadAll(out_b);
  EXPECT_NE(got_b.find("Channel " + channel + " for 0xABCD\n"), std::string::npos) << got_b.substr(0, 300);
  const std::string head_b = "Connected socket 1 to " + addr_a + " channel " + channel;
  const size_t at_b = got_b.find(head_b);
  ASSERT_NE(at_b, std::string::npos) << got_b.substr(0, 300);
  const size_t start_b = got_b.find('\n', at_b + head_b.size()) + 1;
  // A's sign that it has all of B's bytes comes last: then B closes.
  const std::string tail_b = "kClosed socket 1\n";
  ASSERT_GE(got_b.size(), start_b + kSize + tail_b.size());
  EXPECT_TRUE(got_b.compare(start_b, kSize, data_a) == 0) << "B received other bytes than A sent";
  EXPECT_EQ(got_b.substr(start_b + kSize), tail_b);

  // A received B's bytes, then B's close; its listener takes a second
  // connection from B, with a short message.
  ASSERT_TRUE(WaitFile(out_a + ".err", "Disconnected socket 1", &text)) << text << a.program_log();
  std::string got_a = ReadAll(out_a);
  const size_t start_a = got_a.find('\n', got_a.find("Accepted socket 1")) + 1;
  ASSERT_GE(got_a.size(), start_a + kSize);
  EXPECT_TRUE(got_a.compare(start_a, kSize, data_b) == 0) << "A received other bytes than B sent";

  std::string out;
  ASSERT_EQ(Zmlctl(b, {"sock", "connect", addr_a, channel, ";", "sock", "send", "1", "hello", "again", ";", "sock",
                       "recv", "1", "5"},
                   &out),
            1)
      << out;  // A closes before it sends: B's recv ends short
  EXPECT_NE(out.find("Connected socket 1"), std::string::npos) << out;
  ASSERT_TRUE(WaitFile(out_a, "Closed socket 1", &text)) << text << ReadAll(out_a + ".err");
  EXPECT_NE(text.find("Received 11 bytes on socket 1: hello again"), std::string::npos) << text;
  EXPECT_EQ(WaitBackground(0), 0) << ReadAll(out_a + ".err");
  EXPECT_NE(out.find("Disconnected socket 1"), std::string::npos) << out;
}

// Little-endian u32 words as hex for zmlctl's send verb.
std::string Le32(uint32_t v) {
  char t[9];
  std::snprintf(t, sizeof(t), "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return t;
}

// A second client of A's daemon names the first client's listening socket
// (the same socket id) in a close, a listen cancel and a disconnect
// acknowledgement: each finds no socket of its own and nothing happens; B
// then connects to the first client's channel and their data flows.
TEST_F(BtsRigTest, ASecondClientCannotTouchTheFirstClientsSocket) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  const std::string addr_a = PowerOn(a);
  ASSERT_FALSE(addr_a.empty());
  const std::string out_x =
      Background(a, {"--agent", "auto", "sock", "listen", "0xABCD", ";", "sock", "accept", "1", "120", ";",
                     "sock", "recv", "1", "4", ";", "sock", "send", "1", "pong"},
                 "x");
  std::string text;
  ASSERT_TRUE(WaitFile(out_x, "Record handle 0x", &text)) << text << ReadAll(out_x + ".err");

  std::string out;
  ASSERT_EQ(Zmlctl(a, {"register", "bts", ";", "send", "ZMLIF_BTS_RFC_CLOSE", "bts", Le32(5), Le32(1), ";", "send",
                       "ZMLIF_BTS_RFC_LISTEN_CANCEL", "bts", Le32(0), Le32(1), ";", "send", "ZMLIF_BTS_RFC_DISC_IND_ACK",
                       "bts", "00", Le32(5), Le32(1), ";", "send", "ZMLIF_BTS_RFC_BIND_REQ", "bts", Le32(0), Le32(1),
                       ";", "recv"},
                   &out),
            0)
      << out << a.program_log();
  // The second client's own requests are served (its bind of socket id 1).
  EXPECT_NE(out.find("ZMLIF_BTS_RFC_BIND_RSP"), std::string::npos) << out;
  ASSERT_TRUE(WaitLog(a, "channel not found scn 5, sock 1")) << a.program_log();
  ASSERT_TRUE(WaitLog(a, "bts channel already closed")) << a.program_log();

  PowerOn(b);
  // By UUID: the record query makes the link before the socket's channel.
  ASSERT_EQ(Zmlctl(b, {"--agent", "auto", "sock", "connect", addr_a, "0xABCD", ";", "sock", "send", "1",
                       "ping", ";", "sock", "recv", "1", "4"},
                   &out),
            0)
      << out << ReadAll(out_x) << ReadAll(out_x + ".err") << b.program_log();
  EXPECT_NE(out.find("Received 4 bytes on socket 1: pong"), std::string::npos) << out;
  ASSERT_TRUE(WaitFile(out_x, "Received 4 bytes on socket 1: ping", &text)) << text;
}

// Sockets by 128-bit UUIDs: A publishes two listeners whose UUIDs differ only
// in their last byte, the other one first; B's lookup by the second UUID
// finds its channel (not the first record's), and their data flows.
TEST_F(BtsRigTest, SocketBy128BitUuidFindsExactlyItsOwnRecord) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  const std::string addr_a = PowerOn(a);
  ASSERT_FALSE(addr_a.empty());
  const std::string other = "9a3f0c21-5b7e-4d11-a6c2-3e8f00d1e5b6";
  const std::string mine = "9A3F0C21-5B7E-4D11-A6C2-3E8F00D1E5B7";
  const std::string out_a =
      Background(a, {"--agent", "auto", "sock", "listen", other, "Other socket", ";", "sock", "listen", mine,
                     "My socket", ";", "sock", "accept", "2", "120", ";", "sock", "recv", "2", "4", ";", "sock", "send",
                     "2", "pong"},
                 "uuid128");
  std::string text;
  ASSERT_TRUE(WaitFile(out_a, "Listening socket 2", &text)) << text << ReadAll(out_a + ".err");
  ASSERT_TRUE(WaitFile(out_a, "Record handle 0x", &text)) << text << ReadAll(out_a + ".err");
  // Both records published before B looks.
  for (int i = 0; i < kLimitS * 20; ++i) {
    text = ReadAll(out_a);
    if (text.find("Record handle 0x") != text.rfind("Record handle 0x")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(text.find("Record handle 0x"), text.rfind("Record handle 0x")) << text;
  std::smatch m;
  static const std::regex re("Listening socket 2 on channel ([0-9]+)");
  ASSERT_TRUE(std::regex_search(text, m, re)) << text;
  const std::string chan = m[1].str();

  PowerOn(b);
  std::string out;
  ASSERT_EQ(Zmlctl(b, {"--agent", "auto", "sock", "connect", addr_a, mine, ";", "sock", "send", "1", "ping", ";", "sock",
                       "recv", "1", "4"},
                   &out),
            0)
      << out << ReadAll(out_a) << ReadAll(out_a + ".err") << b.program_log();
  EXPECT_NE(out.find("Channel " + chan + " for " + mine), std::string::npos) << out;
  EXPECT_NE(out.find("Received 4 bytes on socket 1: pong"), std::string::npos) << out;
  ASSERT_TRUE(WaitFile(out_a, "Received 4 bytes on socket 2: ping", &text)) << text;
  EXPECT_EQ(WaitBackground(0), 0) << ReadAll(out_a) << ReadAll(out_a + ".err");
}

// Ten clients of A each listen on a channel of their own; B connects a socket
// to each, and every client gets its own message and answers on its own
// socket.
TEST_F(BtsRigTest, TenClientsHoldASocketEachAtOnce) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  const std::string addr_a = PowerOn(a);
  ASSERT_FALSE(addr_a.empty());
  constexpr int kClients = 10;
  // Channels clear of those the daemon's own servers take at start.
  constexpr int kFirstChannel = 20;
  std::vector<std::string> outs;
  for (int i = 0; i < kClients; ++i) {
    char pong[8];
    std::snprintf(pong, sizeof(pong), "pong-%02d", i);
    const std::string in = a.dir() + "/pong" + std::to_string(i);
    std::ofstream(in) << pong;
    outs.push_back(Background(a, {"sock", "listen", std::to_string(kFirstChannel + i), ";", "sock", "cat", "1", "7"},
                              "c" + std::to_string(i), in));
  }
  std::string text;
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(WaitFile(outs[i], "Listening socket 1 on channel " + std::to_string(kFirstChannel + i), &text))
        << i << text << ReadAll(outs[i] + ".err") << a.program_log();
  // A's pairing prompt is answered by an agent on A's tunnel.
  const std::string agent = Background(a, {"--agent", "auto", "agent", "120"}, "agent");
  ASSERT_TRUE(WaitFile(agent, "Agent waiting", &text)) << text;

  PowerOn(b);
  std::vector<std::string> args = {"--agent", "auto", "name", "B"};
  for (int i = 0; i < kClients; ++i) {
    for (const std::string& w : {std::string(";"), std::string("sock"), std::string("connect"), addr_a,
                                 std::to_string(kFirstChannel + i)})
      args.push_back(w);
  }
  for (int i = 0; i < kClients; ++i) {
    char ping[8];
    std::snprintf(ping, sizeof(ping), "ping-%02d", i);
    for (const std::string& w : {std::string(";"), std::string("sock"), std::string("send"), std::to_string(i + 1),
                                 std::string(ping)})
      args.push_back(w);
  }
  for (int i = 0; i < kClients; ++i) {
    for (const std::string& w :
         {std::string(";"), std::string("sock"), std::string("recv"), std::to_string(i + 1), std::string("7")})
      args.push_back(w);
  }
  std::string out;
  ASSERT_EQ(Zmlctl(b, args, &out), 0) << out << b.program_log();
  for (int i = 0; i < kClients; ++i) {
    char pong[8], ping[8];
    std::snprintf(pong, sizeof(pong), "pong-%02d", i);
    std::snprintf(ping, sizeof(ping), "ping-%02d", i);
    EXPECT_NE(out.find("Received 7 bytes on socket " + std::to_string(i + 1) + ": " + pong), std::string::npos) << out;
    ASSERT_TRUE(WaitFile(outs[i] + ".err", "7 bytes sent, 7 received", &text)) << i << text;
    EXPECT_NE(ReadAll(outs[i]).find(ping), std::string::npos) << i << ReadAll(outs[i]);
  }
}

// Short, oversized and unknown control messages, a close of a socket that is
// not there and data sent to the port of a closed socket: each is refused
// or dropped with a log line and the client's next bind is served.
TEST_F(BtsRigTest, BadControlMessagesAndDataOnAClosedSocketLeaveTheDaemonServing) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  const std::string addr_a = PowerOn(a);
  ASSERT_FALSE(addr_a.empty());
  std::string out;
  ASSERT_EQ(Zmlctl(a, {"register", "bts", ";", "send", "ZMLIF_BTS_RFC_BIND_REQ", "bts", "01", ";", "send",
                       "ZMLIF_BTS_RFC_CON_REQ", "bts", "05", "0102", ";", "send-fill", "ZMLIF_BTS_RFC_LISTEN_REQ",
                       "bts", "3000", "0xff", ";", "send", "ZMLIF_BTS_L2C_LISTEN_REQ", "bts", "00", ";", "send",
                       "ZMLIF_BTS_RFC_CLOSE", "bts", Le32(5), Le32(9), ";", "send", "ZMLIF_BTS_RFC_BIND_REQ", "bts",
                       Le32(0), Le32(7), ";", "recv", "2"},
                   &out),
            0)
      << out << a.program_log();
  // The oversized listen is cut to the server's limit and read as a listen
  // of a port the client does not have: refused.
  EXPECT_NE(out.find("ZMLIF_BTS_RFC_LISTEN_RSP sub=BTS len=19 params=ff ff ff ff ff ff ff ff ff 01 00 00 00"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("ZMLIF_BTS_RFC_BIND_RSP sub=BTS len=14 params=00 00 00 00 .. .. 00 00 07 00 00 00")))
      << out;
  const std::string log = a.program_log();
  EXPECT_NE(log.find("ZMLIF_BTS_RFC_BIND_REQ: 1 parameter bytes, 8 needed"), std::string::npos) << log;
  EXPECT_NE(log.find("ZMLIF_BTS_RFC_CON_REQ: 3 parameter bytes, 23 needed"), std::string::npos) << log;
  EXPECT_NE(log.find("not implemented"), std::string::npos) << log;
  EXPECT_NE(log.find("channel not found scn 5, sock 9"), std::string::npos) << log;

  // A socket that B closed: its port takes no data any more, and the daemon
  // still serves a new socket to the same channel.
  const std::string out_x = Background(
      a, {"--agent", "auto", "sock", "listen", "0xABCD", ";", "sock", "accept", "1", "120", ";", "sock",
          "recv", "1", "3", ";", "sock", "accept", "1", "120", ";", "sock", "recv", "1", "3", ";", "sock", "send", "1",
          "ok"},
      "x");
  std::string text;
  ASSERT_TRUE(WaitFile(out_x, "Record handle 0x", &text)) << text << ReadAll(out_x + ".err");
  PowerOn(b);
  ASSERT_EQ(Zmlctl(b, {"--agent", "auto", "sock", "connect", addr_a, "0xABCD", ";", "sock", "send", "1",
                       "one", ";", "sock", "close", "1", ";", "data-connect", "9049"},
                   &out),
            1)
      << out << b.program_log();
  EXPECT_NE(out.find("cannot connect to @tzel.bt.zmlif.9049"), std::string::npos) << out;
  ASSERT_TRUE(WaitFile(out_x, "Received 3 bytes on socket 1: one", &text)) << text;
  ASSERT_EQ(Zmlctl(b, {"sock", "connect", addr_a, "0xABCD", ";", "sock", "send", "1", "two", ";", "sock", "recv", "1",
                       "2"},
                   &out),
            0)
      << out << b.program_log();
  ASSERT_TRUE(WaitFile(out_x, "Received 3 bytes on socket 1: two", &text)) << text << ReadAll(out_x + ".err");
}

// The independent peer: A's socket connects to the peer's echoing RFCOMM
// channel and gets its bytes back; the peer connects to A's listening socket,
// and bytes go both ways.
TEST_F(BtsRigTest, IndependentPeerEchoesOnBothSidesOfASocket) {
  if (std::string(ZML_PEER_BINARY).empty()) GTEST_SKIP() << "zml-peer not built (tools/packages.txt: bluez-source)";
  Phone& a = *phones_[0];
  const std::string addr_a = PowerOn(a);
  ASSERT_FALSE(addr_a.empty());
  std::string error, line;
  auto proc = PeerProcess::start(*air_, ZML_PEER_BINARY, "x", &error);
  ASSERT_TRUE(proc) << error;
  auto peer = StackDriver::connect_socket(proc->control_path(), 20000, &error);
  ASSERT_TRUE(peer) << error << proc->log();
  line = peer->lines().front();
  ASSERT_TRUE(event_field(line, "up") == "1" || peer->wait("^ready bdaddr=", 20000, &line)) << proc->log();
  const std::string addr_x = event_field(line, "bdaddr");
  ASSERT_TRUE(peer->command("rfcomm-server 4", "^rfcomm-server channel=4 ", 15000));
  ASSERT_TRUE(peer->command("scan page", "^cmd opcode=0x0c1a status=0x00$", 15000));

  std::string out;
  ASSERT_EQ(Zmlctl(a, {"--agent", "auto", "name", "A", ";", "sock", "connect", addr_x, "4", ";", "sock", "send", "1",
                       "echo", "me", ";", "sock", "recv", "1", "7", ";", "sock", "close", "1"},
                   &out),
            0)
      << out << proc->log() << a.program_log();
  EXPECT_NE(out.find("Received 7 bytes on socket 1: echo me"), std::string::npos) << out;
  ASSERT_TRUE(peer->wait("^conn handle=", 15000)) << proc->log();  // A's page of the peer
  ASSERT_TRUE(peer->wait("^rfcomm-data .*channel=4 len=7 bytes=6563686f206d65$", 15000)) << proc->log();

  const std::string out_a = Background(
      a, {"--agent", "auto", "sock", "listen", "6", ";", "sock", "accept", "1", "60", ";", "sock", "send", "1", "abc", ";",
          "sock", "recv", "1", "3"},
      "peer");
  std::string text;
  ASSERT_TRUE(WaitFile(out_a, "Listening socket 1 on channel 6", &text)) << text << ReadAll(out_a + ".err");
  // The first link goes with A's close; the peer pages A again.
  ASSERT_TRUE(peer->wait("^disconn handle=", 30000)) << proc->log();
  ASSERT_TRUE(peer->command("connect " + addr_a, "^connecting", 15000));
  ASSERT_TRUE(peer->wait("^conn handle=", 30000, &line)) << proc->log();
  const std::string ph = event_field(line, "handle");
  ASSERT_TRUE(peer->command("rfcomm-connect " + ph + " 6", "^rfcomm-connecting ", 15000)) << proc->log();
  ASSERT_TRUE(peer->wait("^rfcomm-conn .*channel=6 .*status=ok$", 30000)) << proc->log() << a.program_log();
  ASSERT_TRUE(WaitFile(out_a, "Accepted socket 1 from " + addr_x, &text)) << text << ReadAll(out_a + ".err");
  // A's three bytes reach the peer; the peer's own three reach A.
  ASSERT_TRUE(peer->wait("^rfcomm-data .*channel=6 len=3 bytes=616263$", 15000)) << proc->log();
  ASSERT_TRUE(peer->command("rfcomm-send " + ph + " 6 78797a", "^rfcomm-sent ", 15000));
  ASSERT_TRUE(WaitFile(out_a, "Received 3 bytes on socket 1: xyz", &text)) << text << ReadAll(out_a + ".err");
  EXPECT_EQ(WaitBackground(0), 0) << ReadAll(out_a + ".err");
}

}  // namespace
}  // namespace zml::rig
