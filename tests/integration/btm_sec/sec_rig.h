// What the two-phone security tests share: the phones write the daemon's
// own capture; the secrets of a pairing (PINs, passkeys, numeric values,
// link keys) are read with tshark from the chip model's capture of the
// line, where they pass in the clear, and must appear neither in the
// daemon's capture (where tshark finds those fields blanked) nor in its log.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {

// The HCI fields that carry a pairing's secrets, as this tshark names them.
inline const std::vector<std::string>& SecretFields() {
  static const std::vector<std::string> f = {"bthci_cmd.link_key", "bthci_evt.link_key",  "bthci_cmd.pin_code",
                                             "bthci_cmd.passkey",  "bthci_evt.passkey",   "bthci_evt.numeric_value"};
  return f;
}

// The values tshark shows in those fields of a capture, by field.
inline std::vector<std::vector<std::string>> SecretFieldValues(const std::string& capture) {
  std::string cmd = "tshark -r '" + capture + "' -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const std::string& f : SecretFields()) cmd += " -e " + f;
  std::string out;
  EXPECT_EQ(run_command({"sh", "-c", cmd + " 2>/dev/null"}, &out), 0) << cmd;
  std::vector<std::vector<std::string>> values(SecretFields().size());
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t col = 0, at = 0;
    for (;;) {
      const size_t tab = line.find('\t', at);
      std::string cell = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
      std::istringstream parts(cell);
      std::string v;
      while (std::getline(parts, v, ','))
        if (!v.empty() && col < values.size()) values[col].push_back(v);
      if (tab == std::string::npos) break;
      at = tab + 1;
      ++col;
    }
  }
  return values;
}

// A blanked value: zeros only (or nothing, for a PIN of zero bytes).
inline bool Blank(const std::string& v) {
  for (char c : v)
    if (c != '0' && c != ':' && c != 'x' && c != ' ') return false;
  return true;
}

// text holds word, not as a part of a longer run of letters and digits.
inline bool HasWord(const std::string& text, const std::string& word) {
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && alnum(text[at - 1]);
    const bool after = at + word.size() < text.size() && alnum(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// The secrets of the pairings in the chip model's capture of the phone: each
// non-blank value of a secret field (keys as hex, PIN as text, passkeys and
// numeric values as six digits). At least one of each field in need.
inline std::set<std::string> SecretsOnTheLine(const Phone& p, const std::vector<std::string>& need = {}) {
  const auto values = SecretFieldValues(p.capture_path());
  std::set<std::string> secrets;
  for (size_t i = 0; i < values.size(); ++i) {
    const bool numeric = SecretFields()[i].find("passkey") != std::string::npos ||
                         SecretFields()[i].find("numeric") != std::string::npos;
    for (const std::string& v : values[i]) {
      if (Blank(v)) continue;
      if (numeric) {
        char six[16];
        std::snprintf(six, sizeof(six), "%06lu", std::stoul(v, nullptr, 0));
        secrets.insert(six);
      } else if (SecretFields()[i] == "bthci_cmd.pin_code") {
        secrets.insert(v);
      } else {
        std::string hex;
        for (char c : v)
          if (c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        secrets.insert(hex);
      }
    }
    for (const std::string& n : need)
      if (n == SecretFields()[i]) {
        EXPECT_FALSE(values[i].empty()) << n << " not on the line";
      }
  }
  return secrets;
}

// The daemon's capture holds every secret field blanked (and at least one
// link key field, so the check saw the exchange); neither it nor the
// daemon's log holds any of the secrets (keys also with spaces or in capitals).
inline void ExpectNoSecrets(const Phone& p, const std::set<std::string>& secrets, bool keys_expected = true) {
  const std::string path = DaemonCapture(p);
  ASSERT_FALSE(path.empty()) << "no daemon capture";
  const auto values = SecretFieldValues(path);
  size_t keys = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    for (const std::string& v : values[i]) EXPECT_TRUE(Blank(v)) << SecretFields()[i] << " = " << v << " in " << path;
    if (SecretFields()[i].find("link_key") != std::string::npos) keys += values[i].size();
  }
  if (keys_expected) {
    EXPECT_GT(keys, 0u) << "the daemon's capture holds the key exchanges";
  }
  std::string text;
  EXPECT_EQ(run_command({"tshark", "-r", path, "-V"}, &text), 0);
  const std::string log = p.program_log();
  for (const std::string& s : secrets) {
    std::vector<std::string> forms = {s};
    if (s.size() == 32) {
      std::string spaced, upper;
      for (size_t i = 0; i < s.size(); i += 2) spaced += (i ? " " : "") + s.substr(i, 2);
      for (char c : s) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      forms.push_back(spaced);
      forms.push_back(upper);
    }
    for (const std::string& f : forms) {
      EXPECT_FALSE(HasWord(log, f)) << "secret " << f << " in the daemon log";
      if (s.size() == 32) {
        EXPECT_EQ(text.find(f), std::string::npos) << "key " << f << " in the daemon's capture";
      }
    }
  }
}

// The phones write the daemon's own capture.
// Takes the link to addr down from a's side and waits until it is down. The
// stack's own timer after a bonding may have taken it down already, or be
// doing so as the request arrives: the driver then refuses the request
// (no link, or busy), and the link's going down is waited for all the same.
inline bool LinkGoes(StackDriver* a, const std::string& addr, int line_ms, int down_ms) {
  if (!a->command("acl-disconnect " + addr, "^(acl-disconnect |error verb=acl-disconnect )", line_ms)) return false;
  return a->wait("^acl-down bdaddr=" + addr + " ", down_ms);
}

template <class Base = ::testing::Test>
class SecRigBase : public PhoneRigTest<Base> {
 protected:
  void Prepare(Phone& phone) override {
    EXPECT_TRUE(phone.write_file("/data/property/service.tzel.bt.hci_capture", "1"));
  }
};

}  // namespace zml::rig
