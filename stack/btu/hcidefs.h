// HCI opcodes, event codes and field sizes (Core v2.1 + EDR, Vol 2, Part E,
// 7 and 5.4) used by the command builders and the event dispatch.
#pragma once

#include <cstdint>

// Supplies compile-time constants for both directions of the host-to-controller interface: 16-bit
// opcodes for what the host sends and 8-bit event codes for what comes back. An opcode holds a
// group in its top six bits and a command number in the low ten, so each group base is the group
// number shifted left by 10. The opcodes are written as whole literals rather than built from
// these bases, so the compiler does not check that the two agree. The remaining constants size and
// delimit the packets that carry these codes, and some depend on each other arithmetically. There
// is no state and no order of calls.
inline constexpr uint16_t HCI_GRP_LINK_CONTROL_CMDS = 0x01 << 10;
inline constexpr uint16_t HCI_GRP_LINK_POLICY_CMDS = 0x02 << 10;
inline constexpr uint16_t HCI_GRP_HOST_CONT_BASEBAND_CMDS = 0x03 << 10;
inline constexpr uint16_t HCI_GRP_INFORMATIONAL_PARAMS = 0x04 << 10;
inline constexpr uint16_t HCI_GRP_STATUS_PARAMS = 0x05 << 10;
inline constexpr uint16_t HCI_GRP_TESTING_CMDS = 0x06 << 10;
// The vendor group number is six one-bits, so this value also serves as the mask that isolates the
// group field of an opcode.
inline constexpr uint16_t HCI_GRP_VENDOR_SPECIFIC = 0x3F << 10;  // 0xFC00

// Tells vendor commands from standard ones by the group field alone; the low ten bits have no
// influence, so 0xFC00 through 0xFFFF all return true.
inline constexpr bool HCI_IS_VENDOR_OPCODE(uint16_t opcode) {
  // The comparison must be for equality, because standard groups share some of the masked bits:
  // 0x0C03 & 0xFC00 gives 0x0C00, which is nonzero but not a vendor opcode. Reusing one constant
  // as mask and value works only because this group is all ones. The same pattern with the link
  // control base 0x0400 would also accept 0x0C03.
  return (opcode & HCI_GRP_VENDOR_SPECIFIC) == HCI_GRP_VENDOR_SPECIFIC;
}

