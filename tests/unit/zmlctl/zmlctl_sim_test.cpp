// zmlctl's SIM file: its lines, the errors it names, and which answer a
// command APDU gets.
#include <gtest/gtest.h>

#include <string>

#include "tools/zmlctl/zmlctl_sap.h"

namespace {

using zmlctl::Bytes;
using zmlctl::SimFile;

TEST(ZmlctlSimFile, ReadsTheAnswersAndPicksTheFirstMatch) {
  SimFile sim;
  std::string error;
  // Keep "apdu *" after the other apdu lines: the first match wins, so placed earlier it would
  // answer 6D 00 to commands meant for them.
  ASSERT_TRUE(sim.parse("# a SIM\n"
                        "atr 3b171180\n"
                        "apdu 00a4000c023f00 9000   # SELECT MF\n"
                        "apdu 00b0* 01029000\n"
                        "apdu 00b2* error 4\n"
                        "apdu * 6d00\n"
                        "reset 2\n"
                        "\n"
                        "on 1\n",
                        &error))
      << error;
  EXPECT_EQ(sim.atr, (Bytes{0x3B, 0x17, 0x11, 0x80}));
  EXPECT_EQ(sim.reset_result, 2);
  EXPECT_EQ(sim.on_result, 1);
  // The text has no off line, so this checks the value left when a word is absent.
  EXPECT_EQ(sim.off_result, 0);
  // A trailing * also stands for no bytes at all: 00 B0 alone still matches 00b0*, while 00 alone
  // is too short for it and falls to the catch-all. An "error 4" answer gives result 4 with an
  // empty response; a hex answer gives result 0.
  const struct {
    Bytes command;
    uint16_t result;
    Bytes response;
  } rows[] = {
      {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, 0, {0x90, 0x00}},
      {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F}, 0, {0x6D, 0x00}},  // not the whole command: the catch-all
      {{0x00, 0xB0, 0x00, 0x10, 0x06}, 0, {0x01, 0x02, 0x90, 0x00}},
      {{0x00, 0xB0}, 0, {0x01, 0x02, 0x90, 0x00}},
      {{0x00, 0xB2, 0x01, 0x04}, 4, {}},
      {{0x00}, 0, {0x6D, 0x00}},
  };
  for (const auto& r : rows) {
    const SimFile::Answer* a = sim.find(r.command);
    // Stops the test before a null answer is dereferenced below.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->result, r.result);
    EXPECT_EQ(a->response, r.response);
  }
}

TEST(ZmlctlSimFile, NamesTheLineOfAnError) {
  const struct {
    const char* text;
    const char* error;
  } rows[] = {
      {"atr\n", "line 1: atr HEX"},
      {"atr 3b1\n", "line 1: atr HEX"},
      {"# fine\napdu 00a4\n", "line 2: apdu COMMAND RESPONSE|error N"},
      {"apdu 00a4 zz\n", "line 1: apdu COMMAND RESPONSE"},
      {"apdu 00a4 error 0\n", "line 1: apdu COMMAND error N"},
      {"apdu 00a4 9000 extra\n", "line 1: apdu COMMAND RESPONSE"},
      {"reset\n", "line 1: reset|on|off RESULT"},
      {"eject 1\n", "line 1: unknown word"},
  };
  for (const auto& r : rows) {
    // A fresh object for each row keeps one failed parse from affecting the next.
    SimFile sim;
    std::string error;
    EXPECT_FALSE(sim.parse(r.text, &error)) << r.text;
    EXPECT_EQ(error, r.error) << r.text;
  }
  // With nothing parsed there is no catch-all, so find returns null.
  SimFile none;
  EXPECT_EQ(none.find({0x00}), nullptr);
}

}  // namespace
