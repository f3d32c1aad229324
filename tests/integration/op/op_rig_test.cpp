// Object push between two phones on one air, each running zmld with its
// framework side played by zmlctl: A builds a card from its contacts
// database and pushes it to B, B stores it in its own database (read back
// with sqlite3); A pulls B's owner card; A and B exchange cards (2.1 one
// way, 3.0 the other); a file of several cards is split beside itself; names
// a peer sends are kept as plain names in the exchange folder. tshark
// decodes every OBEX packet of the capture with nothing malformed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";
constexpr const char* kDb = "/data/data/com.android.providers.contacts/databases/contacts2.db";

class OpRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
    for (const char* name : {"a", "b"}) {
      auto p = Phone::start(*air_, name, PhoneOptions{}, &error);
      ASSERT_TRUE(p) << error;
      ASSERT_TRUE(p->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
      ASSERT_TRUE(p->write_file("/data/property/service.tzel.bt.hci_capture", "1"));
      // The exchange folder and the contacts database (the sandbox made the
      // database with its schema), writable by the daemon's user.
      const std::string ex = p->fs("/mnt/sdcard/opp");
      mkdir(ex.c_str(), 0777);
      chmod(ex.c_str(), 0777);
      const std::string dbdir = p->fs("/data/data/com.android.providers.contacts/databases");
      EXPECT_EQ(std::system(("mkdir -p '" + dbdir + "' && chmod -R 0777 '" + p->fs("/data/data") + "'").c_str()), 0);
      EXPECT_EQ(Sql(*p, "SELECT group_concat(name, ' ') FROM"
                        " (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)"),
                "android_metadata myprofile_people myprofile_phones sim_people sim_phones view_v1_contact_methods "
                "view_v1_organizations view_v1_people view_v1_phones view_v1_photos");
      if (std::string(name) == "b" && DriverB()) {
        driver_b_ = StackDriver::start(*p, ZML_STACKDRV_BINARY, {"-hb", "0"}, 20000, &error);
        ASSERT_TRUE(driver_b_) << error;
        ASSERT_TRUE(driver_b_->wait_up(kLimitS * 1000)) << p->program_log();
      } else {
        ASSERT_TRUE(p->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
      }
      phones_.push_back(std::move(p));
    }
    for (auto& p : phones_) {
      if (p.get() == phones_.back().get() && DriverB()) continue;  // the driver said up already
      ASSERT_TRUE(WaitLog(*p, "local bdaddr ")) << p->program_log();
    }
  }
  // Phone B runs the stack driver in place of zmld.
  virtual bool DriverB() const { return false; }
  void TearDown() override {
    // The daemons first: their end closes the connections of the zmlctl
    // programs still running in the background (answering prompts or access
    // requests for a while), which then end at once.
    driver_b_.reset();
    for (auto& p : phones_) {
      EXPECT_EQ(p->stop_program(10), 0);
      const std::string log = p->program_log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
    for (FILE* f : background_) pclose(f);
  }

  // The sqlite3 program on a phone's contacts database.
  static std::string Sql(const Phone& p, const std::string& sql) {
    const std::string db = p.fs(kDb);
    const std::string in = p.dir() + "/q.sql", out = p.dir() + "/q.out";
    std::ofstream(in) << sql << ";\n";
    EXPECT_EQ(std::system(("sqlite3 -cmd '.nullvalue NULL' '" + db + "' < '" + in + "' > '" + out +
                           "' 2>&1 && chmod 0666 '" + db + "'")
                              .c_str()),
              0)
        << ReadAll(out);
    std::string r = ReadAll(out);
    while (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
  }
  static void Put(const Phone& p, const std::string& path, const std::string& data) {
    ASSERT_TRUE(p.write_file(path, data));
    chmod(p.fs(path).c_str(), 0666);
  }

  std::vector<std::string> Argv(const Phone& p, const std::vector<std::string>& args) {
    // With default_timeout_ zmlctl runs with its own --timeout.
    return rig::ZmlctlArgv(p, ZMLCTL_BINARY, default_timeout_ ? 0 : 30000, args, {"ZMLCTL_PHONE_ROOT=" + p.fs("")});
  }
  int Zmlctl(const Phone& p, const std::vector<std::string>& args, std::string* out) {
    return run_command(Argv(p, args), out);
  }
  std::string Background(const Phone& p, const std::vector<std::string>& args, const std::string& name = "bg") {
    const std::string out = p.dir() + "/zmlctl-" + name + ".out";
    FILE* f = StartBackground(Argv(p, args), out);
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
  static bool WaitLogAfter(const Phone& p, const std::string& first, const std::string& then) {
    for (int i = 0; i < kLimitS * 20; ++i) {
      const std::string log = p.program_log();
      const size_t at = log.find(first);
      if (at != std::string::npos && log.find(then, at) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static bool WaitLogCount(const Phone& p, const std::string& part, int count) {
    return rig::WaitLog(p, part, std::chrono::seconds(kLimitS), size_t(count));
  }
  // tshark's lines of a phone's capture (the chip model's record of the
  // wire) for a filter, and whether any packet of it is malformed.
  static std::string Tshark(const Phone& p, const std::string& filter, bool* malformed) {
    std::string out, bad;
    run_command({"sh", "-c", "tshark -r '" + p.capture_path() + "' -Y '" + filter + "' 2>/dev/null"}, &out);
    run_command({"sh", "-c", "tshark -r '" + p.capture_path() + "' -Y '_ws.malformed' 2>/dev/null"}, &bad);
    *malformed = !bad.empty();
    return out;
  }

  // zmlctl runs with its own default --timeout, as a user runs it.
  bool default_timeout_ = false;
  std::unique_ptr<Air> air_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::vector<FILE*> background_;
  std::unique_ptr<StackDriver> driver_b_;
};

constexpr char kOwnerB30[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Bee;Bob;;;\r\nFN:Bob Bee\r\nTEL;TYPE=CELL:+44 20 7946 0000\r\n"
    "EMAIL;TYPE=INTERNET:bob@example.org\r\nEND:VCARD\r\n";
constexpr char kOwnerA21[] = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Ay;Ann\r\nFN:Ann Ay\r\nTEL;HOME:123\r\nEND:VCARD\r\n";

TEST_F(OpRigTest, PushPullAndExchangeCardsBetweenTwoPhones) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  Sql(a, "INSERT INTO view_v1_people (_id, name, notes) VALUES (5, 'Carol Contact', 'from A');"
         "INSERT INTO view_v1_phones (person, type, isprimary, number) VALUES (5, 1, 1, '+1 555 0100');"
         "INSERT INTO view_v1_photos (person, data) VALUES (5, X'FFD8FF00E000104A46494600FFD9')");
  Put(a, "/mnt/sdcard/opp/a.vcf", kOwnerA21);
  Put(b, "/mnt/sdcard/opp/b.vcf", kOwnerB30);

  std::string b_out, out;
  const std::string b_file = Background(
      b, {"--agent", "auto", "power", "on", ";", "discoverable", "on", ";", "opp-folder", "/mnt/sdcard/opp", ";",
          "opp-owner", "b.vcf", ";", "opp", "accept", "300", "5", ";", "vcard-store", "/mnt/sdcard/opp/carol.vcf",
          "0"});
  ASSERT_TRUE(WaitFile(b_file, "Object push client enabled", &b_out)) << b_out << b.program_log();
  const std::string addr_b = ControllerOf(b_out);
  ASSERT_FALSE(addr_b.empty()) << b_out;

  // A builds the card of its contact 5 and pushes it.
  ASSERT_EQ(Zmlctl(a, {"--agent", "auto", "power", "on", ";", "opp-folder", "/mnt/sdcard/opp", ";", "opp-owner",
                       "a.vcf", ";", "vcard-create", "content://contacts/view_v1_people/5",
                       "/mnt/sdcard/opp/carol.vcf", ";", "push", addr_b, "/mnt/sdcard/opp/carol.vcf"},
                   &out),
            0)
      << out << a.program_log();
  EXPECT_NE(out.find("vCard created /mnt/sdcard/opp/carol.vcf"), std::string::npos) << out;
  EXPECT_NE(out.find("Pushed /mnt/sdcard/opp/carol.vcf (ok)"), std::string::npos) << out;
  ASSERT_TRUE(WaitFile(b_file, "Object received: format 1 /mnt/sdcard/opp/carol.vcf", &b_out)) << b_out;
  EXPECT_NE(b_out.find("Access request: push format 1 /mnt/sdcard/opp/carol.vcf"), std::string::npos) << b_out;
  const std::string sent = a.read_file("/mnt/sdcard/opp/carol.vcf");
  EXPECT_NE(sent.find("FN;CHARSET=UTF-8:Carol Contact\r\n"), std::string::npos) << sent;
  EXPECT_EQ(b.read_file("/mnt/sdcard/opp/carol.vcf"), sent);

  // A pulls B's owner card (vCard 3.0) into its exchange folder.
  ASSERT_EQ(Zmlctl(a, {"pull-card", addr_b}, &out), 0) << out << a.program_log();
  EXPECT_NE(out.find("Received /mnt/sdcard/opp/b.vcf (ok)"), std::string::npos) << out;
  EXPECT_EQ(a.read_file("/mnt/sdcard/opp/b.vcf"), kOwnerB30);
  ASSERT_TRUE(WaitFile(b_file, "Access request: pull format 1 /mnt/sdcard/opp/b.vcf", &b_out)) << b_out;

  // A second pull finds b.vcf there: the card is kept beside it under a
  // fresh name, and a received name never replaces a file.
  ASSERT_TRUE(a.write_file("/mnt/sdcard/opp/b.vcf", "kept"));
  ASSERT_EQ(Zmlctl(a, {"pull-card", addr_b}, &out), 0) << out << a.program_log();
  EXPECT_NE(out.find("Received /mnt/sdcard/opp/b-1.vcf (ok)"), std::string::npos) << out;
  EXPECT_EQ(a.read_file("/mnt/sdcard/opp/b.vcf"), "kept");
  EXPECT_EQ(a.read_file("/mnt/sdcard/opp/b-1.vcf"), kOwnerB30);

  // Exchange: A's owner card (2.1) to B, B's (3.0) back.
  ASSERT_EQ(std::remove(a.fs("/mnt/sdcard/opp/b.vcf").c_str()), 0);
  ASSERT_EQ(Zmlctl(a, {"exchange", addr_b}, &out), 0) << out << a.program_log();
  EXPECT_NE(out.find("Pushed /mnt/sdcard/opp/a.vcf (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("Received /mnt/sdcard/opp/b.vcf (ok)"), std::string::npos) << out;
  EXPECT_EQ(a.read_file("/mnt/sdcard/opp/b.vcf"), kOwnerB30);
  ASSERT_TRUE(WaitFile(b_file, "Object received: format 1 /mnt/sdcard/opp/a.vcf", &b_out)) << b_out;
  EXPECT_EQ(b.read_file("/mnt/sdcard/opp/a.vcf"), kOwnerA21);

  // B (its five requests answered) stores the card A pushed in its contacts
  // database: every field, the picture's bytes.
  ASSERT_TRUE(WaitFile(b_file, "vCard stored:", &b_out)) << b_out << b.program_log();
  EXPECT_NE(b_out.find("vCard stored: status 1 name \"Carol Contact\""), std::string::npos) << b_out;
  EXPECT_EQ(Sql(b, "SELECT name, notes FROM view_v1_people"), "Carol Contact|from A");
  EXPECT_EQ(Sql(b, "SELECT type, isprimary, number, number_key FROM view_v1_phones"), "1|1|+1 555 0100|00105551");
  EXPECT_EQ(Sql(b, "SELECT hex(data) FROM view_v1_photos"), "FFD8FF00E000104A46494600FFD9");

  // A stores B's 3.0 card.
  ASSERT_EQ(Zmlctl(a, {"vcard-store", "/mnt/sdcard/opp/b.vcf", "0"}, &out), 0) << out;
  EXPECT_EQ(Sql(a, "SELECT p.name, f.number, f.type FROM view_v1_people p JOIN view_v1_phones f ON f.person = p._id"
                   " WHERE p.name = 'Bob Bee'"),
            "Bob Bee|+44 20 7946 0000|2");

  // Failures say that they failed and why, at once.
  struct Refusal {
    std::vector<std::string> verb;
    std::string said;
  };
  const Refusal refusals[] = {
      {{"vcard-store", "/mnt/sdcard/opp/none.vcf"},
       "vCard not stored: /mnt/sdcard/opp/none.vcf: the file is missing"},
      {{"opp-folder", "/mnt/sdcard/none"}, "opp-folder failed: /mnt/sdcard/none is not a folder of the phone"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(Zmlctl(a, r.verb, &out), 1) << out;
    EXPECT_NE(out.find(r.said), std::string::npos) << out;
  }
  // The default exchange folder is there, as the handset's application makes it.
  struct stat st {};
  ASSERT_EQ(stat(b.fs("/data/data/com.morvane.bt.app.opp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 1002u);

  bool malformed = true;
  const std::string obex = Tshark(a, "obex", &malformed);
  EXPECT_FALSE(malformed) << obex;
  EXPECT_NE(obex.find("Sent Put continue \"carol.vcf\""), std::string::npos) << obex;
  EXPECT_NE(obex.find("Rcvd Continue \"b.vcf\""), std::string::npos) << obex;
  EXPECT_NE(obex.find("Sent Put continue \"a.vcf\""), std::string::npos) << obex;
  EXPECT_NE(obex.find("Sent Connect"), std::string::npos) << obex;
}

// The framework client that pushes goes away mid-push (killed as by
// Ctrl-C): A aborts the object on the air (OBEX ABORT, then DISCONNECT), so
// B stops receiving and drops the partial file, instead of A sending the
// rest of 20 MB for nobody.
TEST_F(OpRigTest, ClientLeavingMidPushAbortsThePushOnTheAir) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  Put(a, "/mnt/sdcard/opp/big.bin", std::string(20u << 20, 'z'));
  std::string b_out, out;
  const std::string b_file =
      Background(b, {"--agent", "auto", "power", "on", ";", "discoverable", "on", ";", "opp-folder",
                     "/mnt/sdcard/opp", ";", "opp", "accept", "300", "1"});
  ASSERT_TRUE(WaitFile(b_file, "Object push client enabled", &b_out)) << b_out << b.program_log();
  const std::string addr_b = ControllerOf(b_out);
  ASSERT_FALSE(addr_b.empty()) << b_out;
  ASSERT_EQ(Zmlctl(a, {"--agent", "auto", "power", "on", ";", "opp-folder", "/mnt/sdcard/opp"}, &out), 0) << out;

  // The push runs in its own zmlctl, which is killed once bytes flow.
  const std::string pid_file = a.dir() + "/push.pid";
  std::string push_out;
  std::thread push([&] {
    std::string cmd = "echo $$ > '" + pid_file + "' && exec env ZML_PROPERTY_DIR='" + a.property_dir() + "' '" +
                      ZMLCTL_BINARY + "' --agent auto --wait 10000 --timeout 30000 push " + addr_b +
                      " /mnt/sdcard/opp/big.bin";
    run_command({kLauncher, "exec", a.dir(), "sh", "-c", cmd}, &push_out);
  });
  bool flowing = false;  // B has taken a first megabyte
  for (int i = 0; i < kLimitS * 20 && !flowing; ++i) {
    struct stat part;
    flowing = stat(b.fs("/mnt/sdcard/opp/big.bin").c_str(), &part) == 0 && part.st_size >= (1 << 20);
    if (!flowing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string pid = ReadAll(pid_file);
  if (!pid.empty()) run_command({"kill", "-9", pid.substr(0, pid.find('\n'))}, nullptr);
  push.join();
  ASSERT_TRUE(flowing) << b_out << push_out << a.program_log();

  ASSERT_TRUE(WaitLog(b, "OPS Connection Closed...")) << b.program_log();
  EXPECT_EQ(b.program_log().find("Object Received: Type"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat(b.fs("/mnt/sdcard/opp/big.bin").c_str(), &st), 0) << "the partial object is dropped";
  EXPECT_NE(a.program_log().find("OPC: the framework client that started the operation left: aborted"),
            std::string::npos)
      << a.program_log();
  bool malformed = true;
  const std::string obex = Tshark(a, "obex", &malformed);
  const size_t abort_at = obex.find("Sent Abort");
  ASSERT_NE(abort_at, std::string::npos) << obex.substr(obex.size() > 3000 ? obex.size() - 3000 : 0);
  EXPECT_NE(obex.find("Sent Disconnect", abort_at), std::string::npos) << obex.substr(abort_at);
  EXPECT_FALSE(malformed);
}

// A push-to-share client that leaves without ending sharing ends it: the
// next client's start is answered with the search started (the engine had
// stayed started, and a second start was never answered).
TEST_F(OpRigTest, ShareClientLeavingEndsSharingSoTheNextStartIsAnswered) {
  Phone& a = *phones_[0];
  std::string out;
  ASSERT_EQ(Zmlctl(a, {"--agent", "auto", "power", "on"}, &out), 0) << out;
  ASSERT_EQ(Zmlctl(a, {"share", "start"}, &out), 0) << out << a.program_log();
  // That zmlctl has ended without "share stop".
  ASSERT_TRUE(WaitLog(a, "btapp_tossa: the framework client left while sharing: sharing ends")) << a.program_log();
  ASSERT_EQ(Zmlctl(a, {"--timeout", "60000", "share", "start", ";", "share", "stop"}, &out), 0)
      << out << a.program_log();
  EXPECT_EQ(out.find("Sharing did not start"), std::string::npos) << out;
}

// Cards from the two other table sets: A builds one from its SIM contacts
// and one from its owner profile and pushes both; B stores them in its
// phone contacts, read back with sqlite3 field by field.
TEST_F(OpRigTest, SimAndOwnerProfileCardsArePushedAndStored) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  Sql(a, "INSERT INTO sim_people (_id, name) VALUES (3, 'Simon Sim');"
         "INSERT INTO sim_phones (person, type, isprimary, number) VALUES (3, 2, 1, '+33 1 23 45');"
         "INSERT INTO myprofile_people (_id, name, notes) VALUES (1, 'Olive Owner', 'me');"
         "INSERT INTO myprofile_phones (person, type, isprimary, number) VALUES (1, 1, 1, '+46 8 765')");
  std::string b_out, out;
  const std::string b_file =
      Background(b, {"--agent", "auto", "power", "on", ";", "discoverable", "on", ";", "opp-folder",
                     "/mnt/sdcard/opp", ";", "opp", "accept", "300", "2", ";", "vcard-store",
                     "/mnt/sdcard/opp/sim.vcf", "0", ";", "vcard-store", "/mnt/sdcard/opp/me.vcf", "0"});
  ASSERT_TRUE(WaitFile(b_file, "Object push client enabled", &b_out)) << b_out << b.program_log();
  const std::string addr_b = ControllerOf(b_out);
  ASSERT_FALSE(addr_b.empty()) << b_out;
  ASSERT_EQ(Zmlctl(a, {"--agent", "auto", "power", "on", ";", "opp-folder", "/mnt/sdcard/opp", ";", "vcard-create",
                       "content://contacts/sim_people/3", "/mnt/sdcard/opp/sim.vcf", ";", "vcard-create",
                       "content://contacts/myprofile_people/1", "/mnt/sdcard/opp/me.vcf", ";", "push", addr_b,
                       "/mnt/sdcard/opp/sim.vcf", ";", "push", addr_b, "/mnt/sdcard/opp/me.vcf"},
                   &out),
            0)
      << out << a.program_log();
  EXPECT_NE(out.find("Pushed /mnt/sdcard/opp/sim.vcf (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("Pushed /mnt/sdcard/opp/me.vcf (ok)"), std::string::npos) << out;
  const std::string sim = a.read_file("/mnt/sdcard/opp/sim.vcf");
  const std::string me = a.read_file("/mnt/sdcard/opp/me.vcf");
  EXPECT_NE(sim.find("Simon Sim"), std::string::npos) << sim;
  EXPECT_NE(sim.find("+33 1 23 45"), std::string::npos) << sim;
  EXPECT_NE(me.find("Olive Owner"), std::string::npos) << me;
  EXPECT_NE(me.find("+46 8 765"), std::string::npos) << me;
  ASSERT_TRUE(WaitFile(b_file, "Object received: format 1 /mnt/sdcard/opp/me.vcf", &b_out)) << b_out;
  EXPECT_EQ(b.read_file("/mnt/sdcard/opp/sim.vcf"), sim);
  EXPECT_EQ(b.read_file("/mnt/sdcard/opp/me.vcf"), me);
  ASSERT_TRUE(WaitFile(b_file, "name \"Olive Owner\"", &b_out))
      << b_out << b.program_log();
  EXPECT_NE(b_out.find("vCard stored: status 1 name \"Simon Sim\""), std::string::npos) << b_out;
  EXPECT_EQ(Sql(b, "SELECT p.name, f.number FROM view_v1_people p JOIN view_v1_phones f ON f.person = p._id"
                   " ORDER BY p.name"),
            "Olive Owner|+46 8 765\nSimon Sim|+33 1 23 45");
  bool malformed = true;
  const std::string obex = Tshark(a, "obex", &malformed);
  EXPECT_FALSE(malformed) << obex;
  EXPECT_NE(obex.find("\"sim.vcf\""), std::string::npos) << obex;
  EXPECT_NE(obex.find("\"me.vcf\""), std::string::npos) << obex;
}

// Push-to-share between two phones: both start sharing, find each other by
// the EIR record, settle who connects, prove the shared name on the BUS
// channel, pair (the agents confirm the just-works pairing) and open the
// object-push connections both ways; A sends a picture that lands in B's
// exchange folder byte for byte. The share verbs run with zmlctl's default
// --timeout: each waits for as long as what it started takes.
TEST_F(OpRigTest, PushToShareFindsThePeerPairsAndMovesAFile) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string pic(300 * 1024, '\0');
  for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<char>((i * 2654435761u) >> 13);
  Put(a, "/mnt/sdcard/opp/pic.jpg", pic);
  std::string out, a_out, b_out;
  // Each phone's framework: power, the exchange folder, an agent for the pairing.
  const std::string a_dm = Background(a, {"--agent", "auto", "power", "on", ";", "opp-folder", "/mnt/sdcard/opp",
                                          ";", "opp", "reject", "90"}, "dm");
  const std::string b_dm = Background(b, {"--agent", "auto", "power", "on", ";", "opp-folder", "/mnt/sdcard/opp",
                                          ";", "opp", "reject", "90"}, "dm");
  ASSERT_TRUE(WaitFile(a_dm, "Object push client enabled", &a_out)) << a_out;
  ASSERT_TRUE(WaitFile(b_dm, "Object push client enabled", &b_out)) << b_out;
  const std::string addr_a = ControllerOf(a_out), addr_b = ControllerOf(b_out);
  default_timeout_ = true;
  const std::string b_share =
      Background(b, {"share", "start", ";", "share", "wait-connected", ";", "share", "wait-received"}, "share");
  // The air answers an inquiry once per device: A searches after B's
  // record is in B's extended inquiry response.
  ASSERT_TRUE(WaitFile(b_share, "Share event: search started", &b_out)) << b_out << b.program_log();
  ASSERT_TRUE(WaitLogAfter(b, "send ZMLIF_TOSSA_SEARCH_STARTED_EVT", "sendhcicommand: x0c52")) << b.program_log();
  ASSERT_EQ(Zmlctl(a, {"share", "start", ";", "share", "wait-connected", ";", "share", "send", "/mnt/sdcard/opp/pic.jpg"},
                   &out),
            0)
      << out << a.program_log();
  EXPECT_NE(out.find("Sharing with " + addr_b), std::string::npos) << out;
  EXPECT_NE(out.find("Shared object sent (status 0: ok)"), std::string::npos) << out;
  ASSERT_TRUE(WaitFile(b_share, "Shared object received /mnt/sdcard/opp/pic.jpg", &b_out)) << b_out << b.program_log();
  EXPECT_NE(b_out.find("Sharing with " + addr_a), std::string::npos) << b_out;
  EXPECT_EQ(b.read_file("/mnt/sdcard/opp/pic.jpg"), pic);
  // The pairing went by just works for the peer alone; both agents confirmed it.
  EXPECT_NE(a.program_log().find("Overriding auth_req"), std::string::npos);
  bool malformed = true;
  const std::string obex = Tshark(b, "obex", &malformed);
  EXPECT_FALSE(malformed) << obex;
  EXPECT_NE(obex.find("\"pic.jpg\""), std::string::npos) << obex;
}

// An OBEX client of this machine (obexftp over TCP) pushes, through the
// stack driver's bridge in phone B, a vCard and a 2 MB picture to phone A's
// object-push server: the card lands in A's contacts database field by
// field (photo bytes equal) once stored, the picture in the exchange folder
// byte for byte; names with "../" and "/" are kept as plain names or refused.
class OpObexftpRigTest : public OpRigTest {
 protected:
  bool DriverB() const override { return true; }
};

TEST_F(OpObexftpRigTest, IndependentClientPushesACardAndAPictureThroughTheBridge) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string a_out, out;
  const std::string a_dm = Background(a, {"--agent", "auto", "power", "on", ";", "discoverable", "on", ";",
                                          "opp-folder", "/mnt/sdcard/opp", ";", "opp", "accept", "200", "2", ";",
                                          "vcard-store", "/mnt/sdcard/opp/olga.vcf", "0"}, "dm");
  ASSERT_TRUE(WaitFile(a_dm, "Object push client enabled", &a_out)) << a_out << a.program_log();
  const std::string addr_a = ControllerOf(a_out);
  std::smatch m;
  ASSERT_TRUE(WaitLog(a, "OPS: OBEX server on RFCOMM channel ")) << a.program_log();
  const std::string log = a.program_log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("OPS: OBEX server on RFCOMM channel ([0-9]+)")));
  const std::string scn = m[1].str();

  const std::string card = std::string("BEGIN:VCARD\r\nVERSION:2.1\r\nN:Obex;Olga\r\nTEL;WORK:+49 30 1\r\n") +
                           "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n /9j/ABBKRklGAAECAAD/2Q==\r\n\r\nEND:VCARD\r\n";
  std::string pic(2 * 1024 * 1024, '\0');
  for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<char>((i * 2246822519u) >> 11);
  const std::string host = b.dir() + "/host";
  mkdir(host.c_str(), 0755);
  std::ofstream(host + "/olga.vcf", std::ios::binary) << card;
  std::ofstream(host + "/big.jpg", std::ios::binary) << pic;

  // One bridge, one obexftp session that pushes both files.
  const std::string port = "7402";
  std::string line;
  ASSERT_TRUE(driver_b_->command("rfc-bridge " + addr_a + " " + scn + " " + port, "rfc-bridge-port handle=",
                                 kLimitS * 1000, &line))
      << line << b.program_log();
  ASSERT_NE(line.find("result=0"), std::string::npos) << line;
  std::string o;
  b.exec({"obexftp", "-n", "127.0.0.1:" + port, "-U", "none", "-H", "-S", "-p", host + "/olga.vcf", "-p",
          host + "/big.jpg"},
         &o);
  EXPECT_NE(o.find("Sending \"" + host + "/olga.vcf\"..."), std::string::npos) << o;
  EXPECT_NE(o.find("Sending \"" + host + "/big.jpg\"..."), std::string::npos) << o;
  EXPECT_EQ(o.find("failed"), std::string::npos) << o;
  // The bridge ends with obexftp's connection.
  ASSERT_TRUE(driver_b_->wait("rfc-bridge-tcp-closed", kLimitS * 1000, &line)) << line;
  // The framework's zmlctl moves on once it answered both requests; the
  // daemon reports the picture's end in its log.
  ASSERT_TRUE(WaitLog(a, "Object Received: Type [Other]")) << a.program_log();
  ASSERT_TRUE(WaitFile(a_dm, "Object received: format 1 /mnt/sdcard/opp/olga.vcf", &a_out)) << a_out;
  EXPECT_NE(a_out.find("Access request: push format 255 /mnt/sdcard/opp/big.jpg size 2097152"), std::string::npos)
      << a_out;
  EXPECT_EQ(a.read_file("/mnt/sdcard/opp/olga.vcf"), card);
  EXPECT_EQ(a.read_file("/mnt/sdcard/opp/big.jpg"), pic);
  // A's framework stores the card: the contacts database holds its fields
  // and the picture's bytes.
  ASSERT_TRUE(WaitFile(a_dm, "vCard stored:", &a_out)) << a_out << a.program_log();
  EXPECT_NE(a_out.find("vCard stored: status 1 name \"Olga Obex\""), std::string::npos) << a_out;
  EXPECT_EQ(Sql(a, "SELECT p.name, f.number, f.type FROM view_v1_people p JOIN view_v1_phones f ON f.person = p._id"),
            "Olga Obex|+49 30 1|3");
  EXPECT_EQ(Sql(a, "SELECT hex(data) FROM view_v1_photos"), "FFD8FF00104A4649460001020000FFD9");
  bool malformed = true;
  const std::string obex = Tshark(a, "obex", &malformed);
  EXPECT_FALSE(malformed) << obex;
}

// The independent client asks the object-push server to change folder
// (SETPATH), which object push does not have: the server refuses it with
// Not Implemented and keeps the session, so the pushes that follow in the
// same session land. The same name pushed twice is kept twice, the second
// under a fresh name beside the first.
TEST_F(OpObexftpRigTest, SetpathIsRefusedAndARepeatedNameGetsAFreshOne) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string a_out, line;
  const std::string a_dm = Background(a, {"--agent", "auto", "power", "on", ";", "discoverable", "on", ";",
                                          "opp-folder", "/mnt/sdcard/opp", ";", "opp", "accept", "200", "2"},
                                      "dm");
  ASSERT_TRUE(WaitFile(a_dm, "Object push client enabled", &a_out)) << a_out << a.program_log();
  ASSERT_TRUE(WaitLog(a, "OPS: OBEX server on RFCOMM channel ")) << a.program_log();
  std::smatch m;
  const std::string log = a.program_log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("OPS: OBEX server on RFCOMM channel ([0-9]+)")));
  const std::string host = b.dir() + "/host";
  mkdir(host.c_str(), 0755);
  std::ofstream(host + "/pic.jpg", std::ios::binary) << "first";
  ASSERT_TRUE(driver_b_->command("rfc-bridge " + ControllerOf(a_out) + " " + m[1].str() + " 7404",
                                 "rfc-bridge-port handle=", kLimitS * 1000, &line))
      << line << b.program_log();
  std::string o;
  b.exec({"sh", "-c", "cd '" + host + "' && obexftp -n 127.0.0.1:7404 -U none -H -c sub -p pic.jpg -p pic.jpg"}, &o);
  ASSERT_TRUE(driver_b_->wait("rfc-bridge-tcp-closed", kLimitS * 1000, &line)) << line << o;
  ASSERT_TRUE(WaitLogCount(a, "Object Received: Type [Other]", 2))
      << o << a.program_log() << "\n-------- B\n" << b.program_log();
  EXPECT_EQ(a.read_file("/mnt/sdcard/opp/pic.jpg"), "first");
  EXPECT_EQ(a.read_file("/mnt/sdcard/opp/pic-1.jpg"), "first");
  // zmlctl ends after its two answers; both asked for pic.jpg.
  ASSERT_TRUE(WaitFile(a_dm, "Object received: format 255 /mnt/sdcard/opp/pic.jpg\nAccess request: push format 255 "
                             "/mnt/sdcard/opp/pic.jpg",
                       &a_out))
      << a_out;
  // One session: the SETPATH reached the server in it, and it connected once.
  const std::string after = a.program_log();
  EXPECT_NE(after.find("OPS event=0x070e state=CONN"), std::string::npos) << o;
  const size_t first_connect = after.find("OPS Connect: peer mtu");
  ASSERT_NE(first_connect, std::string::npos);
  EXPECT_EQ(after.find("OPS Connect: peer mtu", first_connect + 1), std::string::npos) << "the client connected again";
  bool malformed = true;
  const std::string obex = Tshark(a, "obex", &malformed);
  EXPECT_FALSE(malformed) << obex;
}

// Names with folders from the independent client (obexftp without set-path,
// so the path is the name it sends): "../" climbs and absolute paths keep
// only their last component, in the exchange folder; nothing lands above it.
TEST_F(OpObexftpRigTest, NamesWithFoldersFromTheIndependentClientStayInTheExchangeFolder) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string a_out, line;
  const std::string a_dm = Background(a, {"--agent", "auto", "power", "on", ";", "discoverable", "on", ";",
                                          "opp-folder", "/mnt/sdcard/opp", ";", "opp", "accept", "200", "2"},
                                      "dm");
  ASSERT_TRUE(WaitFile(a_dm, "Object push client enabled", &a_out)) << a_out << a.program_log();
  const std::string addr_a = ControllerOf(a_out);
  ASSERT_TRUE(WaitLog(a, "OPS: OBEX server on RFCOMM channel ")) << a.program_log();
  std::smatch m;
  const std::string log = a.program_log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("OPS: OBEX server on RFCOMM channel ([0-9]+)")));
  const std::string host = b.dir() + "/host";
  mkdir(host.c_str(), 0755);
  std::ofstream(host + "/up.jpg", std::ios::binary) << "climbs";
  std::ofstream(host + "/abs.jpg", std::ios::binary) << "absolute";
  ASSERT_TRUE(driver_b_->command("rfc-bridge " + addr_a + " " + m[1].str() + " 7403", "rfc-bridge-port handle=",
                                 kLimitS * 1000, &line))
      << line << b.program_log();
  std::string o;
  // -o names what the next put sends; without set-path the name goes as it stands.
  b.exec({"sh", "-c", "cd '" + host + "' && obexftp -n 127.0.0.1:7403 -U none -H -S -o ../../up.jpg -p up.jpg -o '" +
                          host + "/abs.jpg' -p abs.jpg"},
         &o);
  ASSERT_TRUE(driver_b_->wait("rfc-bridge-tcp-closed", kLimitS * 1000, &line)) << line << o;
  // A's framework asked for both under their last components; the second
  // one's end is in the daemon's log (zmlctl ends after its two answers).
  ASSERT_TRUE(WaitFile(a_dm, "Access request: push format 255 /mnt/sdcard/opp/abs.jpg", &a_out)) << a_out << o;
  EXPECT_NE(a_out.find("Object received: format 255 /mnt/sdcard/opp/up.jpg"), std::string::npos) << a_out;
  ASSERT_TRUE(WaitLogCount(a, "Object Received: Type [Other]", 2)) << a.program_log();
  ASSERT_TRUE(WaitFile(a.fs("/mnt/sdcard/opp/abs.jpg"), "absolute", &line)) << line;
  EXPECT_EQ(a.read_file("/mnt/sdcard/opp/up.jpg"), "climbs");
  EXPECT_EQ(a.read_file("/mnt/sdcard/opp/abs.jpg"), "absolute");
  struct stat st {};
  EXPECT_NE(stat(a.fs("/mnt/up.jpg").c_str(), &st), 0);
  EXPECT_NE(stat(a.fs("/up.jpg").c_str(), &st), 0);
  EXPECT_NE(stat(a.fs(host + "/abs.jpg").c_str(), &st), 0);
  bool malformed = true;
  const std::string obex = Tshark(a, "obex", &malformed);
  EXPECT_FALSE(malformed) << obex;
  // The names went over the air as obexftp sent them (Name headers, UTF-16BE).
  auto utf16 = [](const std::string& t) {
    std::string u;
    for (char ch : t) u += std::string(1, '\0') + ch;
    return u;
  };
  const std::string capture = ReadAll(a.capture_path());
  EXPECT_NE(capture.find(utf16("../../up.jpg")), std::string::npos);
  EXPECT_NE(capture.find(utf16(host + "/abs.jpg")), std::string::npos);
}

// A push cut off mid-object (the sending client ends, so the bridge closes
// the channel under the transfer) leaves nothing in the exchange folder:
// the part already written is removed, and no object is reported received.
TEST_F(OpObexftpRigTest, PushCutOffMidObjectRemovesItsPartialFile) {
  Phone& a = *phones_[0];
  Phone& b = *phones_[1];
  std::string a_out, line;
  const std::string a_dm = Background(a, {"--agent", "auto", "power", "on", ";", "discoverable", "on", ";",
                                          "opp-folder", "/mnt/sdcard/opp", ";", "opp", "accept", "200", "1"},
                                      "dm");
  ASSERT_TRUE(WaitFile(a_dm, "Object push client enabled", &a_out)) << a_out << a.program_log();
  const std::string addr_a = ControllerOf(a_out);
  ASSERT_TRUE(WaitLog(a, "OPS: OBEX server on RFCOMM channel ")) << a.program_log();
  std::smatch m;
  const std::string log = a.program_log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("OPS: OBEX server on RFCOMM channel ([0-9]+)")));
  const std::string host = b.dir() + "/host";
  mkdir(host.c_str(), 0755);
  std::string big(16 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(host + "/cut.bin", std::ios::binary) << big;
  ASSERT_TRUE(driver_b_->command("rfc-bridge " + addr_a + " " + m[1].str() + " 7404", "rfc-bridge-port handle=",
                                 kLimitS * 1000, &line))
      << line << b.program_log();

  const std::string pid_file = host + "/obexftp.pid";
  std::string o;
  std::thread sender([&] {
    b.exec({"sh", "-c", "echo $$ > '" + pid_file + "'; exec obexftp -n 127.0.0.1:7404 -U none -H -S -p '" + host +
                            "/cut.bin'"},
           &o);
  });
  // The client ends once part of the object is in A's file.
  const std::string partial = a.fs("/mnt/sdcard/opp/cut.bin");
  bool part_written = false;
  for (int i = 0; i < kLimitS * 20 && !part_written; ++i) {
    struct stat st {};
    part_written = stat(partial.c_str(), &st) == 0 && st.st_size >= 256 * 1024 &&
                   st.st_size < static_cast<off_t>(big.size());
    if (!part_written) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int pid = std::atoi(ReadAll(pid_file).c_str());
  if (pid > 0) kill(pid, SIGKILL);
  sender.join();
  ASSERT_TRUE(part_written) << o << a.program_log();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(driver_b_->wait("rfc-bridge-tcp-closed", kLimitS * 1000, &line)) << line << o;

  ASSERT_TRUE(WaitLog(a, "OPS: Remove ABORTED Push File Operation [/mnt/sdcard/opp/cut.bin]")) << a.program_log();
  struct stat st {};
  bool gone = false;
  for (int i = 0; i < kLimitS * 20 && !gone; ++i) {
    gone = stat(partial.c_str(), &st) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "partial file left: " << st.st_size << " bytes";
  std::string left;
  run_command({"ls", "-A", a.fs("/mnt/sdcard/opp")}, &left);
  EXPECT_EQ(left, "") << "nothing else in the exchange folder";
  EXPECT_EQ(ReadAll(a_dm).find("Object received:"), std::string::npos) << ReadAll(a_dm);
}

}  // namespace
}  // namespace zml::rig