// Link control.
inline constexpr uint16_t HCI_INQUIRY = 0x0401;
inline constexpr uint16_t HCI_INQUIRY_CANCEL = 0x0402;
inline constexpr uint16_t HCI_PERIODIC_INQUIRY_MODE = 0x0403;
inline constexpr uint16_t HCI_EXIT_PERIODIC_INQUIRY_MODE = 0x0404;
// Completion is asynchronous: a command status event acknowledges the request, and
// HCI_CONNECTION_COMP_EVT later reports the outcome.
inline constexpr uint16_t HCI_CREATE_CONNECTION = 0x0405;
inline constexpr uint16_t HCI_DISCONNECT = 0x0406;
inline constexpr uint16_t HCI_ADD_SCO_CONNECTION = 0x0407;
inline constexpr uint16_t HCI_CREATE_CONNECTION_CANCEL = 0x0408;
inline constexpr uint16_t HCI_ACCEPT_CONNECTION_REQUEST = 0x0409;
inline constexpr uint16_t HCI_REJECT_CONNECTION_REQUEST = 0x040A;
// Answers HCI_LINK_KEY_REQUEST_EVT when the host has a key for the peer; the negative reply that
// follows is the answer when it has none, which normally leads on to pairing.
inline constexpr uint16_t HCI_LINK_KEY_REQUEST_REPLY = 0x040B;
inline constexpr uint16_t HCI_LINK_KEY_REQUEST_NEG_REPLY = 0x040C;
inline constexpr uint16_t HCI_PIN_CODE_REQUEST_REPLY = 0x040D;
inline constexpr uint16_t HCI_PIN_CODE_REQUEST_NEG_REPLY = 0x040E;
inline constexpr uint16_t HCI_CHANGE_CONN_PACKET_TYPE = 0x040F;
inline constexpr uint16_t HCI_AUTHENTICATION_REQUESTED = 0x0411;
inline constexpr uint16_t HCI_SET_CONN_ENCRYPTION = 0x0413;
inline constexpr uint16_t HCI_CHANGE_CONN_LINK_KEY = 0x0415;
inline constexpr uint16_t HCI_MASTER_LINK_KEY = 0x0417;
inline constexpr uint16_t HCI_RMT_NAME_REQUEST = 0x0419;
inline constexpr uint16_t HCI_RMT_NAME_REQUEST_CANCEL = 0x041A;
inline constexpr uint16_t HCI_READ_RMT_FEATURES = 0x041B;
inline constexpr uint16_t HCI_READ_RMT_EXT_FEATURES = 0x041C;
inline constexpr uint16_t HCI_READ_RMT_VERSION_INFO = 0x041D;
inline constexpr uint16_t HCI_READ_RMT_CLOCK_OFFSET = 0x041F;
inline constexpr uint16_t HCI_READ_LMP_HANDLE = 0x0420;
inline constexpr uint16_t HCI_SETUP_ESCO_CONNECTION = 0x0428;
inline constexpr uint16_t HCI_ACCEPT_ESCO_CONNECTION = 0x0429;
inline constexpr uint16_t HCI_REJECT_ESCO_CONNECTION = 0x042A;
inline constexpr uint16_t HCI_IO_CAPABILITY_RESPONSE = 0x042B;
inline constexpr uint16_t HCI_USER_CONF_REQUEST_REPLY = 0x042C;
inline constexpr uint16_t HCI_USER_CONF_VALUE_NEG_REPLY = 0x042D;
inline constexpr uint16_t HCI_USER_PASSKEY_REQ_REPLY = 0x042E;
inline constexpr uint16_t HCI_USER_PASSKEY_REQ_NEG_REPLY = 0x042F;
inline constexpr uint16_t HCI_REM_OOB_DATA_REQ_REPLY = 0x0430;
inline constexpr uint16_t HCI_REM_OOB_DATA_REQ_NEG_REPLY = 0x0433;
// Refuses HCI_IO_CAPABILITY_REQUEST_EVT. Its positive counterpart is 0x042B, several entries up,
// so a negative reply's opcode cannot be found by adding one to the positive one.
inline constexpr uint16_t HCI_IO_CAP_REQ_NEG_REPLY = 0x0434;

// Link policy.
inline constexpr uint16_t HCI_HOLD_MODE = 0x0801;
inline constexpr uint16_t HCI_SNIFF_MODE = 0x0803;
inline constexpr uint16_t HCI_EXIT_SNIFF_MODE = 0x0804;
inline constexpr uint16_t HCI_PARK_MODE = 0x0805;
inline constexpr uint16_t HCI_EXIT_PARK_MODE = 0x0806;
inline constexpr uint16_t HCI_QOS_SETUP = 0x0807;
inline constexpr uint16_t HCI_ROLE_DISCOVERY = 0x0809;
inline constexpr uint16_t HCI_SWITCH_ROLE = 0x080B;
inline constexpr uint16_t HCI_READ_POLICY_SETTINGS = 0x080C;
inline constexpr uint16_t HCI_WRITE_POLICY_SETTINGS = 0x080D;
inline constexpr uint16_t HCI_READ_DEF_POLICY_SETTINGS = 0x080E;
inline constexpr uint16_t HCI_WRITE_DEF_POLICY_SETTINGS = 0x080F;
inline constexpr uint16_t HCI_FLOW_SPECIFICATION = 0x0810;
inline constexpr uint16_t HCI_SNIFF_SUB_RATE = 0x0811;

