// The capture file writer: file header, records and their lengths and flags,
// timestamps, reopening, file mode, refused paths, failed writes and the log
// lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "decoders/btsnoopdisp.h"
#include "decoders/btsnoopdisp_int.h"
#include "decoders/ksv_disp.h"
#include "main/trace.h"
#include "platform/properties.h"
#include "tests/support/pool_check.h"
#include "tests/unit/decoders/capture_reader.h"
#include "tests/unit/decoders/test_frames.h"

namespace {

using decoders_test::Capture;
using decoders_test::Frame;
using decoders_test::ReadCapture;
using decoders_test::Repeat;

// The Unix time in microseconds, shifted by the same fixed offset the writer's record timestamps
// carry, so the two can be compared directly as 64-bit numbers.
uint64_t NowSnoopUs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec) +
         0x00DCDDB30F2F8000ULL;
}

// Each test works in its own temporary directory. The open capture and ksv_target_mode are
// process-wide state, so TearDown closes the one and restores the other; otherwise a test would
// hand its capture to the next.
class BtsnoopTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zml-btsnoop-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    saved_mode_ = ksv_target_mode.load();
    ksv_target_mode = KSV_TARGET_MODE_DEFAULT;
  }
  void TearDown() override {
    // Close comes before the directory is removed, and does nothing harmful when the test has
    // already closed the capture or never opened one.
    DispBtSnoopClose();
    ksv_target_mode = saved_mode_;
    // With an error_code, remove_all reports failure through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    KernelTest::TearDown();
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  // Opens a capture in the test's directory and returns its path for reading back. It uses EXPECT
  // because the ASSERT macros only work in functions returning void, so a failed open is recorded
  // and the test carries on.
  std::string Open(const char* name = "cap.cfa") {
    const std::string p = Path(name);
    EXPECT_EQ(1, btsnoop_open_path(p.c_str()));
    return p;
  }

  std::string dir_;
  uint8_t saved_mode_ = 0;
};

TEST_F(BtsnoopTest, FileStartsWithTheSixteenByteHeader) {
  const std::string p = Open();
  const std::vector<uint8_t> kHeader = {
      'b', 't', 's', 'n', 'o', 'o', 'p', 0x00,  // identification
      0x00, 0x00, 0x00, 0x01,                   // version 1
      0x00, 0x00, 0x03, 0xEA,                   // datalink 1002
  };
  // Read while the capture is still open: the header must have reached the file by the time the
  // open returns, not at close.
  EXPECT_EQ(kHeader, decoders_test::ReadFileBytes(p));
  EXPECT_EQ(1, DispBtSnoopIsOpen());
}

