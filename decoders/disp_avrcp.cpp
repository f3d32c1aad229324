// AVRCP decoders (AVRCP 1.4): the metadata PDUs carried in AV/C VENDOR
// DEPENDENT frames (6.3 to 6.13) and the PDUs of the browsing channel (6.9,
// 6.10: SetBrowsedPlayer, GetFolderItems with its items, ChangePath,
// GetItemAttributes, Search, General Reject). Parameters lie at fixed
// positions and are read through bounded readers; walks stop at the end of
// the bytes received, and text values are copied at most kTextMax bytes.
#include <cstdio>
#include <cstring>

#include "decoders/disp_avrcp.h"
#include "decoders/disp_line.h"

namespace {

using disp_up::CodeName;
using disp_up::FixedFields;
using disp_up::IndexName;
using disp_up::NameOf;

// Prints AVRCP PDUs as log lines, entered through avctdisp_vendor for vendor dependent operands
// and avctdisp_browse for the browsing channel. Each entry point reads a fixed header, names the
// PDU, compares the stated length with the bytes present and passes the parameters to a command or
// a response decoder, which switches on the PDU ID. Lists are walked with an offset that grows by
// the size of each entry. Text passes through one shared buffer that every CopyText overwrites, so
// a value has to be printed before the next is copied and calls must not overlap; RPC_DispAvct
// makes them with the log lock held.
constexpr CodeName avrc_pdu_names[] = {
    {0x10, "GET_CAPABILITIES"},
    {0x11, "LIST_PLAYER_APP_ATTR"},
    {0x12, "LIST_PLAYER_APP_VALUES"},
    {0x13, "GET_CUR_PLAYER_APP_VALUE"},
    {0x14, "SET_PLAYER_APP_VALUE"},
    {0x15, "GET_PLAYER_APP_ATTR_TEXT"},
    {0x16, "GET_PLAYER_APP_VALUE_TEXT"},
    {0x17, "INFORM_DISPLAY_CHARSET"},
    {0x18, "INFORM_BATTERY_STATUS"},
    {0x20, "GET_ELEMENT_ATTR"},
    {0x30, "GET_PLAY_STATUS"},
    {0x31, "REGISTER_NOTIFICATION"},
    {0x40, "REQUEST_CONTINUATION_RSP"},
    {0x41, "ABORT_CONTINUATION_RSP"},
    {0x50, "SET_ABSOLUTE_VOLUME"},
    {0x60, "SET_ADDRESSED_PLAYER"},
    {0x70, "SET_BROWSED_PLAYER"},
    {0x71, "GET_FOLDER_ITEMS"},
    {0x72, "CHANGE_PATH"},
    {0x73, "GET_ITEM_ATTRIBUTES"},
    {0x74, "PLAY_ITEM"},
    {0x80, "SEARCH"},
    {0x90, "ADD_TO_NOW_PLAYING"},
    {0xA0, "GENERAL_REJECT"},
};
constexpr const char* MetaPktTypes[] = {"Non-fragmented", "Start Fragment", "Continue Fragment", "End Fragment"};
// Success is 0x04 and not 0, and 0x06 has no entry, so the table is searched by value; a code
// outside it prints question marks.
constexpr CodeName avrc_status_names[] = {
    {0x00, "BAD_CMD"},        {0x01, "BAD_PARAM"},     {0x02, "NOT_FOUND"},       {0x03, "INTERNAL_ERR"},
    {0x04, "NO_ERROR"},       {0x05, "UID_CHANGED"},   {0x07, "BAD_DIR"},         {0x08, "NOT_DIR"},
    {0x09, "NOT_EXIST"},      {0x0A, "BAD_SCOPE"},     {0x0B, "BAD_RANGE"},       {0x0C, "UID_IS_DIR"},
    {0x0D, "IN_USE"},         {0x0E, "NOW_LIST_FULL"}, {0x0F, "SEARCH_NOT_SUP"},  {0x10, "SEARCH_BUSY"},
    {0x11, "BAD_PLAYER_ID"},  {0x12, "PLAYER_N_BR"},   {0x13, "PLAYER_N_ADDR"},   {0x14, "BAD_SEARCH_RES"},
    {0x15, "NO_AVAL_PLAYER"}, {0x16, "ADDR_PLAYER_CHG"},
};
// Event IDs start at 1, so slot 0 holds a placeholder that keeps the index equal to the ID. The
// setting and element attribute tables do the same.
constexpr const char* avrc_event_names[] = {
    "?????",
    "PLAY_STATUS_CHANGE",
    "TRACK_CHANGE",
    "TRACK_REACHED_END",
    "TRACK_REACHED_START",
    "PLAY_POS_CHANGED",
    "BATTERY_STATUS_CHANGE",
    "SYSTEM_STATUS_CHANGE",
    "APP_SETTING_CHANGE",
    "NOW_PLAYING_CHANGE",
    "AVAL_PLAYERS_CHANGE",
    "ADDR_PLAYER_CHANGE",
    "UIDS_CHANGE",
    "VOLUME_CHANGE",
};
constexpr const char* avrc_setting_attr_names[] = {"?????", "PLAYER_SETTING_EQUALIZER", "PLAYER_SETTING_REPEAT",
                                                   "PLAYER_SETTING_SHUFFLE", "PLAYER_SETTING_SCAN"};
// Values of the four settings, by attribute (1-4) and value (1 up).
constexpr const char* avrc_equalizer_values[] = {"?????", "Equalizer - OFF", "Equalizer - ON"};
constexpr const char* avrc_repeat_values[] = {"?????", "Repeat Mode - OFF", "Repeat Mode - Sing track repeat",
                                              "Repeat Mode - All track repeat", "Repeat Mode - Group repeat"};
constexpr const char* avrc_shuffle_values[] = {"?????", "Shuffle - OFF", "Shuffle - All track shuffle",
                                               "Shuffle - Group Shuffle"};
constexpr const char* avrc_scan_values[] = {"?????", "Scan - OFF", "Scan - All track scan", "Scan - Group Scan"};
constexpr const char* avrc_element_attr_names[] = {"?????",           "ATTR_ID_TITLE",  "ATTR_ID_ARTIST",
                                                   "ATTR_ID_ALBUM",   "ATTR_ID_TRACK_NUM", "ATTR_ID_NUM_TRACKS",
                                                   "ATTR_ID_GENRE",   "ATTR_ID_PLAYING_TIME"};
constexpr CodeName avrc_charset_names[] = {{106, "UTF-8"}, {3, "ASCII"}, {1015, "UTF-16"}, {1017, "UTF-32"}};
constexpr CodeName avrc_play_status_names[] = {
    {0, "PLAYSTATE_STOPPED"},  {1, "PLAYSTATE_PLAYING"},    {2, "PLAYSTATE_PAUSED"},
    {3, "PLAYSTATE_FWD_SEEK"}, {4, "PLAYSTATE_REV_SEEK"}, {255, "PLAYSTATE_ERROR"},
};
constexpr const char* avrc_battery_names[] = {"NORMAL", "WARNING", "CRITICAL", "EXTERNAL", "FULLY CHARGED"};
constexpr const char* avrc_system_status_names[] = {"Power On", "Power Off", "Unplugged"};
constexpr const char* avrc_scope_names[] = {"PLAYER_LIST", "FILE_SYSTEM", "SEARCH", "NOW_PLAYING"};

// Indexed by bit number in the player feature mask. Each name ends in a space because FolderItem
// joins them without a separator.
constexpr const char* avct_disp_feature_str[] = {
    "Select ", "Up ", "Down ", "Left ", "Right ", "RightUp ", "RightDown ", "LeftUp ", "LeftDown ", "RootMenu ",
    "SetupMenu ", "ContentsMenu ", "FavoriteMenu ", "Exit ", "0 ", "1 ", "2 ", "3 ", "4 ", "5 ", "6 ", "7 ", "8 ",
    "9 ", "Dot ", "Enter ", "Clear ", "ChannelUp ", "ChannelDown ", "PreviousChannel ", "SoundSelect ",
    "InputSelect ", "DisplayInformation ", "Help ", "PageUp ", "PageDown ", "Power ", "VolumeUp ", "VolumeDown ",
    "Mute ", "Play ", "Stop ", "Pause ", "Record ", "Rewind ", "FastForward ", "Eject ", "Forward ", "Backward ",
    "Angle ", "Subpicture ", "F1 ", "F2 ", "F3 ", "F4 ", "F5 ", "VendorUnique ", "BasicGroupNavigation ",
    "AdvancedControlPlayer ", "Browsing ", "Searching ", "AddToNowPlaying ", "UIDsUniqueInPlayerTree ",
    "OnlyBrowsableWhenAddressed ", "OnlySearchableWhenAddressed ", "NowPlaying ", "UIDPersistency ",
};
// Breaks the build when a name is added or dropped, which would shift all later names to the wrong
// bit.
static_assert(sizeof avct_disp_feature_str / sizeof avct_disp_feature_str[0] == 67, "67 feature bits");
constexpr const char* avrc_item_type_names[] = {"?????", "PLAYER", "FOLDER", "MEDIA"};
constexpr const char* avrc_folder_type_names[] = {"MIXED", "TITLES", "ALNUMS", "ARTISTS", "GENRES", "PLAYLISTS", "YEARS"};
constexpr const char* avrc_major_type_bits[] = {"AUDIO ", "VIDEO ", "BC_AUDIO ", "BC_VIDEO "};
constexpr const char* avrc_sub_type_bits[] = {"AUDIO_BOOK ", "PODCAST "};

constexpr uint32_t kMetadataCompanyId = 0x001958;
constexpr uint8_t kRspNotImplemented = 8;
constexpr uint8_t kRspRejected = 10;
constexpr uint16_t kCharsetUtf8 = 106;
constexpr uint16_t kCharsetUtf16 = 1015;
constexpr uint16_t kCharsetUtf32 = 1017;
// Fixes the size of the copy buffer and of the wide buffers; longer text is cut in the log, while
// the walks still step by its full stated length.
constexpr size_t kTextMax = 500;
// A feature line is printed once it has at least this many characters.
constexpr size_t kFeatureLineMin = 71;

// Text values are copied here and followed by two zero bytes.
char avct_disp_buff[kTextMax + 2];

const char* GetStatusCode(uint8_t code) { return NameOf(avrc_status_names, code, "?????"); }
const char* GetMetaEventDescr(uint8_t event) { return IndexName(avrc_event_names, event, "?????"); }
const char* SettingAttrName(uint8_t attr) {
  // IDs from 128 up are extensions without names of their own, so they share one and never reach
  // the table.
  if (attr >= 128) return "PLAYER_SETTING_MENU_EXTENSIONS";
  return IndexName(avrc_setting_attr_names, attr, "?????");
}
// A value can be named only together with its attribute: value 2 is equalizer on for attribute 1
// but single-track repeat for attribute 2.
const char* SettingValueName(uint8_t attr, uint8_t value) {
  switch (attr) {
    case 1:
      return IndexName(avrc_equalizer_values, value, "?????");
    case 2:
      return IndexName(avrc_repeat_values, value, "?????");
    case 3:
      return IndexName(avrc_shuffle_values, value, "?????");
    case 4:
      return IndexName(avrc_scan_values, value, "?????");
    default:
      return "?????";
  }
}
const char* ElementAttrName(uint32_t id) { return IndexName(avrc_element_attr_names, id, "?????"); }
const char* CharsetName(uint16_t cs) { return NameOf(avrc_charset_names, cs, "?????"); }
const char* PlayStatusName(uint8_t s) { return NameOf(avrc_play_status_names, s, "?????"); }
const char* ScopeName(uint8_t s) { return IndexName(avrc_scope_names, s, "?????"); }

// Copies n bytes of text (at most kTextMax, at most what the packet holds)
// into avct_disp_buff with two zero bytes after them; returns the count.
size_t CopyText(const FixedFields& p, size_t off, size_t n) {
  // Zero for an offset past the end, so a length field at the very end of a packet yields an empty
  // string. The test also keeps the unsigned subtraction from wrapping.
  size_t avail = p.has(off, 0) ? p.size() - off : 0;
  if (n > avail) n = avail;
  if (n > kTextMax) n = kTextMax;
  // Skipped for an empty text, so memcpy is never handed a pointer for zero bytes.
  if (n > 0) std::memcpy(avct_disp_buff, p.ptr(off, n), n);
  avct_disp_buff[n] = '\0';
  avct_disp_buff[n + 1] = '\0';
  return n;
}

// The copied text in its wide form: UTF-16 and UTF-32 code units (most
// significant byte first) shown as the characters they are when below 0x80,
// as '?' otherwise; other character sets as their bytes. The result never
// reaches past the copied bytes.
void WideText(char* out, size_t out_size, size_t n, uint16_t charset) {
  // Bytes per code unit. A charset other than the two wide ones is read byte by byte.
  size_t unit = charset == kCharsetUtf16 ? 2 : (charset == kCharsetUtf32 ? 4 : 1);
  size_t o = 0;
  // A trailing partial unit is dropped, and one place in out is kept for the terminator. For
  // UTF-16, the bytes 00 41 00 E9 come out as A followed by a question mark.
  for (size_t i = 0; i + unit <= n && o + 1 < out_size; i += unit) {
    uint32_t c = 0;
    for (size_t k = 0; k < unit; ++k) c = (c << 8) | static_cast<uint8_t>(avct_disp_buff[i + k]);
    // A zero unit ends the text early, as a zero byte does in the narrow form.
    if (c == 0) break;
    out[o++] = c < 0x80 ? static_cast<char>(c) : '?';
  }
  out[o] = '\0';
}

// One text value line: narrow form for UTF-8, wide form otherwise.
void TextValueLine(int index, size_t n, uint16_t charset) {
  // The narrow form prints the buffer that CopyText has just filled, so the copy must come
  // directly before this call; n matters for the wide form alone.
  if (charset == kCharsetUtf8) {
    disp::line("                 Text Value[%2d] : %s", index, avct_disp_buff);
  } else {
    // At most one character comes from each copied byte, so this size holds the longest text and
    // its terminator.
    char wide[kTextMax + 1];
    WideText(wide, sizeof wide, n, charset);
    disp::line("                 Text Value[%2d] : %s", index, wide);
  }
}

void avct_disp_uid(const FixedFields& p, size_t off, const char* label) {
  const uint8_t* u = p.ptr(off, 8);
  // With fewer than eight bytes no line appears. The caller is not told, so it has to check the
  // following field itself.
  if (u == nullptr) return;
  disp::line("                       %8s : %02x%02x%02x%02x-%02x%02x%02x%02x", label, u[0], u[1], u[2], u[3], u[4],
             u[5], u[6], u[7]);
}

// The label includes its own padding and colon, since the format adds none. All four bytes must be
// present, otherwise the line is left out.
void Disp32(const FixedFields& p, size_t off, const char* label) {
  if (!p.has(off, 4)) return;
  const uint32_t v = p.be32(off);
  disp::line("%s0x%08x hex - %u dec", label, v, v);
}

// Attribute/value pairs of the player application settings.
void avctdisp_trace_player_setting(unsigned count, const FixedFields& p, size_t off) {
  // off and left move together, two bytes per pair. The loop ends at the count or at the last
  // complete pair, whichever comes first.
  size_t left = p.has(off, 0) ? p.size() - off : 0;
  for (unsigned i = 0; i < count && left >= 2; ++i, off += 2, left -= 2) {
    const uint8_t attr = p.u8(off);
    const uint8_t value = p.u8(off + 1);
    // The value of such an attribute is not printed. continue still runs the loop's step, so the
    // next pair is read from the right place.
    if (attr >= 5 && attr <= 127) {
      disp::line("                    Attr ID[%2d] : 0x%02x - Unsupported Attribute ID!", i, attr);
      continue;
    }
    disp::line("                    Attr ID[%2d] : 0x%02x - %s", i, attr, SettingAttrName(attr));
    // Only attributes 1 to 4 have value names; 0 and those from 128 up show the bare number.
    if (attr >= 1 && attr <= 4) {
      disp::line("                 Attr Value[%2d] : 0x%02x - %s", i, value, SettingValueName(attr, value));
    } else {
      disp::line("                 Attr Value[%2d] : 0x%02x", i, value);
    }
  }
}

void StatusLine(const FixedFields& p) {
  if (p.has(0)) disp::line("                     Status     : %u  %s", p.u8(0), GetStatusCode(p.u8(0)));
}

// ---------------------------------------------------------------------------
// Metadata PDUs.

void MetaCommand(uint8_t pdu, const FixedFields& p) {
  // p starts after the PDU header, so offset 0 is the first parameter. Counts come from the
  // packet, and each loop therefore also tests that the next entry is present. A PDU with no case
  // here, such as 0x30, prints no parameter lines.
  switch (pdu) {
    case 0x10: {
      if (!p.has(0)) return;
      const uint8_t cap = p.u8(0);
      if (cap == 2) {
        disp::line("                  Capability ID : [0x02] COMPANY_ID");
      } else if (cap == 3) {
        disp::line("                  Capability ID : [0x03] EVENTS_SUPPORTED");
      } else {
        disp::line("                  Capability ID : [0x%x] ???", cap);
      }
      return;
    }
    case 0x12:
      if (p.has(0)) disp::line("                        Attr ID : 0x%02x - %s", p.u8(0), SettingAttrName(p.u8(0)));
      return;
    // Both commands send a count and then one-byte attribute IDs, so entry i is at 1 + i.
    case 0x13:
    case 0x15: {
      if (!p.has(0)) return;
      const unsigned count = p.u8(0);
      disp::line("                       Num Attr : %u", count);
      for (unsigned i = 0; i < count && p.has(1 + i); ++i) {
        disp::line("                    Attr ID[%2d] : 0x%02x - %s", i, p.u8(1 + i), SettingAttrName(p.u8(1 + i)));
      }
      return;
    }
    case 0x14: {
      if (!p.has(0)) return;
      const unsigned count = p.u8(0);
      disp::line("                       Num Attr : %u", count);
      avctdisp_trace_player_setting(count, p, 1);
      return;
    }
    case 0x16: {
      if (!p.has(0)) return;
      disp::line("                        Attr ID : 0x%02x - %s ", p.u8(0), SettingAttrName(p.u8(0)));
      if (!p.has(1)) return;
      const unsigned count = p.u8(1);
      disp::line("                     Num Values : %u", count);
      // The values belong to the attribute printed above but are shown as plain numbers.
      for (unsigned i = 0; i < count && p.has(2 + i); ++i) {
        disp::line("                 Value [%2d] : 0x%02x ", i, p.u8(2 + i));
      }
      return;
    }
    case 0x17: {
      if (!p.has(0)) return;
      const unsigned count = p.u8(0);
      disp::line("                     Num Values : %u", count);
      // Two bytes for each character set after the count, so entry 2 starts at byte 5.
      for (unsigned i = 0; i < count && p.has(1 + 2 * i, 2); ++i) {
        disp::line("             Character Set [%d] : %s", i, CharsetName(p.be16(1 + 2 * i)));
      }
      return;
    }
    case 0x18: {
      if (!p.has(0)) return;
      const uint8_t s = p.u8(0);
      disp::line("                         Status : %u - %s", s, IndexName(avrc_battery_names, s, "?????"));
      return;
    }
    case 0x20: {
      // The eight-byte identifier is shown as two halves. The count follows at byte 8 and
      // four-byte attribute IDs from byte 9, so with two of them the second starts at 13.
      Disp32(p, 0, "                        ID High : ");
      Disp32(p, 4, "                        ID Low  : ");
      if (!p.has(8)) return;
      const unsigned count = p.u8(8);
      disp::line("                     Num Values : %u", count);
      for (unsigned i = 0; i < count && p.has(9 + 4 * i, 4); ++i) {
        const uint32_t id = p.be32(9 + 4 * i);
        disp::line("                   Element Attr : 0x%08x - %s", id, ElementAttrName(id));
      }
      return;
    }
    case 0x31: {
      if (!p.has(0)) return;
      disp::line("                       Event ID : 0x%02x - %s", p.u8(0), GetMetaEventDescr(p.u8(0)));
      // The interval is printed for whatever event is being registered.
      Disp32(p, 1, "                  Time Interval : ");
      return;
    }
    case 0x40:
    case 0x41:
      if (p.has(0)) {
        disp::line("                  Target PDU ID : [0x%02x] %s", p.u8(0), NameOf(avrc_pdu_names, p.u8(0), "?????"));
      }
      return;
    case 0x50:
      if (p.has(0)) disp::line("                         Volume : %u", p.u8(0));
      return;
    case 0x60:
      if (p.has(0, 2)) disp::line("                     Player ID  : %u", p.be16(0));
      return;
    case 0x74:
    case 0x90:
      if (!p.has(0)) return;
      // Scope in byte 0, UID in bytes 1 to 8, counter in bytes 9 and 10. Both PDUs name an item in
      // the same way.
      disp::line("                          Scope : %u  %s", p.u8(0), ScopeName(p.u8(0)));
      avct_disp_uid(p, 1, "     UID");
      if (p.has(9, 2)) disp::line("                    UID Counter : %u", p.be16(9));
      return;
    default:
      return;
  }
}

// The same PDU ID has another layout in a response, so the cases differ from MetaCommand. The
// packet type matters for element attributes only. Rejected and not-implemented responses never
// get here, as avctdisp_vendor handles them.
void MetaResponse(uint8_t pdu, const FixedFields& p, uint8_t meta_pkt_type) {
  switch (pdu) {
    case 0x10: {
      // The response begins with the same capability byte as the command, which is why the command
      // decoder can print it.
      MetaCommand(pdu, p);  // the capability id line
      if (!p.has(1)) return;
      const unsigned count = p.u8(1);
      disp::line("                     Num Values : %u", count);
      if (p.size() <= 2) return;
      const uint8_t cap = p.u8(0);
      if (cap == 2) {
        // A company ID takes three bytes and an event ID one, so the capability decides the
        // stride: company 1 starts at byte 5, event 1 at byte 3. Other capabilities print just the
        // count.
        for (unsigned i = 0; i < count && p.has(2 + 3 * i, 3); ++i) {
          disp::line("                           [%d] : 0x%06x", i, p.be24(2 + 3 * i));
        }
      } else if (cap == 3) {
        for (unsigned i = 0; i < count && p.has(2 + i); ++i) {
          disp::line("                           [%d] : 0x%02x - %s", i, p.u8(2 + i), GetMetaEventDescr(p.u8(2 + i)));
        }
      }
      return;
    }
    case 0x11: {
      if (!p.has(0)) return;
      const unsigned count = p.u8(0);
      disp::line("                     Num Values : %u", count);
      for (unsigned i = 0; i < count && p.has(1 + i); ++i) {
        disp::line("                  Attr ID[%2d] : 0x%02x - %s", i, p.u8(1 + i), SettingAttrName(p.u8(1 + i)));
      }
      return;
    }
    case 0x12: {
      if (!p.has(0)) return;
      const unsigned count = p.u8(0);
      disp::line("                     Num Values : %u", count);
      // The response does not repeat the attribute, so the values cannot be named and are shown in
      // hex and decimal.
      for (unsigned i = 0; i < count && p.has(1 + i); ++i) {
        disp::line("     Supported Attr Value[%2d] : 0x%02x - %u", i, p.u8(1 + i), p.u8(1 + i));
      }
      return;
    }
    case 0x13: {
      if (!p.has(0)) return;
      const unsigned count = p.u8(0);
      disp::line("                       Num Attr : %u", count);
      avctdisp_trace_player_setting(count, p, 1);
      return;
    }
    // Attribute texts and value texts share one entry layout: ID, two-byte character set, one-byte
    // length, then the text. Only the labels differ.
    case 0x15:
    case 0x16: {
      if (!p.has(0)) return;
      const unsigned count = p.u8(0);
      disp::line(pdu == 0x15 ? "                       Num Attr : %u" : "                     Num Values : %u", count);
      size_t off = 1;
      // has() covers the four fixed bytes of an entry, so the reads in the body stay inside the
      // packet. With a first text of 5 bytes the next entry starts at 1 + 4 + 5 = 10.
      for (unsigned i = 0; i < count && p.has(off, 4); ++i) {
        const uint8_t id = p.u8(off);
        if (pdu == 0x15) {
          disp::line("                    Attr ID[%2d] : 0x%02x - %s", i, id, SettingAttrName(id));
        } else {
          disp::line("              Element Value[%2d] : 0x%08x ", i, id);
        }
        const uint16_t cs = p.be16(off + 1);
        disp::line("              Character Set[%2d] : %s", i, CharsetName(cs));
        const uint8_t len = p.u8(off + 3);
        disp::line("              String Length[%2d] : %u", i, len);
        off += 4;
        // Taken after off has passed the fixed part, so it counts the text and everything behind
        // it.
        const size_t left = p.size() - off;
        const size_t copied = CopyText(p, off, len);
        TextValueLine(static_cast<int>(i), copied, cs);
        // The text reaches or passes the end of the data, so no further entry can follow. The part
        // that is there has been printed by then.
        if (len >= left) return;
        off += len;
      }
      return;
    }
    case 0x20: {
      // Only an unfragmented response is decoded, because in a later fragment byte 0 would not be
      // the attribute count.
      if (meta_pkt_type != 0 || !p.has(0)) return;
      const unsigned count = p.u8(0);
      disp::line("                     Num Values : %u", count);
      size_t off = 1;
      // Same walk as for the setting texts, but with a four-byte ID and a two-byte length, so the
      // fixed part is eight bytes: a 10-byte text at the start puts the next entry at 19.
      for (unsigned i = 0; i < count && p.has(off, 8); ++i) {
        const uint32_t id = p.be32(off);
        disp::line("               Element Attr[%2d] : 0x%08x - %s", i, id, ElementAttrName(id));
        const uint16_t cs = p.be16(off + 4);
        disp::line("              Character Set[%2d] : %s", i, CharsetName(cs));
        const uint16_t len = p.be16(off + 6);
        disp::line("              String Length[%2d] : %u", i, len);
        off += 8;
        const size_t left = p.size() - off;
        const size_t copied = CopyText(p, off, len);
        TextValueLine(static_cast<int>(i), copied, cs);
        if (len >= left) return;
        off += len;
      }
      return;
    }
    case 0x30:
      Disp32(p, 0, "                    Song Length : ");
      Disp32(p, 4, "                  Song Position : ");
      if (p.has(8)) disp::line("                    Play Status : 0x%02x - %s", p.u8(8), PlayStatusName(p.u8(8)));
      return;
    case 0x31: {
      if (!p.has(0)) return;
      const uint8_t event = p.u8(0);
      disp::line("                       Event ID : 0x%02x - %s", event, GetMetaEventDescr(event));
      // What follows the event ID depends on the event. Events 3, 4, 9 and 10 have no case because
      // no value is decoded for them.
      switch (event) {
        case 1:
          if (p.has(1)) disp::line("                    Play Status : 0x%02x - %s", p.u8(1), PlayStatusName(p.u8(1)));
          break;
        case 2:
          avct_disp_uid(p, 1, "Track ID");
          break;
        case 5:
          Disp32(p, 1, "                   New Position : ");
          break;
        case 6:
          if (p.has(1)) {
            disp::line("                 Battery Status : 0x%02x - %s", p.u8(1),
                       IndexName(avrc_battery_names, p.u8(1), "?????"));
          }
          break;
        case 7:
          if (p.has(1)) {
            disp::line("                  System Status : 0x%02x - %s", p.u8(1),
                       IndexName(avrc_system_status_names, p.u8(1), "?????"));
          }
          break;
        case 8:
          if (p.has(1)) {
            disp::line("                     Num Values : %u", p.u8(1));
            // The number of pairs is in byte 1, so they start at byte 2 and not at 1 as in the
            // other setting PDUs.
            avctdisp_trace_player_setting(p.u8(1), p, 2);
          }
          break;
        case 11:
          if (p.has(1, 2)) disp::line("                     Player ID  : %u", p.be16(1));
          if (p.has(3, 2)) disp::line("                    UID Counter : %u", p.be16(3));
          break;
        case 12:
          if (p.has(1, 2)) disp::line("                    UID Counter : %u", p.be16(1));
          break;
        case 13:
          if (p.has(1)) disp::line("                         Volume : %u", p.u8(1));
          break;
        default:
          break;
      }
      return;
    }
    case 0x50:
      if (p.has(0)) disp::line("                         Volume : %u", p.u8(0));
      return;
    // These answers consist of a status byte alone.
    case 0x60:
    case 0x74:
    case 0x90:
      StatusLine(p);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Browsing PDUs.

// A length-prefixed text at off: the length line, the text line; returns the
// bytes the field takes (length + 2).
size_t avct_disp_str(const char* label, const FixedFields& p, size_t off, uint16_t charset) {
  // Returns the size of the length field even when it is cut off. At most one byte was left at
  // off, so adding 2 takes the caller past the end and its next has() fails.
  if (!p.has(off, 2)) return 2;
  const uint16_t len = p.be16(off);
  // Width 24 plus the seven characters of the word Length and its space equals the 31 used for the
  // text line, which lines up the colons.
  disp::line("%24s Length : %d", label, len);
  const size_t copied = CopyText(p, off + 2, len);
  // Only the two wide sets are converted; all others print their bytes as they are, whereas
  // TextValueLine does that for UTF-8 alone.
  if (charset == kCharsetUtf16 || charset == kCharsetUtf32) {
    char wide[kTextMax + 1];
    WideText(wide, sizeof wide, copied, charset);
    disp::line("%31s : %s", label, wide);
  } else {
    disp::line("%31s : %s", label, avct_disp_buff);
  }
  // The stated length and not the copied count, so the next field is still found after a text
  // longer than kTextMax.
  return static_cast<size_t>(len) + 2;
}

void AttributeIds(const FixedFields& p, size_t off, unsigned count) {
  // Stops at the first ID that is cut off, even if the count promises more.
  for (unsigned i = 0; i < count && p.has(off, 4); ++i, off += 4) {
    const uint32_t id = p.be32(off);
    disp::line("                   Attribute ID : 0x%08x - %s", id, ElementAttrName(id));
  }
}

// Each case prints fields in packet order and returns at the first one that is cut off, since
// nothing behind it can be present either.
void BrowseCommand(uint8_t pdu, const FixedFields& p) {
  switch (pdu) {
    case 0x70:
      if (p.has(0, 2)) disp::line("                     Player ID  : %u", p.be16(0));
      return;
    case 0x71:
      if (!p.has(0)) return;
      disp::line("                          Scope : %u  %s", p.u8(0), ScopeName(p.u8(0)));
      // Start and end are read as one eight-byte block, so the range line shows both or is left
      // out.
      if (!p.has(1, 8)) return;
      disp::line("            Range (Start - End) : %u - %u", p.be32(1), p.be32(5));
      if (!p.has(9)) return;
      disp::line("                Attribute Count : %u", p.u8(9));
      AttributeIds(p, 10, p.u8(9));
      return;
    case 0x72:
      if (!p.has(0, 2)) return;
      disp::line("                    UID Counter : %u", p.be16(0));
      if (!p.has(2)) return;
      // Zero is up and any other value is printed as down. The UID follows at byte 3.
      disp::line("                      Direction : %u  %s", p.u8(2), p.u8(2) == 0 ? "Up" : "Down");
      avct_disp_uid(p, 3, "     UID");
      return;
    case 0x73:
      if (!p.has(0)) return;
      disp::line("                          Scope : %u  %s", p.u8(0), ScopeName(p.u8(0)));
      // The UID fills bytes 1 to 8, which puts the counter at 9, the attribute count at 11 and the
      // IDs from 12 on.
      avct_disp_uid(p, 1, "     UID");
      if (!p.has(9, 2)) return;
      disp::line("                    UID Counter : %u", p.be16(9));
      if (!p.has(11)) return;
      disp::line("                Number of Attrs : %u", p.u8(11));
      AttributeIds(p, 12, p.u8(11));
      return;
    case 0x80: {
      if (!p.has(0, 2)) return;
      const uint16_t cs = p.be16(0);
      disp::line("                  Character Set : %u %s", cs, CharsetName(cs));
      // The search text has the same length prefix as names in responses, directly after the
      // two-byte character set.
      avct_disp_str("Search String", p, 2, cs);
      return;
    }
    default:
      return;
  }
}

void CharsetLine(int index, uint16_t cs) {
  disp::line("             Character Set [%4d] : %u %s", index, cs, CharsetName(cs));
}

// One GetFolderItems item at off; returns the bytes decoded after its header.
size_t FolderItem(const FixedFields& p, size_t off, int index, uint8_t type) {
  // at moves through the item, and each exit returns at - off, the distance walked, because
  // BrowseResponse finds the next item with it. A new field has to advance at by its full size.
  size_t at = off;
  switch (type) {
    case 1: {
      // A player item has 26 fixed bytes (ID 2, types 5, play state 1, features 16, character set
      // 2) before its name. A six-byte name with its length field makes the result 34.
      if (!p.has(at, 2)) return 0;
      disp::line("                 Player ID [%4d] : %u", index, p.be16(at));
      at += 2;
      if (!p.has(at, 5)) return at - off;
      const uint8_t major = p.u8(at);
      const uint32_t sub = p.be32(at + 1);
      char major_names[64] = "";
      char sub_names[32] = "";
      for (size_t b = 0; b < 4; ++b) {
        // strncat takes the room left without the terminator. All four major names together have
        // 30 characters and both sub names 19, so neither buffer fills up.
        if (major & (1u << b)) std::strncat(major_names, avrc_major_type_bits[b], sizeof major_names - std::strlen(major_names) - 1);
      }
      for (size_t b = 0; b < 2; ++b) {
        if (sub & (1u << b)) std::strncat(sub_names, avrc_sub_type_bits[b], sizeof sub_names - std::strlen(sub_names) - 1);
      }
      disp::line("            Type Major/Sub [%4d] : %u  %s/ %u  %s", index, major, major_names, sub, sub_names);
      at += 5;
      if (!p.has(at)) return at - off;
      disp::line("                Play State [%4d] : %u  %s", index, p.u8(at), PlayStatusName(p.u8(at)));
      at += 1;
      const uint8_t* m = p.ptr(at, 16);
      if (m == nullptr) return at - off;
      disp::line(" Player Features Mask : %02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x", m[0],
                 m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14], m[15]);
      char names[160] = "";
      size_t len = 0;
      for (size_t bit = 0; bit < sizeof avct_disp_feature_str / sizeof avct_disp_feature_str[0]; ++bit) {
        // Bits count from the lowest bit of each byte, starting with the first byte: Play, bit 40,
        // is bit 0 of m[5].
        if ((m[bit / 8] & (1u << (bit % 8))) == 0) continue;
        len += static_cast<size_t>(std::snprintf(names + len, sizeof names - len, "%s", avct_disp_feature_str[bit]));
        // Before a name is added the line has at most 70 characters, and the longest name has 28,
        // so 98 is the most it reaches in the 160-byte buffer. That is why len can be trusted as
        // the true length after snprintf.
        if (len >= kFeatureLineMin) {
          disp::line("                      : %s", names);
          len = 0;
          names[0] = '\0';
        }
      }
      // Prints the last, shorter line; without it the names since the last full line would be
      // lost.
      if (len > 0) disp::line("                      : %s", names);
      at += 16;
      if (!p.has(at, 2)) return at - off;
      const uint16_t cs = p.be16(at);
      CharsetLine(index, cs);
      at += 2;
      at += avct_disp_str("Displayable Name", p, at, cs);
      return at - off;
    }
    case 2: {
      avct_disp_uid(p, at, "     UID");
      // Moves on even if the UID was cut off and not printed; the has() after it then fails and
      // ends the item. Media items do the same.
      at += 8;
      if (!p.has(at)) return at - off;
      const uint8_t ft = p.u8(at);
      disp::line("               Folder Type [%4d] : %u  %s", index, ft, IndexName(avrc_folder_type_names, ft, "?????"));
      at += 1;
      if (!p.has(at)) return at - off;
      disp::line("               Is Playable [%4d] : %u  %s", index, p.u8(at), p.u8(at) == 0 ? "no" : "yes");
      // A folder has 12 fixed bytes once the character set is included: UID 8, type 1, playable 1,
      // character set 2.
      at += 1;
      if (!p.has(at, 2)) return at - off;
      const uint16_t cs = p.be16(at);
      CharsetLine(index, cs);
      at += 2;
      at += avct_disp_str("Displayable Name", p, at, cs);
      return at - off;
    }
    case 3: {
      avct_disp_uid(p, at, "     UID");
      at += 8;
      if (!p.has(at)) return at - off;
      disp::line("                Media Type [%4d] : %u  %s", index, p.u8(at), p.u8(at) == 0 ? "Audio" : "Video");
      at += 1;
      if (!p.has(at, 2)) return at - off;
      const uint16_t cs = p.be16(at);
      CharsetLine(index, cs);
      at += 2;
      at += avct_disp_str("Displayable Name", p, at, cs);
      // The attribute count lies behind the variable-length name, so its position is known only
      // after avct_disp_str has returned the size of that field.
      if (!p.has(at)) return at - off;
      const unsigned attrs = p.u8(at);
      at += 1;
      // Each attribute has four bytes of ID and two of character set, then a length-prefixed
      // value. The character set applies to that value alone and may differ from the one of the
      // name.
      for (unsigned k = 0; k < attrs && p.has(at, 6); ++k) {
        const uint32_t id = p.be32(at);
        disp::line("              Attribute ID [%4d] : 0x%08x - %s", index, id, ElementAttrName(id));
        const uint16_t acs = p.be16(at + 4);
        disp::line("             Character Set [%4d] : %u %s", index, acs, CharsetName(acs));
        at += 6;
        at += avct_disp_str("Attribute Value", p, at, acs);
      }
      return at - off;
    }
    default:
      return 0;
  }
}

void BrowseResponse(uint8_t pdu, const FixedFields& p) {
  // Handled first because a general reject holds an error code where the other responses have
  // their status.
  if (pdu == 0xA0) {
    if (p.has(0)) disp::line("                     Error Code : %u  %s", p.u8(0), GetStatusCode(p.u8(0)));
    return;
  }
  // Lets through just the PDUs decoded below, so that a status line is not printed for an
  // unrelated first byte.
  switch (pdu) {
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
    case 0x80:
      break;
    default:
      return;
  }
  StatusLine(p);
  // A response that holds nothing but its status, as on failure, ends here.
  if (p.size() <= 1) return;
  switch (pdu) {
    case 0x70: {
      if (!p.has(1, 2)) return;
      disp::line("                    UID Counter : %u", p.be16(1));
      if (!p.has(3, 4)) return;
      disp::line("                Number of Items : %u", p.be32(3));
      if (!p.has(7, 2)) return;
      const uint16_t cs = p.be16(7);
      // One character set applies to all folder names that follow.
      disp::line("                  Character Set : %u %s", cs, CharsetName(cs));
      if (!p.has(9)) return;
      const unsigned depth = p.u8(9);
      disp::line("                   Folder Depth : %u", depth);
      if (p.size() <= 10 || depth == 0) return;
      size_t off = 10;
      char label[24];
      for (unsigned i = 0; i < depth && p.has(off, 2); ++i) {
        // The depth is one byte, so the label has at most 17 characters and fits.
        std::snprintf(label, sizeof label, "Folder [%u] Name", i);
        const size_t len = p.be16(off);
        // Length and remaining bytes have to be read before avct_disp_str moves off. The walk ends
        // when this name uses up the data.
        const size_t left = p.size() - off - 2;
        off += avct_disp_str(label, p, off, cs);
        if (len >= left) return;
      }
      return;
    }
    case 0x71: {
      if (!p.has(1, 2)) return;
      disp::line("                    UID Counter : %u", p.be16(1));
      if (!p.has(3, 2)) return;
      const unsigned items = p.be16(3);
      disp::line("                Number of Items : %u", items);
      if (p.size() <= 5 || items == 0) return;
      size_t off = 5;
      size_t left = p.size() - 5;
      // Counts items against the packet's number while left tracks the bytes not yet walked; off
      // and left must change by the same amounts.
      for (unsigned i = 0; i < items && left > 0; ++i) {
        if (!p.has(off, 3)) return;
        const uint8_t type = p.u8(off);
        const uint16_t item_len = p.be16(off + 1);
        disp::line("             Item Type/Len [%4d] : %u  %s / %u", static_cast<int>(i), type,
                   IndexName(avrc_item_type_names, type, "?????"), item_len);
        left = left > 3 ? left - 3 : 0;
        off += 3;
        // The next item is located by the size returned here; item_len is only printed.
        const size_t size = FolderItem(p, off, static_cast<int>(i), type);
        // Also protects the subtraction below: size is then either smaller than left or zero, so
        // left cannot wrap.
        if (size >= left && size != 0) return;
        left -= size;
        off += size;
      }
      return;
    }
    case 0x72:
      // The four-byte count shares its line with the search result, but there it starts at byte 3,
      // after a UID counter.
      if (p.has(1, 4)) disp::line("                Number of Items : %u", p.be32(1));
      return;
    case 0x73: {
      if (!p.has(1)) return;
      const unsigned count = p.u8(1);
      disp::line("                Number of Attrs : %u", count);
      size_t off = 2;
      for (unsigned i = 0; i < count && p.has(off, 6); ++i) {
        const uint32_t id = p.be32(off);
        disp::line("              Attribute ID [%2d] : 0x%08x - %s", i, id, ElementAttrName(id));
        const uint16_t cs = p.be16(off + 4);
        disp::line("             Character Set [%2d] : %u %s", i, cs, CharsetName(cs));
        off += 6;
        // Here the length field is still part of left, which is why the end test adds 2. If the
        // field is cut off, len is 0 and at most one byte is left, so the test ends the walk.
        const size_t len = p.has(off, 2) ? p.be16(off) : 0;
        const size_t left = p.size() - off;
        off += avct_disp_str("Attribute Value", p, off, cs);
        if (len + 2 >= left) return;
      }
      return;
    }
    case 0x80:
      if (p.has(1, 2)) disp::line("                    UID Counter : %u", p.be16(1));
      if (p.has(3, 4)) disp::line("                Number of Items : %u", p.be32(3));
      return;
    default:
      return;
  }
}

}  // namespace

// The operands start with a three-byte company ID. The PDU ID, packet type and two-byte parameter
// length follow at 3 to 6, and the parameters start at 7.
void avctdisp_vendor(const FixedFields& ops, uint8_t ctype, uint8_t avct_pkt_type) {
  if (ops.size() < 3) {
    disp::line("           !!! Bad length !!!");
    return;
  }
  const uint32_t company = ops.be24(0);
  if (company == kMetadataCompanyId) {
    disp::line("                      CompanyID : METADATA COMPANY_ID");
  } else {
    disp::line("                      CompanyID : 0x%06x", company);
  }
  if (ops.size() == 3) return;
  disp::dump_hex("Raw Vendor Data", ops.ptr(3, ops.size() - 3), ops.size() - 3);
  // The PDU header takes four bytes; with fewer, the raw dump is all that is printed.
  if (ops.size() - 3 <= 3) return;
  const uint8_t pdu = ops.u8(3);
  const uint8_t pkt = ops.u8(4);
  const uint16_t param_len = ops.be16(5);
  const FixedFields params = ops.from(7);
  disp::line("Parsed Vendor Data:");
  disp::line("                     PDU ID     : [0x%02x] %s", pdu, NameOf(avrc_pdu_names, pdu, "?????"));
  disp::line("                     Pkt Type   : [0x%02x] %s", pkt, MetaPktTypes[pkt & 3]);
  // In a fragmented AVCTP packet the stated length covers more than this packet holds, so the
  // comparison is made for unfragmented ones alone.
  const char* note = avct_pkt_type != 0 ? " AVCT Fragmented " : (params.size() == param_len ? "" : " !! LEN MISMATCH !!");
  disp::line("                     PDU Len    : %u  %s", param_len, note);
  // Has to come before the dispatch: a rejected response holds one error code in place of the
  // PDU's usual parameters, and MetaResponse would read it as one of them.
  if (ctype == kRspRejected) {
    if (params.has(0)) disp::line("                     Error Code : [0x%02x] %s", params.u8(0), GetStatusCode(params.u8(0)));
    return;
  }
  if (ctype == kRspNotImplemented) return;
  // Codes 0 to 7 are commands, the higher ones responses. The mask keeps the two packet-type bits
  // that MetaPktTypes is indexed with.
  if (ctype <= 7) {
    MetaCommand(pdu, params);
  } else {
    MetaResponse(pdu, params, pkt & 3);
  }
}

// The header is the PDU ID and a two-byte length, with parameters from byte 3. A PDU of just those
// three bytes is turned away too, because the least accepted size is 4.
void avctdisp_browse(const FixedFields& pdu, uint8_t cr) {
  if (pdu.size() < 4) {
    disp::line("           !!! Bad length !!!");
    return;
  }
  disp::dump_hex("Raw Browsing Data", pdu.ptr(0, pdu.size()), pdu.size());
  const uint8_t id = pdu.u8(0);
  const uint16_t param_len = pdu.be16(1);
  disp::line("                     PDU ID     : [0x%02x] %s", id, NameOf(avrc_pdu_names, id, "?????"));
  // Compares with the bytes after the header: a 10-byte PDU should state 7. On a mismatch both
  // numbers are printed, and decoding goes on with the bytes present.
  if (param_len == pdu.size() - 3) {
    disp::line("                     PDU Len    : %u  %s", param_len, "");
  } else {
    disp::line("                     PDU Len    : %u  %s", param_len, " !! LEN MISMATCH !!");
    disp::line("                                : %u  %u", param_len, static_cast<unsigned>(pdu.size() - 3));
  }
  const FixedFields params = pdu.from(3);
  // The browsing header has no command code, so the direction comes from the c/r bit of the AVCTP
  // header.
  if (cr == 0) {
    BrowseCommand(id, params);
  } else {
    BrowseResponse(id, params);
  }
}