// Controller and baseband.
inline constexpr uint16_t HCI_SET_EVENT_MASK = 0x0C01;
// Group 3 shifted left by 10 is 0x0C00, plus command 3 gives 0x0C03. A reset returns controller
// settings such as the event mask to their defaults, so they have to be written again afterwards.
inline constexpr uint16_t HCI_RESET = 0x0C03;
inline constexpr uint16_t HCI_SET_EVENT_FILTER = 0x0C05;
inline constexpr uint16_t HCI_FLUSH = 0x0C08;
inline constexpr uint16_t HCI_READ_PIN_TYPE = 0x0C09;
inline constexpr uint16_t HCI_WRITE_PIN_TYPE = 0x0C0A;
inline constexpr uint16_t HCI_CREATE_NEW_UNIT_KEY = 0x0C0B;
inline constexpr uint16_t HCI_READ_STORED_LINK_KEY = 0x0C0D;
// Many write opcodes are their read opcode plus one, but not this one: the read is 0x0C0D and the
// write is 0x0C11.
inline constexpr uint16_t HCI_WRITE_STORED_LINK_KEY = 0x0C11;
inline constexpr uint16_t HCI_DELETE_STORED_LINK_KEY = 0x0C12;
inline constexpr uint16_t HCI_CHANGE_LOCAL_NAME = 0x0C13;
inline constexpr uint16_t HCI_READ_LOCAL_NAME = 0x0C14;
inline constexpr uint16_t HCI_READ_CONN_ACCEPT_TOUT = 0x0C15;
inline constexpr uint16_t HCI_WRITE_CONN_ACCEPT_TOUT = 0x0C16;
inline constexpr uint16_t HCI_READ_PAGE_TOUT = 0x0C17;
inline constexpr uint16_t HCI_WRITE_PAGE_TOUT = 0x0C18;
inline constexpr uint16_t HCI_READ_SCAN_ENABLE = 0x0C19;
inline constexpr uint16_t HCI_WRITE_SCAN_ENABLE = 0x0C1A;
inline constexpr uint16_t HCI_READ_PAGESCAN_CFG = 0x0C1B;
inline constexpr uint16_t HCI_WRITE_PAGESCAN_CFG = 0x0C1C;
inline constexpr uint16_t HCI_READ_INQUIRYSCAN_CFG = 0x0C1D;
inline constexpr uint16_t HCI_WRITE_INQUIRYSCAN_CFG = 0x0C1E;
inline constexpr uint16_t HCI_READ_AUTHENTICATION_ENABLE = 0x0C1F;
inline constexpr uint16_t HCI_WRITE_AUTHENTICATION_ENABLE = 0x0C20;
inline constexpr uint16_t HCI_READ_ENCRYPTION_MODE = 0x0C21;
inline constexpr uint16_t HCI_WRITE_ENCRYPTION_MODE = 0x0C22;
inline constexpr uint16_t HCI_READ_CLASS_OF_DEVICE = 0x0C23;
inline constexpr uint16_t HCI_WRITE_CLASS_OF_DEVICE = 0x0C24;
inline constexpr uint16_t HCI_READ_VOICE_SETTINGS = 0x0C25;
inline constexpr uint16_t HCI_WRITE_VOICE_SETTINGS = 0x0C26;
inline constexpr uint16_t HCI_READ_AUTO_FLUSH_TOUT = 0x0C27;
inline constexpr uint16_t HCI_WRITE_AUTO_FLUSH_TOUT = 0x0C28;
inline constexpr uint16_t HCI_READ_NUM_BCAST_REXMITS = 0x0C29;
inline constexpr uint16_t HCI_WRITE_NUM_BCAST_REXMITS = 0x0C2A;
inline constexpr uint16_t HCI_READ_HOLD_MODE_ACTIVITY = 0x0C2B;
inline constexpr uint16_t HCI_WRITE_HOLD_MODE_ACTIVITY = 0x0C2C;
inline constexpr uint16_t HCI_READ_TRANSMIT_POWER_LEVEL = 0x0C2D;
inline constexpr uint16_t HCI_READ_SCO_FLOW_CTRL_ENABLE = 0x0C2E;
inline constexpr uint16_t HCI_WRITE_SCO_FLOW_CTRL_ENABLE = 0x0C2F;
inline constexpr uint16_t HCI_SET_HC_TO_HOST_FLOW_CTRL = 0x0C31;
inline constexpr uint16_t HCI_HOST_BUFFER_SIZE = 0x0C33;
// Returns receive buffer credits to the controller. It normally produces no command complete
// event, so a sender that waits for one would stall.
inline constexpr uint16_t HCI_HOST_NUM_PACKETS_DONE = 0x0C35;
inline constexpr uint16_t HCI_READ_LINK_SUPER_TOUT = 0x0C36;
inline constexpr uint16_t HCI_WRITE_LINK_SUPER_TOUT = 0x0C37;
inline constexpr uint16_t HCI_READ_NUM_SUPPORTED_IAC = 0x0C38;
inline constexpr uint16_t HCI_READ_CURRENT_IAC_LAP = 0x0C39;
inline constexpr uint16_t HCI_WRITE_CURRENT_IAC_LAP = 0x0C3A;
inline constexpr uint16_t HCI_READ_PAGESCAN_PERIOD_MODE = 0x0C3B;
inline constexpr uint16_t HCI_WRITE_PAGESCAN_PERIOD_MODE = 0x0C3C;
inline constexpr uint16_t HCI_READ_PAGESCAN_MODE = 0x0C3D;
inline constexpr uint16_t HCI_WRITE_PAGESCAN_MODE = 0x0C3E;
inline constexpr uint16_t HCI_SET_AFH_CHANNELS = 0x0C3F;
inline constexpr uint16_t HCI_READ_INQSCAN_TYPE = 0x0C42;
inline constexpr uint16_t HCI_WRITE_INQSCAN_TYPE = 0x0C43;
inline constexpr uint16_t HCI_READ_INQUIRY_MODE = 0x0C44;
// The mode written here decides whether inquiry responses arrive as the plain, RSSI or extended
// result event, so a change needs the matching event to be handled.
inline constexpr uint16_t HCI_WRITE_INQUIRY_MODE = 0x0C45;
inline constexpr uint16_t HCI_READ_PAGESCAN_TYPE = 0x0C46;
inline constexpr uint16_t HCI_WRITE_PAGESCAN_TYPE = 0x0C47;
inline constexpr uint16_t HCI_READ_AFH_ASSESSMENT_MODE = 0x0C48;
inline constexpr uint16_t HCI_WRITE_AFH_ASSESSMENT_MODE = 0x0C49;
inline constexpr uint16_t HCI_READ_EXT_INQ_RESPONSE = 0x0C51;
inline constexpr uint16_t HCI_WRITE_EXT_INQ_RESPONSE = 0x0C52;
inline constexpr uint16_t HCI_REFRESH_ENCRYPTION_KEY = 0x0C53;
inline constexpr uint16_t HCI_READ_SIMPLE_PAIRING_MODE = 0x0C55;
inline constexpr uint16_t HCI_WRITE_SIMPLE_PAIRING_MODE = 0x0C56;
inline constexpr uint16_t HCI_READ_LOCAL_OOB_DATA = 0x0C57;
inline constexpr uint16_t HCI_READ_INQ_TX_POWER_LEVEL = 0x0C58;
inline constexpr uint16_t HCI_WRITE_INQ_TX_POWER_LEVEL = 0x0C59;
inline constexpr uint16_t HCI_WRITE_ERRONEOUS_DATA_RPT = 0x0C5B;
inline constexpr uint16_t HCI_ENHANCED_FLUSH = 0x0C5F;
inline constexpr uint16_t HCI_SEND_KEYPRESS_NOTIF = 0x0C60;
inline constexpr uint16_t HCI_SET_EVENT_MASK_PAGE_2 = 0x0C63;