// The expected length is one type byte, the packet header, and the count in the length field. The
// header is 3 bytes for a command, 2 for an event, 4 for ACL and 3 for SCO, so 27 ACL data bytes
// give 1 + 4 + 27 = 32. In the flags, bit 0 means received and bit 1 means command or event: 2 for
// a command, 3 for an event, 1 or 0 for data.
TEST_F(BtsnoopTest, RecordsTakeTheirLengthFromThePacketsOwnLengthField) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;  // what the buffer holds after the H4 type
    int kind;                      // 0 command, 1 event, 2 ACL, 3 SCO
    // Used only for ACL and SCO. Commands and events have writers without a direction argument,
    // since the packet type already settles it.
    BOOLEAN rcvd;
    uint32_t orig_len;
    uint32_t flags;
    std::vector<uint8_t> record_start;  // first bytes of the record's data
  };
  const std::vector<Case> cases = {
      // HCI Reset: opcode 0x0C03, no parameters.
      {"reset", {0x03, 0x0C, 0x00}, 0, FALSE, 4, 2, {0x01, 0x03, 0x0C, 0x00}},
      // Event 0x07 (Remote Name Request Complete) with 255 parameter bytes.
      {"event 255", decoders_test::Concat({{0x07, 0xFF}, Repeat(0x41, 255)}), 1, TRUE, 258, 3, {0x04, 0x07, 0xFF}},
      // Received ACL: handle 0x0001 start, 27 data bytes.
      {"acl in", decoders_test::Concat({{0x01, 0x20, 0x1B, 0x00}, Repeat(0x5A, 27)}), 2, TRUE, 32, 1,
       {0x02, 0x01, 0x20, 0x1B, 0x00}},
      // The same ACL packet sent.
      {"acl out", decoders_test::Concat({{0x01, 0x20, 0x1B, 0x00}, Repeat(0x5A, 27)}), 2, FALSE, 32, 0,
       {0x02, 0x01, 0x20, 0x1B, 0x00}},
      // ACL length 0x0102 read least significant byte first.
      {"acl 258", decoders_test::Concat({{0x02, 0x20, 0x02, 0x01}, Repeat(0x33, 258)}), 2, TRUE, 263, 1,
       {0x02, 0x02, 0x20, 0x02, 0x01}},
      // SCO handle 0x0006, 10 data bytes, both ways.
      {"sco in", decoders_test::Concat({{0x06, 0x00, 0x0A}, Repeat(0x77, 10)}), 3, TRUE, 14, 1, {0x03, 0x06, 0x00, 0x0A}},
      {"sco out", decoders_test::Concat({{0x06, 0x00, 0x0A}, Repeat(0x77, 10)}), 3, FALSE, 14, 0, {0x03, 0x06, 0x00, 0x0A}},
      // Bytes in the buffer beyond the length field are not part of the record.
      {"cmd with slack", {0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x08, 0x00, 0xEE, 0xEE}, 0, FALSE, 9, 2,
       {0x01, 0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x08, 0x00}},
  };
  const std::string p = Open();
  // Taken before the first write and again after the last one, so every record's timestamp must
  // lie between the two, ends included.
  const uint64_t before = NowSnoopUs();
  for (const Case& c : cases) {
    Frame f(c.payload, 4);
    const uint8_t* d = bt_hdr_payload(f.hdr());
    switch (c.kind) {
      case 0: DispBtSnoopCmd(d, f.hdr()->len); break;
      case 1: DispBtSnoopEvt(d, f.hdr()->len); break;
      case 2: DispBtSnoopAclData(d, f.hdr()->len, c.rcvd); break;
      default: DispBtSnoopScoData(d, f.hdr()->len, c.rcvd); break;
    }
  }
  const uint64_t after = NowSnoopUs();
  const Capture cap = ReadCapture(p);
  ASSERT_TRUE(cap.header_ok);
  EXPECT_EQ(0u, cap.trailing);
  // Fatal on a mismatch, because the loop below indexes the records by the case number.
  ASSERT_EQ(cases.size(), cap.records.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto& r = cap.records[i];
    EXPECT_EQ(cases[i].orig_len, r.orig_len);
    EXPECT_EQ(cases[i].orig_len, r.incl_len);
    EXPECT_EQ(cases[i].flags, r.flags);
    EXPECT_EQ(0u, r.drops);
    EXPECT_GE(r.timestamp, before);
    EXPECT_LE(r.timestamp, after);
    // Guards the iterator arithmetic below. The comparison of the rest starts at the second byte
    // of the record, since the type byte is added by the writer and is not in the payload. It runs
    // for the record's length, so the two slack bytes of the last case are never compared.
    ASSERT_GE(r.data.size(), cases[i].record_start.size());
    EXPECT_EQ(cases[i].record_start,
              std::vector<uint8_t>(r.data.begin(), r.data.begin() + cases[i].record_start.size()));
    // The rest is the packet exactly as the buffer held it.
    EXPECT_TRUE(std::equal(r.data.begin() + 1, r.data.end(), cases[i].payload.begin()));
  }
}

