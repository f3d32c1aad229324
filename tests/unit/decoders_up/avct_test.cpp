// AVCTP and AV/C decoder with the AVRCP metadata and browsing decoders:
// header by packet type, UNIT INFO, SUBUNIT INFO, pass-through, vendor
// dependent PDUs, browsing PDUs with folder items; every cut.
#include <gtest/gtest.h>

#include "decoders/rpc_disp.h"
#include "tests/unit/decoders_up/log_capture.h"

namespace decoders_up_test {
namespace {

// Adapts the decoder to the one-argument form the cases store. TRUE makes the printed lines say
// RECV, FALSE makes them say SEND, so a case's expected lines must be built with the matching
// word.
const auto kRcvd = [](BT_HDR* p) { RPC_DispAvct(p, TRUE); };
const auto kSent = [](BT_HDR* p) { RPC_DispAvct(p, FALSE); };
// Given as the last member of a browsing case, or as the third argument of Decode. With it the
// bytes after the pid are read as a browsing PDU (id, length, parameters). Cases that leave it out
// have theirs read as an AV/C frame.
constexpr uint16_t kBrowsing = 2;

// The profile id travels high byte first, so the bytes 0x11, 0x0E print as 0x110e. A packet too
// short to hold it, or a continue packet, prints no such line.
const std::string kPid = "                            pid : 0x110e";

// A single AVCTP packet (label 0) carrying an AV/C frame: code, panel
// subunit, opcode, operands.
Bytes AvcFrame(bool response, uint8_t code, uint8_t opcode, const Bytes& ops) {
  // The first byte packs label (upper four bits), packet type (next two), c/r and ipid. 0x02 is
  // therefore label 0, single, response, while the 0x18 of the continue case is label 1, type 2,
  // command. The address byte 0x48 holds the subunit type in its upper five bits (0x09, panel) and
  // the id 0 in the lower three. The cast is needed because a non-constant int may not narrow
  // inside braces.
  return Cat({{uint8_t(response ? 0x02 : 0x00), 0x11, 0x0E, code, 0x48, opcode}, ops});
}

// The four lines printed ahead of the operands for a frame built by AvcFrame. The names are taken
// from the caller and not looked up, so a wrong name in a case fails the comparison instead of
// following the decoder's table.
std::vector<std::string> AvcHead(const char* dir, uint8_t code, uint8_t opcode, const char* opname,
                                 const char* codename) {
  char l1[96], l2[96];
  std::snprintf(l1, sizeof l1, "AVRCP %s -             opcode : 0x%02x (%s)", dir, opcode, opname);
  // AV/C shares one code field between commands and responses: 0 to 7 are command types, 8 to 15
  // are responses. Code 1 gives "ctype : 0x01", code 12 gives "response : 0x0c". The padding
  // differs so that the colons stay in one column.
  if (code <= 7) {
    std::snprintf(l2, sizeof l2, "                          ctype : 0x%02x (%s)", code, codename);
  } else {
    std::snprintf(l2, sizeof l2, "                       response : 0x%02x (%s)", code, codename);
  }
  // Both subunit lines are fixed because AvcFrame always sends 0x48. The unit and subunit info
  // cases address 0xFF, which splits into type 0x1f and id 7, so they spell out their lines and
  // packets themselves. Returning the two buffers copies them into strings.
  return {l1, l2, "                   subunit_type : 0x09 (PANEL)", "                     subunit_id : 0x00"};
}

// Fits only single packets with label 0 and ipid 0; start and continue cases write their first
// line by hand. The word and the bit are separate arguments and have to agree: COMMAND with 0,
// RESPONSE with 1.
std::string Head(const char* dir, const char* cr, int crbit) {
  return std::string("AVCTP ") + dir + " - " + cr + " SINGLE label:0 type:0 c/r:" + std::to_string(crbit) + " ipid:0";
}

// The metadata PDU of an AVRCP vendor-dependent frame: company, PDU id,
// packet type, parameter length, parameters.
Bytes Meta(uint8_t pdu, const Bytes& params, uint8_t pkt_type = 0) {
  // The length is taken from the parameters, high byte first, so it is right by construction.
  // Meta(0x10, five bytes) starts 00 19 58 10 00 00 05. A packet type of 1 marks a start fragment.
  return Cat({{0x00, 0x19, 0x58, pdu, pkt_type, uint8_t(params.size() >> 8), uint8_t(params.size())}, params});
}

// Takes the same operand bytes that went into the frame, so the expected dump follows the input.
// The dump skips the three company bytes and begins at the PDU id, which means ops must hold at
// least three bytes. The case that carries the company alone gets no dump and does not use this
// helper.
std::vector<std::string> MetaHead(const Bytes& ops, const char* pdu_line, const char* pkt_line, const char* len_line) {
  return Lines({{"                      CompanyID : METADATA COMPANY_ID"},
                Dump("Raw Vendor Data", Bytes(ops.begin() + 3, ops.end())),
                {"Parsed Vendor Data:", pdu_line, pkt_line, len_line}});
}

// A browsing packet: single AVCTP header, PDU id, parameter length, parameters.
Bytes Browse(bool response, uint8_t pdu, const Bytes& params) {
  // Browsing packets have no AV/C code, subunit, opcode or packet type: the PDU id follows the pid
  // directly, at index 3. That is why the cases below dump from begin() + 3. As in Meta, the
  // length always matches the parameters.
  return Cat({{uint8_t(response ? 0x02 : 0x00), 0x11, 0x0E, pdu, uint8_t(params.size() >> 8), uint8_t(params.size())},
              params});
}

// One table feeds both the exact comparison and the cut test, so a case added here is covered by
// both. Packets whose bytes show up again in their own expected dump are named first, which keeps
// input and expectation from drifting apart. In the expected lines "--" closes an AV/C frame;
// browsing PDUs have no closing line.
std::vector<GoldenCase> Cases() {
  // Capability 0x03, a count of three, then the event ids 0x01, 0x02 and 0x09: five parameter
  // bytes, printed as PDU Len 5.
  const Bytes caps = Meta(0x10, {0x03, 0x03, 0x01, 0x02, 0x09});
  // Uses the PDU id of the element attributes response, but is sent with code 0x0A. The code
  // decides how the byte is read: as error 0x01, not as an attribute count.
  const Bytes rejected = Meta(0x20, {0x01});
  // Nine parameter bytes in a start fragment. The fields may be incomplete in a fragment, so the
  // expected output stops after the PDU lines and shows no count.
  const Bytes frag = Meta(0x20, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 1);
  // A count followed by id and value pairs: (2, 3) and (3, 2). A value has meaning only together
  // with its id: 2 is all-track for shuffle, but single-track for repeat, as the next packet
  // shows.
  const Bytes setting = Meta(0x14, {0x02, 0x02, 0x03, 0x03, 0x02});
  // Id 0x09 has no name, yet its value 0x01 must still be stepped over. Otherwise that value would
  // be taken for the next id, and the pair (2, 2) would no longer be read as repeat.
  const Bytes unsupported = Meta(0x14, {0x02, 0x09, 0x01, 0x02, 0x02});
  // Status 4, UID counter 1, one item, then item type 2 with length 0x0013. The 19 bytes are UID
  // 8, folder type 1, playable 1, character set 2, name length 2 and name 5. With the 8 bytes
  // before them this makes the 27 printed as PDU Len. Changing the name means changing both its
  // own length and the item length.
  const Bytes folder_params = {0x04, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x13, 0, 0, 0, 0, 0, 0, 0, 1,
                               0x01, 0x01, 0x00, 0x6A, 0x00, 0x05, 'M', 'u', 's', 'i', 'c'};
  const Bytes folder = Browse(true, 0x71, folder_params);
  // UID counter 1, direction 1 (down) and an eight-byte UID: 11 bytes. The UID is printed as two
  // 32-bit halves, 00000000-00000002.
  const Bytes change_path = Browse(false, 0x72, {0x00, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 2});
  // Each attribute is a four-byte id, a character set, a length and the text. 0x006A is 106,
  // UTF-8, and 0x03F7 is 1015, UTF-16. The length counts bytes, not characters, so "Hi" in UTF-16
  // has length 4. The total is 1 + 13 + 12 = 26.
  const Bytes elem = Meta(0x20, {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x6A, 0x00, 0x05, 'H', 'e', 'l', 'l', 'o', 0x00,
                                  0x00, 0x00, 0x02, 0x03, 0xF7, 0x00, 0x04, 0x00, 'H', 0x00, 'i'});
  // Same layout and lengths as above, with control characters in the texts. A newline copied into
  // the log would break the line, so each one is expected as a dot: "He.l." for the UTF-8 text,
  // and "H." for the UTF-16 text, where the unit 0x000D becomes one dot and not two.
  const Bytes elem_ctl = Meta(0x20, {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x6A, 0x00, 0x05, 'H', 'e', '\n', 'l', 0x1b,
                                      0x00, 0x00, 0x00, 0x02, 0x03, 0xF7, 0x00, 0x04, 0x00, 'H', 0x00, '\r'});
  // Event 0x01 followed by its current value, play status 0x01. The value is there because the
  // case sends this as an interim response.
  const Bytes notify = Meta(0x31, {0x01, 0x01});
  // The 0x00 after "abc" lies outside the text's length of 3. It counts towards the PDU length of
  // 14 but is expected to print nothing.
  const Bytes item_attrs =
      Browse(true, 0x73, {0x04, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x6A, 0x00, 0x03, 'a', 'b', 'c', 0x00});
  // The item count takes four bytes here (0x0000000A, 10), against two in the folder items
  // response. The character set stands once for all names, and the depth of 2 says how many length
  // and name pairs follow: 1 + 2 + 4 + 2 + 1 + 6 + 7 = 23 bytes.
  const Bytes browsed = Browse(true, 0x70, {0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x6A, 0x02, 0x00, 0x04,
                                            'r', 'o', 'o', 't', 0x00, 0x05, 'm', 'u', 's', 'i', 'c'});
  // Character set, length 3 and the text, 7 bytes in all, with no status byte because this is a
  // command.
  const Bytes search = Browse(false, 0x80, {0x00, 0x6A, 0x00, 0x03, 'x', 'y', 'z'});
  // Built by hand since Browse cannot write a wrong length. It declares 5 bytes and brings 1,
  // which the decoder reports as "5  1". The status that did arrive is still decoded, and nothing
  // is printed for the fields that are absent.
  const Bytes mismatch = Cat({{0x02, 0x11, 0x0E, 0x70, 0x00, 0x05, 0x04}});
  // Some operands pack two values. In a pass-through the top bit of the first byte is the key
  // state: 0xC4 is release of 0x44, PLAY. In a unit info response 0x48 is unit type 9, unit 0; in
  // a subunit info response 0x07 is page 0, extension code 7. A start packet has the packet count
  // between its first byte and the pid, so the metadata one is assembled with Cat instead of
  // AvcFrame, and its PDU Len line gains "AVCT Fragmented".
  return {
      {"sent single packet of two bytes",
       {0x00, 0x11},
       kSent,
       {Head("SEND", "COMMAND", 0), "AVCTP SEND - Bad length!"}},
      {"start packet shows nop and pid",
       {0x04, 0x02, 0x11, 0x0E},
       kSent,
       {"AVCTP SEND - COMMAND START label:0 type:1 c/r:0 ipid:0", "                            nop : 0x02", kPid}},
      {"continue packet with fragment data",
       {0x18, 0xAA, 0xBB},
       kRcvd,
       Lines({{"AVCTP RECV - COMMAND CONT label:1 type:2 c/r:0 rfa:0"}, Dump("Fragment data", {0xAA, 0xBB})})},
      {"unknown opcode dumps the AV/C frame",
       AvcFrame(false, 0x00, 0xB0, {0x01}),
       kSent,
       Lines({{Head("SEND", "COMMAND", 0), kPid},
              Dump("AVRCP Command/Response Message Info:", {0x00, 0x48, 0xB0, 0x01}),
              {"--"}})},
      {"pass-through PLAY press",
       AvcFrame(false, 0x00, 0x7C, {0x44, 0x00}),
       kSent,
       Lines({{Head("SEND", "COMMAND", 0), kPid},
              AvcHead("SEND", 0, 0x7C, "PASS THROUGH", "CONTROL"),
              {"                   operation_id : 0x44 (PLAY)", "                 keypress state : 0 (PRESS)",
               "                         length : 0", "--"}})},
      {"pass-through whose data length has no data",
       AvcFrame(false, 0x00, 0x7C, {0xC4, 0x01}),
       kSent,
       Lines({{Head("SEND", "COMMAND", 0), kPid},
              AvcHead("SEND", 0, 0x7C, "PASS THROUGH", "CONTROL"),
              {"                   operation_id : 0x44 (PLAY)", "                 keypress state : 1 (RELEASE)",
               "                         length : 1", "           Length mismatch!", "--"}})},
      {"vendor-unique pass-through: previous group",
       AvcFrame(false, 0x00, 0x7C, {0x7E, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01}),
       kSent,
       Lines({{Head("SEND", "COMMAND", 0), kPid},
              AvcHead("SEND", 0, 0x7C, "PASS THROUGH", "CONTROL"),
              {"                   operation_id : 0x7e (VENDOR UNIQUE)", "                 keypress state : 0 (PRESS)",
               "                         length : 5"},
              Dump("", {0x00, 0x19, 0x58, 0x00, 0x01}),
              {"                     Company ID : 0x001958",
               "            Navigation direction: [0x1] - Previous Group", "--"}})},
      {"UNIT INFO command dumps its operands",
       {0x00, 0x11, 0x0E, 0x01, 0xFF, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       kSent,
       Lines({{Head("SEND", "COMMAND", 0), kPid, "AVRCP SEND -             opcode : 0x30 (UNIT INFO)",
               "                          ctype : 0x01 (STATUS)", "                   subunit_type : 0x1f (UNIT)",
               "                     subunit_id : 0x07"},
              Dump("", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
              {"--"}})},
      {"UNIT INFO response",
       {0x02, 0x11, 0x0E, 0x0C, 0xFF, 0x30, 0x07, 0x48, 0xFF, 0xFF, 0xFF},
       kRcvd,
       {Head("RECV", "RESPONSE", 1), kPid, "AVRCP RECV -             opcode : 0x30 (UNIT INFO)",
        "                       response : 0x0c (IMPLEMENTED/STABLE)", "                   subunit_type : 0x1f (UNIT)",
        "                     subunit_id : 0x07", "                     operand[0] : 0x07",
        "                      unit_type : 0x09 (PANEL)", "                           unit : 0",
        "                     company_id : 0xffffff", "--"}},
      {"SUBUNIT INFO response",
       {0x02, 0x11, 0x0E, 0x0C, 0xFF, 0x31, 0x07, 0x48, 0xFF, 0xFF, 0xFF},
       kRcvd,
       Lines({{Head("RECV", "RESPONSE", 1), kPid, "AVRCP RECV -             opcode : 0x31 (SUBUNIT INFO)",
               "                       response : 0x0c (IMPLEMENTED/STABLE)",
               "                   subunit_type : 0x1f (UNIT)", "                     subunit_id : 0x07",
               "                           page : 0", "                 extension_code : 7",
               "                   subunit_type : 0x09 (PANEL)", "                 max_subunit_id : 0"},
              Dump("", {0xFF, 0xFF, 0xFF}),
              {"--"}})},
      {"vendor dependent with only the company",
       AvcFrame(false, 0x01, 0x00, {0x00, 0x19, 0x58}),
       kSent,
       Lines({{Head("SEND", "COMMAND", 0), kPid},
              AvcHead("SEND", 1, 0x00, "VENDOR DEPENDENT", "STATUS"),
              {"                      CompanyID : METADATA COMPANY_ID", "--"}})},
      {"GET_CAPABILITIES response listing three events",
       AvcFrame(true, 0x0C, 0x00, caps),
       kRcvd,
       Lines({{Head("RECV", "RESPONSE", 1), kPid},
              AvcHead("RECV", 12, 0x00, "VENDOR DEPENDENT", "IMPLEMENTED/STABLE"),
              MetaHead(caps, "                     PDU ID     : [0x10] GET_CAPABILITIES",
                       "                     Pkt Type   : [0x00] Non-fragmented", "                     PDU Len    : 5  "),
              {"                  Capability ID : [0x03] EVENTS_SUPPORTED", "                     Num Values : 3",
               "                           [0] : 0x01 - PLAY_STATUS_CHANGE",
               "                           [1] : 0x02 - TRACK_CHANGE",
               "                           [2] : 0x09 - NOW_PLAYING_CHANGE", "--"}})},
      {"REJECTED response names its error",
       AvcFrame(true, 0x0A, 0x00, rejected),
       kRcvd,
       Lines({{Head("RECV", "RESPONSE", 1), kPid},
              AvcHead("RECV", 10, 0x00, "VENDOR DEPENDENT", "REJECTED"),
              MetaHead(rejected, "                     PDU ID     : [0x20] GET_ELEMENT_ATTR",
                       "                     Pkt Type   : [0x00] Non-fragmented", "                     PDU Len    : 1  "),
              {"                     Error Code : [0x01] BAD_PARAM", "--"}})},
      {"fragmented GET_ELEMENT_ATTR response prints only the PDU lines",
       AvcFrame(true, 0x0C, 0x00, frag),
       kRcvd,
       Lines({{Head("RECV", "RESPONSE", 1), kPid},
              AvcHead("RECV", 12, 0x00, "VENDOR DEPENDENT", "IMPLEMENTED/STABLE"),
              MetaHead(frag, "                     PDU ID     : [0x20] GET_ELEMENT_ATTR",
                       "                     Pkt Type   : [0x01] Start Fragment", "                     PDU Len    : 9  "),
              {"--"}})},
      {"SET_PLAYER_APP_VALUE command names both settings",
       AvcFrame(false, 0x00, 0x00, setting),
       kSent,
       Lines({{Head("SEND", "COMMAND", 0), kPid},
              AvcHead("SEND", 0, 0x00, "VENDOR DEPENDENT", "CONTROL"),
              MetaHead(setting, "                     PDU ID     : [0x14] SET_PLAYER_APP_VALUE",
                       "                     Pkt Type   : [0x00] Non-fragmented", "                     PDU Len    : 5  "),
              {"                       Num Attr : 2", "                    Attr ID[ 0] : 0x02 - PLAYER_SETTING_REPEAT",
               "                 Attr Value[ 0] : 0x03 - Repeat Mode - All track repeat",
               "                    Attr ID[ 1] : 0x03 - PLAYER_SETTING_SHUFFLE",
               "                 Attr Value[ 1] : 0x02 - Shuffle - All track shuffle", "--"}})},
      {"unsupported setting attribute is skipped",
       AvcFrame(false, 0x00, 0x00, unsupported),
       kSent,
       Lines({{Head("SEND", "COMMAND", 0), kPid},
              AvcHead("SEND", 0, 0x00, "VENDOR DEPENDENT", "CONTROL"),
              MetaHead(unsupported, "                     PDU ID     : [0x14] SET_PLAYER_APP_VALUE",
                       "                     Pkt Type   : [0x00] Non-fragmented", "                     PDU Len    : 5  "),
              {"                       Num Attr : 2",
               "                    Attr ID[ 0] : 0x09 - Unsupported Attribute ID!",
               "                    Attr ID[ 1] : 0x02 - PLAYER_SETTING_REPEAT",
               "                 Attr Value[ 1] : 0x02 - Repeat Mode - Sing track repeat", "--"}})},
      {"metadata in an AVCTP start packet is marked fragmented",
       Cat({{0x04, 0x02, 0x11, 0x0E, 0x00, 0x48, 0x00}, setting}),
       kSent,
       Lines({{"AVCTP SEND - COMMAND START label:0 type:1 c/r:0 ipid:0", "                            nop : 0x02", kPid},
              AvcHead("SEND", 0, 0x00, "VENDOR DEPENDENT", "CONTROL"),
              MetaHead(setting, "                     PDU ID     : [0x14] SET_PLAYER_APP_VALUE",
                       "                     Pkt Type   : [0x00] Non-fragmented",
                       "                     PDU Len    : 5   AVCT Fragmented "),
              {"                       Num Attr : 2", "                    Attr ID[ 0] : 0x02 - PLAYER_SETTING_REPEAT",
               "                 Attr Value[ 0] : 0x03 - Repeat Mode - All track repeat",
               "                    Attr ID[ 1] : 0x03 - PLAYER_SETTING_SHUFFLE",
               "                 Attr Value[ 1] : 0x02 - Shuffle - All track shuffle", "--"}})},
      {"GET_ELEMENT_ATTR response with UTF-8 and UTF-16 texts",
       AvcFrame(true, 0x0C, 0x00, elem),
       kRcvd,
       Lines({{Head("RECV", "RESPONSE", 1), kPid},
              AvcHead("RECV", 12, 0x00, "VENDOR DEPENDENT", "IMPLEMENTED/STABLE"),
              MetaHead(elem, "                     PDU ID     : [0x20] GET_ELEMENT_ATTR",
                       "                     Pkt Type   : [0x00] Non-fragmented", "                     PDU Len    : 26  "),
              {"                     Num Values : 2", "               Element Attr[ 0] : 0x00000001 - ATTR_ID_TITLE",
               "              Character Set[ 0] : UTF-8", "              String Length[ 0] : 5",
               "                 Text Value[ 0] : Hello", "               Element Attr[ 1] : 0x00000002 - ATTR_ID_ARTIST",
               "              Character Set[ 1] : UTF-16", "              String Length[ 1] : 4",
               "                 Text Value[ 1] : Hi", "--"}})},
      {"element texts with control characters show them as \".\"",
       AvcFrame(true, 0x0C, 0x00, elem_ctl),
       kRcvd,
       Lines({{Head("RECV", "RESPONSE", 1), kPid},
              AvcHead("RECV", 12, 0x00, "VENDOR DEPENDENT", "IMPLEMENTED/STABLE"),
              MetaHead(elem_ctl, "                     PDU ID     : [0x20] GET_ELEMENT_ATTR",
                       "                     Pkt Type   : [0x00] Non-fragmented", "                     PDU Len    : 26  "),
              {"                     Num Values : 2", "               Element Attr[ 0] : 0x00000001 - ATTR_ID_TITLE",
               "              Character Set[ 0] : UTF-8", "              String Length[ 0] : 5",
               "                 Text Value[ 0] : He.l.", "               Element Attr[ 1] : 0x00000002 - ATTR_ID_ARTIST",
               "              Character Set[ 1] : UTF-16", "              String Length[ 1] : 4",
               "                 Text Value[ 1] : H.", "--"}})},
      {"REGISTER_NOTIFICATION interim response with the play status",
       AvcFrame(true, 0x0F, 0x00, notify),
       kRcvd,
       Lines({{Head("RECV", "RESPONSE", 1), kPid},
              AvcHead("RECV", 15, 0x00, "VENDOR DEPENDENT", "INTERIM"),
              MetaHead(notify, "                     PDU ID     : [0x31] REGISTER_NOTIFICATION",
                       "                     Pkt Type   : [0x00] Non-fragmented", "                     PDU Len    : 2  "),
              {"                       Event ID : 0x01 - PLAY_STATUS_CHANGE",
               "                    Play Status : 0x01 - PLAYSTATE_PLAYING", "--"}})},
      {"GetItemAttributes response",
       item_attrs,
       kRcvd,
       Lines({{Head("RECV", "RESPONSE", 1), kPid},
              Dump("Raw Browsing Data", Bytes(item_attrs.begin() + 3, item_attrs.end())),
              {"                     PDU ID     : [0x73] GET_ITEM_ATTRIBUTES", "                     PDU Len    : 14  ",
               "                     Status     : 4  NO_ERROR", "                Number of Attrs : 1",
               "              Attribute ID [ 0] : 0x00000001 - ATTR_ID_TITLE",
               "             Character Set [ 0] : 106 UTF-8", R(24, "Attribute Value") + " Length : 3",
               R(31, "Attribute Value") + " : abc"}}),
       kBrowsing},
      {"SetBrowsedPlayer response with two folder names",
       browsed,
       kRcvd,
       Lines({{Head("RECV", "RESPONSE", 1), kPid},
              Dump("Raw Browsing Data", Bytes(browsed.begin() + 3, browsed.end())),
              {"                     PDU ID     : [0x70] SET_BROWSED_PLAYER", "                     PDU Len    : 23  ",
               "                     Status     : 4  NO_ERROR", "                    UID Counter : 2",
               "                Number of Items : 10", "                  Character Set : 106 UTF-8",
               "                   Folder Depth : 2", R(24, "Folder [0] Name") + " Length : 4",
               R(31, "Folder [0] Name") + " : root", R(24, "Folder [1] Name") + " Length : 5",
               R(31, "Folder [1] Name") + " : music"}}),
       kBrowsing},
      {"Search command",
       search,
       kSent,
       Lines({{Head("SEND", "COMMAND", 0), kPid},
              Dump("Raw Browsing Data", Bytes(search.begin() + 3, search.end())),
              {"                     PDU ID     : [0x80] SEARCH", "                     PDU Len    : 7  ",
               "                  Character Set : 106 UTF-8", R(24, "Search String") + " Length : 3",
               R(31, "Search String") + " : xyz"}}),
       kBrowsing},
      {"browsing PDU of three bytes",
       {0x02, 0x11, 0x0E, 0x71, 0x00, 0x00},
       kRcvd,
       {Head("RECV", "RESPONSE", 1), kPid, "           !!! Bad length !!!"},
       kBrowsing},
      {"GetFolderItems response with one folder",
       folder,
       kRcvd,
       Lines({{Head("RECV", "RESPONSE", 1), kPid},
              Dump("Raw Browsing Data", Bytes(folder.begin() + 3, folder.end())),
              {"                     PDU ID     : [0x71] GET_FOLDER_ITEMS", "                     PDU Len    : 27  ",
               "                     Status     : 4  NO_ERROR", "                    UID Counter : 1",
               "                Number of Items : 1", "             Item Type/Len [   0] : 2  FOLDER / 19",
               "                            UID : 00000000-00000001", "               Folder Type [   0] : 1  TITLES",
               "               Is Playable [   0] : 1  yes", "             Character Set [   0] : 106 UTF-8",
               R(24, "Displayable Name") + " Length : 5", R(31, "Displayable Name") + " : Music"}}),
       kBrowsing},
      {"ChangePath down",
       change_path,
       kSent,
       Lines({{Head("SEND", "COMMAND", 0), kPid},
              Dump("Raw Browsing Data", Bytes(change_path.begin() + 3, change_path.end())),
              {"                     PDU ID     : [0x72] CHANGE_PATH", "                     PDU Len    : 11  ",
               "                    UID Counter : 1", "                      Direction : 1  Down",
               "                            UID : 00000000-00000002"}}),
       kBrowsing},
      {"parameter length that disagrees with the bytes",
       mismatch,
       kRcvd,
       Lines({{Head("RECV", "RESPONSE", 1), kPid},
              Dump("Raw Browsing Data", {0x70, 0x00, 0x05, 0x04}),
              {"                     PDU ID     : [0x70] SET_BROWSED_PLAYER",
               "                     PDU Len    : 5   !! LEN MISMATCH !!", "                                : 5  1",
               "                     Status     : 4  NO_ERROR"}}),
       kBrowsing},
      {"general reject",
       Browse(true, 0xA0, {0x06}),
       kRcvd,
       Lines({{Head("RECV", "RESPONSE", 1), kPid},
              Dump("Raw Browsing Data", {0xA0, 0x00, 0x01, 0x06}),
              {"                     PDU ID     : [0xa0] GENERAL_REJECT", "                     PDU Len    : 1  ",
               "                     Error Code : 6  ?????"}}),
       kBrowsing},
  };
}

TEST(AvctDecoder, GoldenLines) { ExpectCases(Cases()); }

// Runs the same packets cut short, to show that the decoder never relies on a length field to stay
// within the bytes it was given.
TEST(AvctDecoder, EveryCutStaysInside) {
  zml::test::CutRules rules;
  rules.brackets = false;  // only a closing line
  // A cut packet may print lines its whole form does not: two bytes of a single packet give "Bad
  // length!", and a browsing PDU cut within its parameters reports a length mismatch.
  rules.lines_of_whole = false;
  ExpectCutsOf(Cases(), rules);
}

// A media player item: major type and sub-type names in their places, and
// every feature name spread over lines of at least 71 characters.
TEST(AvctDecoder, PlayerItemTypesAndFeatureLines) {
  // Player id 5, major type 1, a four-byte sub-type 2 and play status 1. The two types differ in
  // value, so a decoder that swapped them would print other numbers.
  Bytes item = {0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01};
  // The feature mask is 128 bits. Setting them all makes the decoder print every feature name it
  // has, which is what fills more than one line.
  for (int i = 0; i < 16; ++i) item.push_back(0xFF);
  item.insert(item.end(), {0x00, 0x6A, 0x00, 0x02, 'P', '1'});
  // Item type 1 is a media player. The item is 8 + 16 + 6 = 30 bytes. Only the low byte of its
  // length is computed and the high byte is fixed at 0, so the item has to stay below 256 bytes.
  Bytes params = Cat({{0x04, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, uint8_t(item.size())}, item});
  std::vector<std::string> lines = Decode(Browse(true, 0x71, params), kRcvd, kBrowsing);
  std::vector<std::string> features;
  bool type_line = false;
  for (const std::string& l : lines) {
    // The whole line is compared, so the space after PODCAST is part of the expectation.
    if (l == "            Type Major/Sub [   0] : 1  AUDIO / 2  PODCAST ") type_line = true;
    // rfind with position 0 is a prefix test. Feature lines are blank up to the colon, unlike
    // lines that start with a field name. The prefix is 24 characters long, and substr drops it so
    // that only the names are measured below.
    if (l.rfind("                      : ", 0) == 0) features.push_back(l.substr(24));
  }
  EXPECT_TRUE(type_line);
  // Has to stop the test on failure: with no lines back() would be undefined, and with a single
  // one the loop below would check nothing.
  ASSERT_GE(features.size(), 2u);
  // A line is ended only once it has reached 71 characters, so every line but the last is at least
  // that long. Writing i + 1 on the left avoids the wrap-around that size() - 1 would have on an
  // empty vector.
  for (size_t i = 0; i + 1 < features.size(); ++i) EXPECT_GE(features[i].size(), 71u) << features[i];
  // The last line holds the names left over. Had it reached 71 characters it would have been ended
  // like the others, so it must be shorter.
  EXPECT_LT(features.back().size(), 71u);
  // The pieces are joined without a separator because each name brings its own trailing space. A
  // name is therefore found even when it stood at the end of a line.
  std::string all;
  for (const std::string& f : features) all += f;
  // The list must open with this name, which also shows that nothing was lost or printed ahead of
  // the first feature.
  EXPECT_EQ(all.rfind("Select ", 0), 0u);
  // Only its presence is checked, not its place. Together with the check above it shows that the
  // names run on past the start of the mask.
  EXPECT_NE(all.find("UIDPersistency "), std::string::npos);
}

}  // namespace
}  // namespace decoders_up_test