// Informational, status and testing.
inline constexpr uint16_t HCI_READ_LOCAL_VERSION_INFO = 0x1001;
inline constexpr uint16_t HCI_READ_LOCAL_SUPPORTED_CMDS = 0x1002;
inline constexpr uint16_t HCI_READ_LOCAL_FEATURES = 0x1003;
inline constexpr uint16_t HCI_READ_LOCAL_EXT_FEATURES = 0x1004;
inline constexpr uint16_t HCI_READ_BUFFER_SIZE = 0x1005;
inline constexpr uint16_t HCI_READ_COUNTRY_CODE = 0x1007;
inline constexpr uint16_t HCI_READ_BD_ADDR = 0x1009;
// The group changes to status here, with base 5 << 10 = 0x1400; the testing commands further down
// start from 6 << 10 = 0x1800.
inline constexpr uint16_t HCI_READ_FAILED_CONTACT_COUNT = 0x1401;
inline constexpr uint16_t HCI_RESET_FAILED_CONTACT_COUNT = 0x1402;
inline constexpr uint16_t HCI_GET_LINK_QUALITY = 0x1403;
inline constexpr uint16_t HCI_READ_RSSI = 0x1405;
inline constexpr uint16_t HCI_READ_AFH_CH_MAP = 0x1406;
inline constexpr uint16_t HCI_READ_CLOCK = 0x1407;
inline constexpr uint16_t HCI_READ_LOOPBACK_MODE = 0x1801;
inline constexpr uint16_t HCI_WRITE_LOOPBACK_MODE = 0x1802;
inline constexpr uint16_t HCI_ENABLE_DEV_UNDER_TEST_MODE = 0x1803;
inline constexpr uint16_t HCI_WRITE_SIMP_PAIR_DEBUG_MODE = 0x1804;