// orig_len keeps what the packet claims, while incl_len counts what was really there plus the type
// byte. The command claims 1 + 3 + 16 = 20 bytes but its buffer holds 5, so 6 are stored. In the
// last case the ACL length field itself is incomplete, so there is no claim to follow and both
// lengths are 1 + 3 = 4.
TEST_F(BtsnoopTest, PacketLongerThanItsBufferIsRecordedCutShortWithoutReadingPastIt) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    int kind;
    uint32_t orig_len;
    uint32_t incl_len;
  };
  const std::vector<Case> cases = {
      // Command claiming 16 parameter bytes, 2 present.
      {"cmd", {0x0B, 0x04, 0x10, 0xAA, 0xBB}, 0, 20, 6},
      // Event claiming 200 parameter bytes, 1 present.
      {"evt", {0x0F, 0xC8, 0x00}, 1, 203, 4},
      // ACL claiming 0x0400 bytes, 3 present.
      {"acl", {0x01, 0x20, 0x00, 0x04, 0x01, 0x02, 0x03}, 2, 1029, 8},
      // SCO claiming 48 bytes, none present.
      {"sco", {0x06, 0x00, 0x30}, 3, 52, 4},
      // Not even the header: the bytes there are are the record.
      {"acl header cut", {0x01, 0x20, 0x00}, 2, 4, 4},
  };
  const std::string p = Open();
  for (const Case& c : cases) {
    Frame f(c.payload);  // exactly sized: a read past the end is caught by the sanitizer
    const uint8_t* d = bt_hdr_payload(f.hdr());
    switch (c.kind) {
      case 0: DispBtSnoopCmd(d, f.hdr()->len); break;
      case 1: DispBtSnoopEvt(d, f.hdr()->len); break;
      case 2: DispBtSnoopAclData(d, f.hdr()->len, TRUE); break;
      default: DispBtSnoopScoData(d, f.hdr()->len, TRUE); break;
    }
  }
  const Capture cap = ReadCapture(p);
  // No leftover bytes: the reader advances by the stored length, so an incl_len that disagreed
  // with the bytes written would show up here or in the record count.
  EXPECT_EQ(0u, cap.trailing);
  ASSERT_EQ(cases.size(), cap.records.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(cases[i].orig_len, cap.records[i].orig_len);
    EXPECT_EQ(cases[i].incl_len, cap.records[i].incl_len);
  }
}

TEST_F(BtsnoopTest, WithNoFileOpenRecordsProduceNothingAndNoError) {
  zml::test::LogCapture log;
  EXPECT_EQ(0, DispBtSnoopIsOpen());
  Frame cmd({0x03, 0x0C, 0x00});
  DispHciCmd(cmd.hdr());
  // A command's bytes go to the event writer on purpose. With nothing open the content does not
  // matter, only that the call stays silent.
  DispBtSnoopEvt(bt_hdr_payload(cmd.hdr()), cmd.hdr()->len);
  EXPECT_EQ(0, DispBtSnoopClose());
  for (const auto& l : log.Lines()) EXPECT_EQ(std::string::npos, l.text.find("fail")) << l.text;
  EXPECT_FALSE(log.Contains("Closing snoop log file"));
}

TEST_F(BtsnoopTest, OpeningTwiceClosesTheFirstFileAndStartsAFreshOne) {
  const std::string first = Open("first.cfa");
  Frame cmd({0x03, 0x0C, 0x00});
  DispHciCmd(cmd.hdr());
  const std::string second = Open("second.cfa");
  DispHciCmd(cmd.hdr());
  DispHciCmd(cmd.hdr());
  // The first file keeps exactly the record written before the switch. Both later commands must
  // land in the second file, though nobody closed the first one explicitly.
  EXPECT_EQ(1u, ReadCapture(first).records.size());
  const Capture cap2 = ReadCapture(second);
  EXPECT_TRUE(cap2.header_ok);
  EXPECT_EQ(2u, cap2.records.size());

  // The same name again: the file is truncated to a fresh header.
  Open("second.cfa");
  // The two records written earlier under this name are gone, and only the 16 header bytes remain.
  const Capture again = ReadCapture(second);
  EXPECT_TRUE(again.header_ok);
  EXPECT_TRUE(again.records.empty());
  EXPECT_EQ(0u, again.trailing);
}