// Matches no real command. A controller may put it in a command complete or command status event
// just to update how many commands the host may send, so such an event has no pending command to
// match.
inline constexpr uint16_t HCI_COMMAND_NONE = 0x0000;

// Event codes.
inline constexpr uint8_t HCI_INQUIRY_COMP_EVT = 0x01;
inline constexpr uint8_t HCI_INQUIRY_RESULT_EVT = 0x02;
inline constexpr uint8_t HCI_CONNECTION_COMP_EVT = 0x03;
inline constexpr uint8_t HCI_CONNECTION_REQUEST_EVT = 0x04;
inline constexpr uint8_t HCI_DISCONNECTION_COMP_EVT = 0x05;
inline constexpr uint8_t HCI_AUTHENTICATION_COMP_EVT = 0x06;
inline constexpr uint8_t HCI_RMT_NAME_REQUEST_COMP_EVT = 0x07;
inline constexpr uint8_t HCI_ENCRYPTION_CHANGE_EVT = 0x08;
inline constexpr uint8_t HCI_CHANGE_CONN_LINK_KEY_EVT = 0x09;
inline constexpr uint8_t HCI_MASTER_LINK_KEY_COMP_EVT = 0x0A;
inline constexpr uint8_t HCI_READ_RMT_FEATURES_COMP_EVT = 0x0B;
inline constexpr uint8_t HCI_READ_RMT_VERSION_COMP_EVT = 0x0C;
inline constexpr uint8_t HCI_QOS_SETUP_COMP_EVT = 0x0D;
// Carries the opcode of the finished command, which is how a response is paired with its request.
inline constexpr uint8_t HCI_COMMAND_COMPLETE_EVT = 0x0E;
// Acknowledges a command whose result comes later in its own event. A nonzero status means the
// command failed to start, so that later event should not be awaited.
inline constexpr uint8_t HCI_COMMAND_STATUS_EVT = 0x0F;
inline constexpr uint8_t HCI_HARDWARE_ERROR_EVT = 0x10;
inline constexpr uint8_t HCI_FLUSH_OCCURED_EVT = 0x11;
inline constexpr uint8_t HCI_ROLE_CHANGE_EVT = 0x12;
inline constexpr uint8_t HCI_NUM_COMPL_DATA_PKTS_EVT = 0x13;
inline constexpr uint8_t HCI_MODE_CHANGE_EVT = 0x14;
inline constexpr uint8_t HCI_RETURN_LINK_KEYS_EVT = 0x15;
inline constexpr uint8_t HCI_PIN_CODE_REQUEST_EVT = 0x16;
inline constexpr uint8_t HCI_LINK_KEY_REQUEST_EVT = 0x17;
inline constexpr uint8_t HCI_LINK_KEY_NOTIFICATION_EVT = 0x18;
// Codes are not contiguous, here jumping from 0x18 to 0x1C, so dispatch cannot assume that each
// value in the range has a name.
inline constexpr uint8_t HCI_READ_CLOCK_OFF_COMP_EVT = 0x1C;
inline constexpr uint8_t HCI_QOS_VIOLATION_EVT = 0x1E;
inline constexpr uint8_t HCI_INQUIRY_RSSI_RESULT_EVT = 0x22;
inline constexpr uint8_t HCI_READ_RMT_EXT_FEATURES_COMP_EVT = 0x23;
inline constexpr uint8_t HCI_ESCO_CONNECTION_COMP_EVT = 0x2C;
inline constexpr uint8_t HCI_ESCO_CONNECTION_CHANGED_EVT = 0x2D;
inline constexpr uint8_t HCI_SNIFF_SUB_RATE_EVT = 0x2E;
inline constexpr uint8_t HCI_EXTENDED_INQUIRY_RESULT_EVT = 0x2F;
inline constexpr uint8_t HCI_IO_CAPABILITY_REQUEST_EVT = 0x31;
inline constexpr uint8_t HCI_IO_CAPABILITY_RESPONSE_EVT = 0x32;
inline constexpr uint8_t HCI_USER_CONFIRMATION_REQUEST_EVT = 0x33;
inline constexpr uint8_t HCI_USER_PASSKEY_REQUEST_EVT = 0x34;
inline constexpr uint8_t HCI_SIMPLE_PAIRING_COMPLETE_EVT = 0x36;
inline constexpr uint8_t HCI_LINK_SUPER_TOUT_CHANGED_EVT = 0x38;
inline constexpr uint8_t HCI_USER_PASSKEY_NOTIFY_EVT = 0x3B;
inline constexpr uint8_t HCI_KEYPRESS_NOTIFY_EVT = 0x3C;
inline constexpr uint8_t HCI_RMT_HOST_SUP_FEAT_NOTIFY_EVT = 0x3D;
inline constexpr uint8_t HCI_VENDOR_DEBUG_EVT = 0xEF;
inline constexpr uint8_t HCI_VENDOR_SPECIFIC_EVT = 0xFF;

// Field sizes and values.
inline constexpr uint8_t HCI_CMD_PREAMBLE_SIZE = 3;   // opcode, parameter length
// One byte less than for a command, since an event code takes one byte and an opcode two.
inline constexpr uint8_t HCI_EVT_PREAMBLE_SIZE = 2;   // code, parameter length
// Keeps the low 12 bits, dropping the flag bits that share the 16-bit field in data packets:
// 0x2041 becomes handle 0x0041.
inline constexpr uint16_t HCI_HANDLE_MASK = 0x0FFF;
inline constexpr uint8_t HCI_LINK_TYPE_ACL = 1;
inline constexpr uint8_t HCI_ERR_UNSPECIFIED = 0x1F;
inline constexpr uint8_t HCI_ERR_UNSUPPORTED_VALUE = 0x0C;  // passed to L2CAP on a failed role switch
// Lies outside the 12-bit handle range, so no masked handle can equal it. Compare before masking,
// because 0xFFFF & 0x0FFF is 0x0FFF and no longer matches.
inline constexpr uint16_t HCI_INVALID_HANDLE = 0xFFFF;
// Distinct from the two real role values, 0 and 1.
inline constexpr uint8_t HCI_ROLE_UNKNOWN = 0xFF;
inline constexpr size_t LAP_LEN = 3;
inline constexpr size_t BT_OCTET8_LEN = 8;
inline constexpr size_t BT_OCTET16_LEN = 16;
// The PIN field has this fixed width on the wire; a separate length byte says how many bytes
// count.
inline constexpr size_t HCI_PIN_CODE_LEN = 16;
inline constexpr size_t HCI_AFH_CHANNEL_MAP_LEN = 10;
// One bit per channel, numbered 0 to 78, needs 79 bits, which round up to the 10 bytes of
// HCI_AFH_CHANNEL_MAP_LEN. Channel 78 is bit 6 of byte 9, and the top bit is left over.
inline constexpr uint8_t HCI_NUM_AFH_CHANNELS = 79;
inline constexpr size_t HCI_EXT_INQ_RESPONSE_LEN = 240;
// Each entry is a 6-byte address and a 16-byte key. With the count byte, 11 entries take 1 + 11 *
// 22 = 243 bytes, while 12 would take 265 and exceed HCI_MAX_PARAM_LEN.
inline constexpr uint8_t HCI_MAX_STORED_KEYS_IN_CMD = 11;
inline constexpr uint8_t HCI_FILTER_COND_NEW_DEVICE = 0;  // clear all filters when it is the filter type
inline constexpr uint8_t HCI_FILTER_COND_DEVICE_CLASS = 1;
inline constexpr uint8_t HCI_FILTER_COND_BD_ADDR = 2;
// Zero here is a filter type, whereas HCI_FILTER_COND_NEW_DEVICE is a zero in the condition
// position; the byte's place in the command decides the meaning.
inline constexpr uint8_t HCI_FILTER_TYPE_CLEAR_ALL = 0;
// The limit of the one-byte length field. A full command is 3 + 255 = 258 bytes, so a total packet
// size needs a type wider than uint8_t, where 258 would wrap to 2.
inline constexpr uint8_t HCI_MAX_PARAM_LEN = 255;