TEST_F(BtsnoopTest, CaptureIsReadableByItsOwnerOnly) {
  // With the umask cleared, the mode seen below comes from the writer itself. Under a common umask
  // such as 022 or 077, part or all of the narrowing could be the environment's doing.
  const mode_t old_umask = umask(0);
  const std::string fresh = Open("fresh.cfa");
  struct stat st {};
  ASSERT_EQ(0, stat(fresh.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);

  // An existing world-readable file at the name is narrowed too.
  const std::string existing = Path("existing.cfa");
  // The cleared umask also lets this file really start out as 0666, so 0600 afterwards proves that
  // opening changed the mode of an existing file.
  int fd = open(existing.c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  Open("existing.cfa");
  ASSERT_EQ(0, stat(existing.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  umask(old_umask);
}

TEST_F(BtsnoopTest, SymbolicLinkAtTheNameIsNotFollowed) {
  const std::string target = Path("victim");
  {
    int fd = open(target.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, write(fd, "keep", 4));
    close(fd);
  }
  const std::string link = Path("link.cfa");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  zml::test::LogCapture log;
  EXPECT_EQ(0, btsnoop_open_path(link.c_str()));
  EXPECT_EQ(0, DispBtSnoopIsOpen());
  // The target must be neither truncated nor given a header, so its four bytes are compared in
  // full, beyond checking that the open was refused.
  EXPECT_EQ((std::vector<uint8_t>{'k', 'e', 'e', 'p'}), decoders_test::ReadFileBytes(target));
  EXPECT_TRUE(log.Contains("DispBtSnoopOpen: Unable to open snoop log file", "BTSNOOP-DISP"));
}

// The log order is part of what is checked. The successful open, the two queries and the close
// give one line each, and the failed open gives three: the path, the system error and the refusal.
// That makes seven.
TEST_F(BtsnoopTest, OpenCloseAndQueryLogAtErrorWithTheirTag) {
  zml::test::LogCapture log;
  const std::string p = Path("cap.cfa");
  ASSERT_EQ(1, btsnoop_open_path(p.c_str()));
  EXPECT_EQ(1, DispBtSnoopIsOpen());
  EXPECT_EQ(0, DispBtSnoopClose());
  EXPECT_EQ(0, DispBtSnoopIsOpen());
  EXPECT_EQ(0, btsnoop_open_path(Path("no/such/dir.cfa").c_str()));

  const auto lines = log.Matching("", "BTSNOOP-DISP");
  std::vector<std::string> texts;
  for (const auto& l : lines) {
    EXPECT_EQ(6, l.prio) << l.text;  // ERROR
    texts.push_back(l.text);
  }
  // Fatal, because the lines below are picked by fixed index.
  ASSERT_EQ(7u, texts.size());
  EXPECT_EQ("DispBtSnoopOpen: snoop log file = " + p + "\n", texts[0]);
  // The descriptor number depends on what else the process has open, so only the prefix is fixed
  // here, and the next check rules out -1.
  EXPECT_EQ(0u, texts[1].find("DispBtSnoopIsOpen: snoop fd = "));
  EXPECT_NE("DispBtSnoopIsOpen: snoop fd = -1\n", texts[1]);
  EXPECT_EQ("DispBtSnoopClose: Closing snoop log file\n", texts[2]);
  EXPECT_EQ("DispBtSnoopIsOpen: snoop fd = -1\n", texts[3]);
  EXPECT_EQ("DispBtSnoopOpen: snoop log file = " + Path("no/such/dir.cfa") + "\n", texts[4]);
  // The system's error, a log line as every line of the daemon.
  EXPECT_EQ("open: No such file or directory", texts[5]);
  EXPECT_EQ("DispBtSnoopOpen: Unable to open snoop log file\n", texts[6]);
}

// No capture is open, so the lines show fd = -1: each writer logs before it gives up for lack of a
// file. The threshold is strict, so level 4 stays quiet and level 5 logs.
TEST_F(BtsnoopTest, RecordWritersLogTheirDebugLineOnlyAboveLevelFour) {
  const uint8_t saved = appl_trace_level.load();
  Frame acl({0x01, 0x20, 0x00, 0x00});
  Frame sco({0x06, 0x00, 0x00});
  Frame cmd({0x03, 0x0C, 0x00});
  Frame evt({0x0E, 0x00});
  for (uint8_t level : {uint8_t{4}, uint8_t{5}}) {
    appl_trace_level = level;
    // Created inside the loop so that each level is judged by the lines logged during its own
    // pass.
    zml::test::LogCapture log;
    DispHciCmd(cmd.hdr());
    DispHciEvt(evt.hdr());
    DispHciAclData(acl.hdr(), DISP_DIR_RCVD);
    DispHciScoData(sco.hdr(), DISP_DIR_RCVD);
    const bool want = level > 4;
    EXPECT_EQ(want, log.Contains("DispBtSnoopCmd: fd = -1")) << int(level);
    EXPECT_EQ(want, log.Contains("DispBtSnoopEvt: fd = -1")) << int(level);
    EXPECT_EQ(want, log.Contains("DispBtSnoopAcldata: fd = -1")) << int(level);
    EXPECT_EQ(want, log.Contains("DispBtSnoopScodata: fd = -1")) << int(level);
  }
  appl_trace_level = saved;
}

TEST_F(BtsnoopTest, HeaderThatCannotBeWrittenLeavesNothingOpen) {
  zml::test::LogCapture log;
  // /dev/full can be opened but every write to it fails with ENOSPC, which reaches the failure
  // after a successful open. The descriptor must then be closed again and not left as the current
  // capture.
  EXPECT_EQ(0, btsnoop_open_path("/dev/full"));
  EXPECT_EQ(0, DispBtSnoopIsOpen());
  EXPECT_TRUE(log.Contains("Unable to write snoop log file header", "BTSNOOP-DISP"));
  struct stat st {};
  ASSERT_EQ(0, stat("/dev/full", &st));
  EXPECT_EQ(0666u, st.st_mode & 0777) << "the device's own mode is left alone";
}

// A blocking open of a FIFO for writing waits until a reader appears, so a writer that opened it
// that way would hang this test instead of failing it.
TEST_F(BtsnoopTest, PipeWithoutReaderIsRefusedInsteadOfWaitedFor) {
  const std::string fifo = Path("fifo.cfa");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(0, btsnoop_open_path(fifo.c_str()));
  EXPECT_EQ(0, DispBtSnoopIsOpen());
}

TEST_F(BtsnoopTest, FullPipeClosesTheCaptureAfterTheLastWholeRecord) {
  const std::string fifo = Path("fifo.cfa");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // The reader has to exist before the capture opens, as the previous test shows. O_NONBLOCK keeps
  // this open from waiting for a writer in turn.
  const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  ASSERT_EQ(1, btsnoop_open_path(fifo.c_str()));

  zml::test::LogCapture log;
  // ACL packets of 1000 data bytes until the pipe is full and the writer gives up.
  Frame acl(decoders_test::Concat({{0x01, 0x20, 0xE8, 0x03}, Repeat(0x42, 1000)}));
  int sent = 0;
  // Each record takes 24 bytes of record header and 1005 of data, 1029 in all. Nobody drains the
  // pipe, so it fills and a write fails, which closes the capture and ends the loop. The bound of
  // 10000 stops the loop if the capture never closes.
  while (DispBtSnoopIsOpen() == 1 && sent < 10000) {
    DispHciAclData(acl.hdr(), DISP_DIR_SENT);
    ++sent;
  }
  EXPECT_EQ(0, DispBtSnoopIsOpen());
  EXPECT_TRUE(log.Contains("write to snoop log file failed", "BTSNOOP-DISP"));

  std::vector<uint8_t> got;
  uint8_t chunk[4096];
  // The capture has closed its end by now, so read returns 0 once the pipe is drained. Draining
  // must come before closing rd, since the unread bytes are lost with the last descriptor.
  ssize_t n;
  while ((n = read(rd, chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
  close(rd);
  const Capture cap = decoders_test::ParseCapture(got);
  EXPECT_TRUE(cap.header_ok);
  EXPECT_EQ(0u, cap.trailing) << "a record was cut short";
  // The packet that made the write fail is counted in sent but must leave no record, hence one
  // less.
  EXPECT_EQ(static_cast<size_t>(sent - 1), cap.records.size());
}

TEST_F(BtsnoopTest, ShortWriteToAFileCutsItBackToWholeRecordsAndCloses) {
  const std::string p = Open();
  Frame acl(decoders_test::Concat({{0x01, 0x20, 0xE8, 0x03}, Repeat(0x42, 1000)}));
  DispHciAclData(acl.hdr(), DISP_DIR_SENT);

  // Let the file grow by less than one more record.
  struct sigaction ign {}, old_act {};
  // The default action of SIGXFSZ ends the process. Ignored, a write beyond the limit returns an
  // error that the writer can handle.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old_act);
  rlimit old_lim{};
  getrlimit(RLIMIT_FSIZE, &old_lim);
  rlimit lim = old_lim;
  // The file now holds 16 + 1029 = 1045 bytes and may grow to 1974, so 929 bytes of the next
  // 1029-byte record fit. Only the soft limit is lowered, which lets the old value be restored
  // without privileges.
  lim.rlim_cur = 16 + 2 * 1029 - 100;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
  zml::test::LogCapture log;
  DispHciAclData(acl.hdr(), DISP_DIR_SENT);
  // The limit covers every file the process writes, so it is lifted right after the one write it
  // is meant for.
  setrlimit(RLIMIT_FSIZE, &old_lim);
  sigaction(SIGXFSZ, &old_act, nullptr);

  EXPECT_EQ(0, DispBtSnoopIsOpen());
  EXPECT_TRUE(log.Contains("write to snoop log file failed", "BTSNOOP-DISP"));
  DispHciAclData(acl.hdr(), DISP_DIR_SENT);  // closed now: nothing more goes in
  const Capture cap = ReadCapture(p);
  EXPECT_TRUE(cap.header_ok);
  EXPECT_EQ(1u, cap.records.size());
  // The 929 bytes that did fit must have been cut off again, leaving a file that ends at the first
  // record.
  EXPECT_EQ(0u, cap.trailing);
}

// Both threads write to one capture without any locking of their own. The two kinds differ in
// length and fill byte, so mixed writes would either break the chain of record lengths or show
// foreign bytes in a payload.
TEST_F(BtsnoopTest, RecordsFromTwoThreadsNeverInterleave) {
  const std::string p = Open();
  constexpr int kEach = 400;
  // The HCI task's received events and the sending thread's ACL packets.
  std::thread rx([] {
    Frame evt(decoders_test::Concat({{0x0E, 0x40}, Repeat(0x11, 0x40)}));
    for (int i = 0; i < kEach; ++i) DispHciEvt(evt.hdr());
  });
  std::thread tx([] {
    Frame acl(decoders_test::Concat({{0x01, 0x20, 0x00, 0x02}, Repeat(0x22, 0x200)}));
    for (int i = 0; i < kEach; ++i) DispHciAclData(acl.hdr(), DISP_DIR_SENT);
  });
  rx.join();
  tx.join();
  const Capture cap = ReadCapture(p);
  EXPECT_EQ(0u, cap.trailing);
  ASSERT_EQ(2u * kEach, cap.records.size());
  for (const auto& r : cap.records) {
    if (r.data[0] == 0x04) {
      // Skips the type byte and the 2-byte event header; the ACL branch skips the type byte and 4
      // header bytes. Comparing whole vectors checks the data length as well as the fill.
      EXPECT_EQ(Repeat(0x11, 0x40), std::vector<uint8_t>(r.data.begin() + 3, r.data.end()));
    } else {
      EXPECT_EQ(Repeat(0x22, 0x200), std::vector<uint8_t>(r.data.begin() + 5, r.data.end()));
    }
  }
}

// The writer never pauses, so some of its packets arrive while no capture is open and are dropped.
// How many records each file gets depends on scheduling, so only a good header and the absence of
// a partial record are checked.
TEST_F(BtsnoopTest, ReopeningWhileAnotherThreadWritesLeavesEveryFileWhole) {
  std::atomic<bool> done{false};
  std::atomic<unsigned> written{0};
  std::thread tx([&] {
    Frame acl(decoders_test::Concat({{0x01, 0x20, 0x00, 0x01}, Repeat(0x33, 0x100)}));
    while (!done.load()) {
      DispHciAclData(acl.hdr(), DISP_DIR_SENT);
      ++written;
    }
  });
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "cap" + std::to_string(i) + ".cfa";
    paths.push_back(Open(name.c_str()));
    // The writer has gone through at least two writes since the reopen
    // (bounded wait), so every file sees writes racing the next reopen.
    const unsigned at_open = written.load();
    for (int w = 0; w < 10000 && written.load() < at_open + 2; ++w) std::this_thread::yield();
    // Every third round closes explicitly, and the other rounds leave the file open for the next
    // Open to replace, so both ways of ending a capture race with the writer.
    if (i % 3 == 0) DispBtSnoopClose();
  }
  done = true;
  // The writer is joined before the final close and before the files are read, so nothing can
  // still be appending to them.
  tx.join();
  DispBtSnoopClose();
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const Capture cap = ReadCapture(path);
    EXPECT_TRUE(cap.header_ok);
    EXPECT_EQ(0u, cap.trailing);
  }
}

TEST_F(BtsnoopTest, FileNameIsTheLocalTimeOfOpeningOrNoTime) {
  const char* old_tz = getenv("TZ");
  // Copied at once, because setenv may invalidate the string getenv returned. Afterwards old_tz
  // only tells whether TZ was set at all, so an unset variable is unset again and not left empty.
  const std::string saved_tz = old_tz ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  // Makes the C library take up the changed TZ. With an offset of zero, local time equals UTC and
  // the expected names hold on any machine.
  tzset();
  struct Case {
    time_t t;
    const char* path;
  };
  for (const Case& c : {Case{1299506709, "/mnt/sdcard/2011-03-07-14-05-09.cfa"},
                        Case{946684800, "/mnt/sdcard/2000-01-01-00-00-00.cfa"},
                        Case{4102444799, "/mnt/sdcard/2099-12-31-23-59-59.cfa"}}) {
    char path[BTSNOOP_PATH_MAX];
    btsnoop_build_path(path, &c.t);
    EXPECT_STREQ(c.path, path);
  }
  char path[BTSNOOP_PATH_MAX];
  // A null time selects the fixed name in the same directory.
  btsnoop_build_path(path, nullptr);
  EXPECT_STREQ("/mnt/sdcard/no_time.cfa", path);
  if (old_tz)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Only the exact value opens a capture: 11 would pass a check of the first character alone, and 2
// or yes would pass a test for anything that looks enabled. The log check also catches an open
// that was tried and failed, which the return value alone would hide.
TEST_F(BtsnoopTest, PropertyOtherThanOneOpensNoCapture) {
  zml::test::LogCapture log;
  for (const char* value : {"", "0", "2", "yes", "11"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(0, property_set(BTSNOOP_CAPTURE_PROPERTY, value));
    EXPECT_EQ(0, DispBtSnoopInitFromProperty());
    EXPECT_FALSE(log.Contains("DispBtSnoopOpen"));
  }
}

}  // namespace
