// Name tables of the HCI decoders, one table per fact, indexed or searched
// by the value the packet carries. Codes and names of the Host Controller
// Interface (Core v2.1 + EDR, Vol 2, Part E; the AMP additions of Core v3.0
// + HS), the LMP feature bits (Vol 2, Part C, 3.3), the supported-commands
// mask (Vol 2, Part E, 6.26), the extended inquiry response data types and
// the service class UUIDs of the Bluetooth assigned numbers.
#include "decoders/disp_hci_names.h"

#include <array>

namespace hcidisp {
namespace {

// Turns numeric codes taken from HCI packets into constant texts for the decoders, keeping no
// state between calls. Dense code ranges that start at zero sit in arrays where the position is
// the code, and by_index checks the bound; sparse codes sit in rows of code and name that by_code
// scans. The small public functions near the end each bind one table to one of these helpers,
// while the two bit-name tables are handed out whole as a pointer and a count. No order of calls
// is needed, and the texts are string literals, so a returned pointer stays valid for the whole
// run and is never freed.
constexpr std::array<const char*, 58> kStatusNames{{
    "Success",
    "Unknown HCI Command",
    "Unknown Connection Identifier",
    "Hardware Failure",
    "Page Timeout",
    "Authentication Failure",
    "PIN or Key Missing",
    "Memory Capacity Exceeded",
    "Connection Timeout",
    "Connection Limit Exceeded",
    "Synchronous Connection Limit to a Device Exceeded",
    "ACL Connection Already Exists",
    "Command Disallowed",
    "Connection Rejected due to Limited Resources",
    "Connection Rejected due to Security Reasons",
    "Connection Rejected due to Unacceptable BD_ADDR",
    "Connection Accept Timeout Exceeded",
    "Unsupported Feature or Parameter Value",
    "Invalid HCI Command Parameters",
    "Remote User Terminated Connection",
    "Remote Device Terminated Connection: Low Resources",
    "Remote Device Terminated Connection: Power Off",
    "Connection Terminated by Local Host",
    "Repeated Attempts",
    "Pairing Not Allowed",
    "Unknown LMP PDU",
    "Unsupported Remote Feature/Unsupported LMP Feature",
    "SCO Offset Rejected",
    "SCO Interval Rejected",
    "SCO Air Mode Rejected",
    "Invalid LMP Parameters",
    "Unspecified Error",
    "Unsupported LMP Parameter Value",
    "Role Change Not Allowed",
    "LMP Response Timeout",
    "LMP Error Transaction Collision",
    "LMP PDU Not Allowed",
    "Encryption Mode Not Acceptable",
    "Link Key Cannot Be Changed",
    "Requested QoS Not Supported",
    "Instant Passed",
    "Pairing with Unit Key Not Supported",
    "Different Transaction Collision",
    "Undefined Error (0x2B)",
    "QoS Unacceptable Parameter",
    "QoS Rejected",
    "Channel Classification Not Supported",
    "Insufficient Security",
    "Parameter out of Mandatory Range",
    "Undefined Error (0x31)",
    "Role Switch Pending",
    "Undefined Error (0x33)",
    "Reserved Slot Violation",
    "Role Switch Failed",
    "Inq Rsp Data Too Large",
    "Simple Pairing Not Supported By Host",
    "Host Busy - Pairing",
    "Connection Rejected - No Suitable Channel Found",
}};

// The position is the mode value, so the order of the four texts is part of the meaning: mode 2
// reads slot 2, "Sniff". Sorting or inserting in the middle would rename the modes after it.
constexpr std::array<const char*, 4> kModeNames{{"Active", "Hold", "Sniff", "Park"}};
// Like the mode names, these texts carry no parentheses, unlike the tables that follow. A value of
// 4 or more is outside the array and gets no name.
constexpr std::array<const char*, 4> kIoCapNames{{"Display Only", "Display Yes/No", "Keyboard Only", "No Input - No Output"}};
// The low bit of the value selects between "no" and "req", and the remaining bits select the pair:
// 0 and 1 are the plain pair, 2 and 3 the DB pair, 4 and 5 the GB pair. Value 3 is pair 1 with the
// low bit set, which gives "(DB req)". A new pair has to be added as two neighbouring rows in that
// same order.
constexpr std::array<const char*, 6> kMitmNames{{"(no)", "(req)", "(DB no)", "(DB req)", "(GB no)", "(GB req)"}};
// The parentheses are part of the text because it is printed straight after the number. Type 4 is
// the last slot, "(entry completed)"; type 5 has no name.
constexpr std::array<const char*, 5> kKeypressNames{{"(entry started)", "(digit entered)", "(digit erased)", "(cleared)", "(entry completed)"}};
// Slot 0 is a real answer, "(Unknown)", and differs from the null returned for a reason of 5 or
// more. A caller can so tell a reported unknown reason from a value outside the table.
constexpr std::array<const char*, 5> kEarlyLossNames{{"(Unknown)", "(Range Related)", "(Bandwidth Related)", "(Resolving Related)", "(Interference)"}};
// Three service types, 0 to 2. Value 2 gives "(Guaranteed)"; a larger value, such as 0xFF, fails
// the bound check and gives null rather than reading past the array.
constexpr std::array<const char*, 3> kExtFlowSpecNames{{"(No traffic)", "(Best effort)", "(Guaranteed)"}};
// From slot 3 on the texts rise in capacity, from low at 3 to full at 6. The values are states and
// not a percentage, so they have to match the packet value exactly; 7 and above have no name.
constexpr std::array<const char*, 7> kAmpStatusNames{{"(Powered Down)", "(Usable for Bluetooth Only)", "(Unusable)", "(Usable with Low Capacity)", "(Usable with Medium Capacity)", "(Usable with High Capacity)", "(Usable with Full Capacity)"}};
// Controller types 0 to 2, with the same parentheses as the status texts. A type without a slot
// here still reaches the caller as null, so adding a type means raising the array size together
// with the text.
constexpr std::array<const char*, 3> kAmpCtrlTypeNames{{"(BR/EDR)", "(802.11)", "(ECMA-368)"}};

// These texts already contain their own code in hexadecimal, so the number inside the text must
// agree with the slot: slot 4 holds "Unauthenticated Combination (0x04)". When a row is added or
// moved, both the position and the printed number have to change. Types from 7 upwards have no
// slot.
constexpr std::array<const char*, 7> kLinkKeyTypeNames{{"Combination (0x00)", "Local Unit (0x01)", "Remote Unit (0x02)", "Debug Combination (0x03)", "Unauthenticated Combination (0x04)", "Authenticated Combination (0x05)", "Changed Combination (0x06)"}};

// The position is the event code, and the trailing comments show the code each row has to land on.
// Reserved codes keep rows of their own so that later names stay in place: without the eight rows
// 0x24 to 0x2B, "HCI_Synchronous_Connection_Complete" would slide from 0x2C down to 0x24. To give
// a reserved code a name, replace its text and leave the number of rows as it is.
constexpr std::array<const char*, 79> kEventNames{{
    "??? Unknown event ???",  // 0x00
    "HCI_Inquiry_Complete",  // 0x01
    "HCI_Inquiry_Result",  // 0x02
    "HCI_Connection_Complete",  // 0x03
    "HCI_Connection_Request",  // 0x04
    "HCI_Disconnection_Complete",  // 0x05
    "HCI_Authentication_Complete",  // 0x06
    "HCI_Remote_Name_Request_Complete",  // 0x07
    "HCI_Encryption_Change",  // 0x08
    "HCI_Change_Connection_Link_Key_Complete",  // 0x09
    "HCI_Master_Link_Key_Complete",  // 0x0A
    "HCI_Read_Remote_Supported_Features_Complete",  // 0x0B
    "HCI_Read_Remote_Version_Information_Complete",  // 0x0C
    "HCI_QoS_Setup_Complete",  // 0x0D
    "HCI_Command_Complete",  // 0x0E
    "HCI_Command_Status",  // 0x0F
    "HCI_Hardware_Error",  // 0x10
    "HCI_Flush_Occurred",  // 0x11
    "HCI_Role_Change",  // 0x12
    "HCI_Number_Of_Completed_Packets",  // 0x13
    "HCI_Mode_Change",  // 0x14
    "HCI_Return_Link_Keys",  // 0x15
    "HCI_PIN_Code_Request",  // 0x16
    "HCI_Link_Key_Request",  // 0x17
    "HCI_Link_Key_Notification",  // 0x18
    "HCI_Loopback_Command",  // 0x19
    "HCI_Data_Buffer_Overflow",  // 0x1A
    "HCI_Max_Slots_Changed",  // 0x1B
    "HCI_Read_Clock_Offset_Complete",  // 0x1C
    "HCI_Connection_Packet_Type_Changed",  // 0x1D
    "HCI_QOS_Violation",  // 0x1E
    "HCI_Page_Scan_Mode_Change",  // 0x1F
    "HCI_Page_Scan_Repetition_Mode_Change",  // 0x20
    "HCI_Flow_Specification_Complete",  // 0x21
    "HCI_Inquiry_Result_with_RSSI",  // 0x22
    "HCI_Read_Remote_Extended_Features_Complete",  // 0x23
    "Reserved (0x24)",  // 0x24
    "Reserved (0x25)",  // 0x25
    "Reserved (0x26)",  // 0x26
    "Reserved (0x27)",  // 0x27
    "Reserved (0x28)",  // 0x28
    "Reserved (0x29)",  // 0x29
    "Reserved (0x2A)",  // 0x2A
    "Reserved (0x2B)",  // 0x2B
    "HCI_Synchronous_Connection_Complete",  // 0x2C
    "HCI_Synchronous_Connection_Changed",  // 0x2D
    "HCI_Sniff_Subrating",  // 0x2E
    "HCI_Extended_Inquiry_Result",  // 0x2F
    "HCI_Encryption_Key_Refresh_Complete",  // 0x30
    "HCI_IO_Capability_Request",  // 0x31
    "HCI_IO_Capability_Response",  // 0x32
    "HCI_User_Confirmation_Request",  // 0x33
    "HCI_User_Passkey_Request",  // 0x34
    "HCI_Remote_OOB_Data_Request",  // 0x35
    "HCI_Simple_Pairing_Complete",  // 0x36
    "Reserved (0x37)",  // 0x37
    "HCI_Link_Supervision_Timeout_Changed",  // 0x38
    "HCI_Enhanced_Flush_Complete",  // 0x39
    "Reserved (0x3a)",  // 0x3A
    "HCI_User_Passkey_Notification",  // 0x3B
    "HCI_Keypress_Notification",  // 0x3C
    "Remote_Host_Supported_Features_Notification",  // 0x3D
    "HCI_BLE_Event",  // 0x3E
    "Reserved (0x3F)",  // 0x3F
    "HCI_Physical_Link_Complete",  // 0x40
    "HCI_Channel_Selected",  // 0x41
    "HCI_Disc_Physical_Link_Complete",  // 0x42
    "HCI_Phy_Link_Loss_Early_Warning",  // 0x43
    "HCI_Phy_Link_Recovery",  // 0x44
    "HCI_Logical_Link_Complete",  // 0x45
    "HCI_Disc_Logical_Link_Complete",  // 0x46
    "HCI_Flow_Spec_Modify_Complete",  // 0x47
    "HCI_Num_Compl_Data_Blocks",  // 0x48
    "Reserved (0x49)",  // 0x49
    "Reserved (0x4A)",  // 0x4A
    "Reserved (0x4B)",  // 0x4B
    "HCI_Short_Range_Mode_Complete",  // 0x4C
    "HCI_Amp_Status_Change",  // 0x4D
    "Reserved (0x4E)",  // 0x4E
}};

// Each row names one bit by octet and bit number, so bits without a name are simply left out, as
// between {2, 3} and {2, 7}. The position in the array therefore says nothing about the bit; only
// the two columns do. Row {5, 1} stands for bit 5 * 8 + 1 = 41 of the mask counted from its start.
// Rows rise by octet and then by bit, and since the table is walked in order, that is also the
// order in which a reader meets the names.
constexpr BitName kLmpFeatureNames[] = {
    {0, 0, "3 slot packets"},
    {0, 1, "5 slot packets"},
    {0, 2, "Encryption"},
    {0, 3, "Slot offset"},
    {0, 4, "Timing accuracy"},
    {0, 5, "Role switch"},
    {0, 6, "Hold mode"},
    {0, 7, "Sniff mode"},
    {1, 0, "Park State"},
    {1, 1, "Power control requests"},
    {1, 2, "Channel quality driven data rate (CQDDR)"},
    {1, 3, "SCO link"},
    {1, 4, "HV2 packets"},
    {1, 5, "HV3 packets"},
    {1, 6, "u-law log synchronous data"},
    {1, 7, "A-law log synchronous data"},
    {2, 0, "CVSD synchronous data"},
    {2, 1, "Paging parameter negotiation"},
    {2, 2, "Power control"},
    {2, 3, "Transparent synchronous data"},
    {2, 7, "Broadcast encryption"},
    {3, 1, "Enhanced Data Rate ACL 2 Mbps"},
    {3, 2, "Enhanced Data Rate ACL 3 Mbps"},
    {3, 3, "Enhanced inquiry scan"},
    {3, 4, "Interlaced inquiry scan"},
    {3, 5, "Interlaced page scan"},
    {3, 6, "RSSI with inquiry results"},
    {3, 7, "Extended SCO link (EV3 packets)"},
    {4, 0, "EV4 packets"},
    {4, 1, "EV5 packets"},
    {4, 3, "AFH capable slave"},
    {4, 4, "AFH classification slave"},
    {4, 7, "3-Slot Enhanced Data Rate ACL"},
    {5, 0, "5-Slot Enhanced Data Rate ACL"},
    {5, 1, "Sniff Subrating"},
    {5, 2, "Pause Encryption"},
    {5, 3, "AFH capable master"},
    {5, 4, "AFH classification master"},
    {5, 5, "Enhanced Data Rate eSCO 2 Mbps"},
    {5, 6, "Enhanced Data Rate eSCO 3 Mbps"},
    {5, 7, "3-Slot Enhanced Data Rate eSCO"},
    {6, 0, "Extended Inquiry Response"},
    {6, 3, "Secure Simple Pairing"},
    {6, 4, "Encapsulated PDU"},
    {6, 5, "Erroneous Data Reporting"},
    {7, 0, "Link Supervision Timeout Changed Event"},
    {7, 1, "Inquiry Response TX Power Level"},
    {7, 7, "Extended features"},
};

// Uses the same octet and bit scheme as the LMP features, for the longer supported-commands mask.
// Mask positions do not follow opcode order, so a row here cannot be derived from the command
// table: "Read BD Addr" is octet 15, bit 1, which is mask bit 121, while its opcode is 0x1009. The
// wording also differs from the command names, as with "Cancel Create Connection" here and
// "HCI_Create_Connection_Cancel" there. Bits that have no row, such as {12, 2} and {12, 3}, are
// passed over when the table is walked.
constexpr BitName kSupportedCommandNames[] = {
    {0, 0, "Inquiry"},
    {0, 1, "Inquiry Cancel"},
    {0, 2, "Periodic Inquiry Mode"},
    {0, 3, "Exit Periodic Inquiry Mode"},
    {0, 4, "Create Connection"},
    {0, 5, "Disconnect"},
    {0, 6, "Add SCO Connection"},
    {0, 7, "Cancel Create Connection"},
    {1, 0, "Accept Connection Request"},
    {1, 1, "Reject Connection Request"},
    {1, 2, "Link Key Request Reply"},
    {1, 3, "Link Key Request Negative Reply"},
    {1, 4, "PIN Code Request Reply"},
    {1, 5, "PIN Code Request Negative Reply"},
    {1, 6, "Change Connection Packet Type"},
    {1, 7, "Authentication Request"},
    {2, 0, "Set Connection Encryption"},
    {2, 1, "Change Connection Link Key"},
    {2, 2, "Master Link Key"},
    {2, 3, "Remote Name Request"},
    {2, 4, "Cancel Remote Name Request"},
    {2, 5, "Read Remote Supported Features"},
    {2, 6, "Read Remote Extended Features"},
    {2, 7, "Read Remote Version Information"},
    {3, 0, "Read Clock Offset"},
    {3, 1, "Read LMP Handle"},
    {4, 1, "Hold Mode"},
    {4, 2, "Sniff Mode"},
    {4, 3, "Exit Sniff Mode"},
    {4, 4, "Park State"},
    {4, 5, "Exit Park State"},
    {4, 6, "QoS Setup"},
    {4, 7, "Role Discovery"},
    {5, 0, "Switch Role"},
    {5, 1, "Read Link Policy Settings"},
    {5, 2, "Write Link Policy Settings"},
    {5, 3, "Read Default Link Policy Settings"},
    {5, 4, "Write Default Link Policy Settings"},
    {5, 5, "Flow Specification"},
    {5, 6, "Set Event Mask"},
    {5, 7, "Reset"},
    {6, 0, "Set Event Filter"},
    {6, 1, "Flush"},
    {6, 2, "Read PIN Type"},
    {6, 3, "Write PIN Type"},
    {6, 4, "Create New Unit Key"},
    {6, 5, "Read Stored Link Key"},
    {6, 6, "Write Stored Link Key"},
    {6, 7, "Delete Stored Link Key"},
    {7, 0, "Write Local Name"},
    {7, 1, "Read Local Name"},
    {7, 2, "Read Connection Accept Timeout"},
    {7, 3, "Write Connection Accept Timeout"},
    {7, 4, "Read Page Timeout"},
    {7, 5, "Write Page Timeout"},
    {7, 6, "Read Scan Enable"},
    {7, 7, "Write Scan Enable"},
    {8, 0, "Read Page Scan Activity"},
    {8, 1, "Write Page Scan Activity"},
    {8, 2, "Read Inquiry Scan Activity"},
    {8, 3, "Write Inquiry Scan Activity"},
    {8, 4, "Read Authentication Enable"},
    {8, 5, "Write Authentication Enable"},
    {8, 6, "Read Encryption Mode"},
    {8, 7, "Write Encryption Mode"},
    {9, 0, "Read Class of Device"},
    {9, 1, "Write Class of Device"},
    {9, 2, "Read Voice Setting"},
    {9, 3, "Write Voice Setting"},
    {9, 4, "Read Automatic Flush Timeout"},
    {9, 5, "Write Automatic Flush Timeout"},
    {9, 6, "Read Num Broadcast Retransmissions"},
    {9, 7, "Write Num Broadcast Retransmissions"},
    {10, 0, "Read Hold Mode Activity"},
    {10, 1, "Write Hold Mode Activity"},
    {10, 2, "Read Transmit Power Level"},
    {10, 3, "Read Synchronous Flow Control Enable"},
    {10, 4, "Write Synchronous Flow Control Enable"},
    {10, 5, "Set Host Controller To Host Flow Control"},
    {10, 6, "Host Buffer Size"},
    {10, 7, "Host Number Of Completed Packets"},
    {11, 0, "Read Link Supervision Timeout"},
    {11, 1, "Write Link Supervision Timeout"},
    {11, 2, "Read Number of Supported IAC"},
    {11, 3, "Read Current IAC LAP"},
    {11, 4, "Write Current IAC LAP"},
    {11, 5, "Read Page Scan Period Mode"},
    {11, 6, "Write Page Scan Period Mode"},
    {11, 7, "Read Page Scan Mode"},
    {12, 0, "Write Page Scan Mode"},
    {12, 1, "Set AFH Channel Classification"},
    {12, 4, "Read Inquiry Scan Type"},
    {12, 5, "Write Inquiry Scan Type"},
    {12, 6, "Read Inquiry Mode"},
    {12, 7, "Write Inquiry Mode"},
    {13, 0, "Read Page Scan Type"},
    {13, 1, "Write Page Scan Type"},
    {13, 2, "Read AFH Channel Assessment Mode"},
    {13, 3, "Write AFH Channel Assessment Mode"},
    {14, 3, "Read Local Version Information"},
    {14, 4, "Read Local Supported Commands"},
    {14, 5, "Read Local Supported Features"},
    {14, 6, "Read Local Extended Features"},
    {14, 7, "Read Buffer Size"},
    {15, 0, "Read Country Code"},
    {15, 1, "Read BD Addr"},
    {15, 2, "Read Failed Contact Counter"},
    {15, 3, "Reset Failed Contact Counter"},
    {15, 4, "Get Link Quality"},
    {15, 5, "Read RSSI"},
    {15, 6, "Read AFH Channel Map"},
    {15, 7, "Read BD Clock"},
    {16, 0, "Read Loopback Mode"},
    {16, 1, "Write Loopback Mode"},
    {16, 2, "Enable Device Under Test Mode"},
    {16, 3, "Setup Synchronous Connection"},
    {16, 4, "Accept Synchronous Connection"},
    {16, 5, "Reject Synchronous Connection"},
    {17, 0, "Read Extended Inquiry Response"},
    {17, 1, "Write Extended Inquiry Response"},
    {17, 2, "Refresh Encryption Key"},
    {17, 4, "Sniff Subrating"},
    {17, 5, "Read Simple Pairing Mode"},
    {17, 6, "Write Simple Pairing Mode"},
    {17, 7, "Read Local OOB Data"},
    {18, 0, "Read Inquiry Response Transmit Power"},
    {18, 1, "Write Inquiry Transmit Power Level"},
    {18, 2, "Read Default Erroneous Data Reporting"},
    {18, 3, "Write Default Erroneous Data Reporting"},
    {18, 7, "IO Capability Response Event"},
    {19, 0, "User Confirmation Request Reply"},
    {19, 1, "User Confirmation Request Negative Reply"},
    {19, 2, "User Passkey Request Reply"},
    {19, 3, "User Passkey Request Negative Reply"},
    {19, 4, "Remote OOB Data Request Reply"},
    {19, 5, "Write Simple Pairing Debug Mode"},
    {19, 6, "Enhanced Flush"},
    {19, 7, "Remote OOB Data Request Negative Reply"},
    {20, 2, "Send Keypress Notification"},
    {20, 3, "IO Capability Request Negative Reply"},
};

// An opcode holds a command group in its upper six bits and the command within the group in the
// lower ten. HCI_Reset is group 3, command 3, so 3 << 10 | 3 = 0x0C03. The groups leave wide gaps
// between them, which is why the table is searched and not indexed. A doubled backslash in a text
// is a single backslash once compiled and separates two names of the same opcode. Keep the codes
// distinct, because a second row with the same code would never be reached by the search.
constexpr CodeName kCommandNames[] = {
    {0x0000, "HCI No Operation"},
    {0x0401, "HCI_Inquiry"},
    {0x0402, "HCI_Inquiry_Cancel"},
    {0x0403, "HCI_Periodic_Inquiry_Mode"},
    {0x0404, "HCI_Exit_Periodic_Inquiry_Mode"},
    {0x0405, "HCI_Create_Connection"},
    {0x0406, "HCI_Disconnect"},
    {0x0407, "HCI_Add_SCO_Connection"},
    {0x0408, "HCI_Create_Connection_Cancel"},
    {0x0409, "HCI_Accept_Connection_Request"},
    {0x040A, "HCI_Reject_Connection_Request"},
    {0x040B, "HCI_Link_Key_Request_Reply"},
    {0x040C, "HCI_Link_Key_Request_Negative_Reply"},
    {0x040D, "HCI_Pin_Code_Request_Reply"},
    {0x040E, "HCI_Pin_Code_Request_Negative_Reply"},
    {0x040F, "HCI_Change_Connection_Packet_Type"},
    {0x0411, "HCI_Authentication_Requested"},
    {0x0413, "HCI_Set_Connection_Encryption"},
    {0x0415, "HCI_Change_Connection_Link_Key"},
    {0x0417, "HCI_Master_Link_Key"},
    {0x0419, "HCI_Remote_Name_Request"},
    {0x041A, "HCI_Remote_Name_Request_Cancel"},
    {0x041B, "HCI_Read_Remote_Supported_Features"},
    {0x041C, "HCI_Read_Remote_Extended_Features"},
    {0x041D, "HCI_Read_Remote_Version_Information"},
    {0x041F, "HCI_Read_Clock_Offset"},
    {0x0420, "HCI_Read_LMP_Handle"},
    {0x0428, "HCI_Setup_Synchronous_Connection"},
    {0x0429, "HCI_Accept_Synchronous_Connection_Request"},
    {0x042A, "HCI_Reject_Synchronous_Connection_Request"},
    {0x042B, "HCI_IO_Capability_Response"},
    {0x042C, "HCI_User_Confirmation_Request_Reply"},
    {0x042D, "HCI_User_Confirmation_Request_Neg_Reply"},
    {0x042E, "HCI_User_Passkey_Request_Reply"},
    {0x042F, "HCI_User_Passkey_Request_Neg_Reply"},
    {0x0430, "HCI_Remote_OOB_Data_Request_Reply"},
    {0x0433, "HCI_Remote_OOB_Data_Request_Negative_Reply"},
    {0x0434, "HCI_IO_Capability_Request_Negative_Reply"},
    {0x0435, "HCI_Create_Physical_Link"},
    {0x0436, "HCI_Accept_Physical_Link"},
    {0x0437, "HCI_Disconnect_Physical_Link"},
    {0x0438, "HCI_Create_Logical_Link"},
    {0x0439, "HCI_Accept_Logical_Link"},
    {0x043A, "HCI_Disconnect_Logical_Link"},
    {0x043B, "HCI_Logical_Link_Cancel"},
    {0x043C, "HCI_Flow_Spec_Modify"},
    {0x0801, "HCI_Hold_Mode"},
    {0x0803, "HCI_Sniff_Mode"},
    {0x0804, "HCI_Exit_Sniff_Mode"},
    {0x0805, "HCI_Park_Mode\\HCI_Park_State"},
    {0x0806, "HCI_Exit_Park_Mode\\HCI_Exit_Park_State"},
    {0x0807, "HCI_QoS_Setup"},
    {0x0809, "HCI_Role_Discovery"},
    {0x080B, "HCI_Switch_Role"},
    {0x080C, "HCI_Read_Link_Policy_Settings"},
    {0x080D, "HCI_Write_Link_Policy_Settings"},
    {0x080E, "HCI_Read_Default_Link_Policy_Settings"},
    {0x080F, "HCI_Write_Default_Link_Policy_Settings"},
    {0x0810, "HCI_Flow_Specification"},
    {0x0811, "HCI_Sniff_Subrating"},
    {0x0C01, "HCI_Set_Event_Mask"},
    {0x0C03, "HCI_Reset"},
    {0x0C05, "HCI_Set_Event_Filter"},
    {0x0C08, "HCI_Flush"},
    {0x0C09, "HCI_Read_Pin_Type"},
    {0x0C0A, "HCI_Write_Pin_Type"},
    {0x0C0B, "HCI_Create_New_Unit_Key"},
    {0x0C0D, "HCI_Read_Stored_Link_Key"},
    {0x0C11, "HCI_Write_Stored_Link_Key"},
    {0x0C12, "HCI_Delete_Stored_Link_Key"},
    {0x0C13, "HCI_Change_Local_Name\\HCI_Write_Local_Name"},
    {0x0C14, "HCI_Read_Local_Name"},
    {0x0C15, "HCI_Read_Connection_Accept_Timeout"},
    {0x0C16, "HCI_Write_Connection_Accept_Timeout"},
    {0x0C17, "HCI_Read_Page_Timeout"},
    {0x0C18, "HCI_Write_Page_Timeout"},
    {0x0C19, "HCI_Read_Scan_Enable"},
    {0x0C1A, "HCI_Write_Scan_Enable"},
    {0x0C1B, "HCI_Read_PageScan_Activity"},
    {0x0C1C, "HCI_Write_PageScan_Activity"},
    {0x0C1D, "HCI_Read_InquiryScan_Activity"},
    {0x0C1E, "HCI_Write_InquiryScan_Activity"},
    {0x0C1F, "HCI_Read_Authentication_Enable"},
    {0x0C20, "HCI_Write_Authentication_Enable"},
    {0x0C21, "HCI_Read_Encryption_Mode"},
    {0x0C22, "HCI_Write_Encryption_Mode"},
    {0x0C23, "HCI_Read_Class_Of_Device"},
    {0x0C24, "HCI_Write_Class_Of_Device"},
    {0x0C25, "HCI_Read_Voice_Settings"},
    {0x0C26, "HCI_Write_Voice_Settings"},
    {0x0C27, "HCI_Read_Automatic_Flush_Timeout"},
    {0x0C28, "HCI_Write_Automatic_Flush_Timeout"},
    {0x0C29, "HCI_Read_Num_Broadcast_Retransmissions"},
    {0x0C2A, "HCI_Write_Num_Broadcast_Retransmissions"},
    {0x0C2B, "HCI_Read_Hold_Mode_Activity"},
    {0x0C2C, "HCI_Write_Hold_Mode_Activity"},
    {0x0C2D, "HCI_Read_Transmit_Power_Level"},
    {0x0C2E, "HCI_Read_SCO_Flow_Control_Enable"},
    {0x0C2F, "HCI_Write_SCO_Flow_Control_Enable"},
    {0x0C31, "HCI_Set_Host_Controller_To_Host_Flow_Control"},
    {0x0C33, "HCI_Host_Buffer_Size"},
    {0x0C35, "HCI_Host_Num_Of_Completed_Packets"},
    {0x0C36, "HCI_Read_Link_Supervision_Timeout"},
    {0x0C37, "HCI_Write_Link_Supervision_Timeout"},
    {0x0C38, "HCI_Read_Number_Of_Supported_IAC"},
    {0x0C39, "HCI_Read_Current_IAC_LAP"},
    {0x0C3A, "HCI_Write_Current_IAC_LAP"},
    {0x0C3B, "HCI_Read_Page_Scan_Period_Mode"},
    {0x0C3C, "HCI_Write_Page_Scan_Period_Mode"},
    {0x0C3D, "HCI_Read_Page_Scan_Mode"},
    {0x0C3E, "HCI_Write_Page_Scan_Mode"},
    {0x0C3F, "HCI_Set_AFH_Host_Channel_Classification"},
    {0x0C42, "HCI_Read_Inquiry_Scan_Type"},
    {0x0C43, "HCI_Write_Inquiry_Scan_Type"},
    {0x0C44, "HCI_Read_Inquiry_Mode"},
    {0x0C45, "HCI_Write_Inquiry_Mode"},
    {0x0C46, "HCI_Read_Page_Scan_Type"},
    {0x0C47, "HCI_Write_Page_Scan_Type"},
    {0x0C48, "HCI_Read_AFH_Channel_Assessment_Mode"},
    {0x0C49, "HCI_Write_AFH_Channel_Assessment_Mode"},
    {0x0C51, "HCI_Read_Extended_Inquiry_Result"},
    {0x0C52, "HCI_Write_Extended_Inquiry_Result"},
    {0x0C53, "Refresh_Encryption_Key"},
    {0x0C55, "HCI_Read_Simple_Pairing_Mode"},
    {0x0C56, "HCI_Write_Simple_Pairing_Mode"},
    {0x0C57, "HCI_Read_Local_OOB_Data"},
    {0x0C58, "HCI_Read_Inquiry_Response_Tx_Power_Level"},
    {0x0C59, "HCI_Write_Inquiry_Tx_Power_Level"},
    {0x0C5F, "HCI_Enhanced_Flush"},
    {0x0C60, "HCI_Send_Keypress_Notification"},
    {0x0C61, "HCI_Read_Logical_Link_Accept_Timeout"},
    {0x0C62, "HCI_Write_Logical_Link_Accept_Timeout"},
    {0x0C63, "HCI_Set_Event_Mask_Page_2"},
    {0x0C64, "HCI_Read_Location_Data"},
    {0x0C65, "HCI_Write_Location_Data"},
    {0x0C66, "HCI_Read_Flow_Control_Mode"},
    {0x0C67, "HCI_Write_Flow_Control_Mode"},
    {0x0C69, "HCI_Read_BE_Flush_Tout"},
    {0x0C6A, "HCI_Write_BE_Flush_Tout"},
    {0x0C6B, "HCI_Short_Range_Mode"},
    {0x1001, "HCI_Read_Local_Version_Info"},
    {0x1002, "HCI_Read_Local_Supported_Commands"},
    {0x1003, "HCI_Read_Local_Supported_Features"},
    {0x1004, "HCI_Read_Local_Extended_Features"},
    {0x1005, "HCI_Read_Buffer_Size"},
    {0x1007, "HCI_Read_Country_Code"},
    {0x1009, "HCI_Read_BD_Addr"},
    {0x100A, "HCI_Read_Data_Block_Size"},
    {0x1401, "HCI_Read_Failed_Contact_Counter"},
    {0x1402, "HCI_Reset_Failed_Contact_Counter"},
    {0x1403, "HCI_Get_Link_Quality\\HCI_Read_Link_Quality"},
    {0x1405, "HCI_Read_RSSI"},
    {0x1406, "HCI_Read_AFH_Channel_Map"},
    {0x1407, "HCI_Read_Clock"},
    {0x1409, "HCI_Read_Local_AMP_Info"},
    {0x140A, "HCI_Read_Local_AMP_Assoc"},
    {0x140B, "HCI_Write_Remote_AMP_Assoc"},
    {0x1801, "HCI_Read_Loopback_Mode"},
    {0x1802, "HCI_Write_Loopback_Mode"},
    {0x1803, "HCI_Enable_Device_Under_Test_Mode"},
    {0x1804, "HCI_Write_Simple_Pairing_Debug_Mode"},
};

// The types run from 0x01 to 0x0A and then jump to 0xFF, so a searched table needs 11 rows where
// an indexed one would need 256. The codes are stored in 16 bits because the row type is shared
// with the opcodes, although the type itself is one byte.
constexpr CodeName kEirTypeNames[] = {
    {0x01, "Flags"},
    {0x02, "More 16-bit UUIDs available"},
    {0x03, "Complete list of 16-bit UUIDs"},
    {0x04, "More 32-bit UUIDs available"},
    {0x05, "Complete list of 32-bit UUIDs"},
    {0x06, "More 128-bit UUIDs available"},
    {0x07, "Complete list of 128-bit UUIDs"},
    {0x08, "Shortened local name"},
    {0x09, "Complete local name"},
    {0x0A, "TX Power Level"},
    {0xFF, "Manufacturer Specific Data"},
};

// The 16-bit values come in separate blocks, for example 0x1101 to 0x1133 and then 0x1200 to
// 0x1206, and the search copes with the gaps. An array indexed by these values would need more
// than five thousand slots to reach 0x1402. Rows are in rising order for the reader only; by_code
// does not depend on it.
constexpr CodeName kServiceClassNames[] = {
    {0x1000, "SERVICE_DISCOVERY_SERVER"},
    {0x1001, "BROWSE_GROUP_DESCRIPTOR"},
    {0x1002, "PUBLIC_BROWSE_GROUP"},
    {0x1101, "SERIAL_PORT"},
    {0x1102, "LAN_ACCESS_USING_PPP"},
    {0x1103, "DIALUP_NETWORKING"},
    {0x1104, "IRMC_SYNC"},
    {0x1105, "OBEX_OBJECT_PUSH"},
    {0x1106, "OBEX_FILE_TRANSFER"},
    {0x1107, "IRMC_SYNC_COMMAND"},
    {0x1108, "HEADSET"},
    {0x1109, "CORDLESS_TELEPHON"},
    {0x110A, "AUDIO_SOURCE"},
    {0x110B, "AUDIO_SINK"},
    {0x110C, "AV_REM_CTRL_TARGET"},
    {0x110D, "ADV_AUDIO_DISTRIBUTION"},
    {0x110E, "AV_REMOTE_CONTROL"},
    {0x110F, "VIDEO_CONFERENCING"},
    {0x1110, "INTERCOM"},
    {0x1111, "FAX"},
    {0x1112, "HEADSET_AUDIO_GATEWAY"},
    {0x1113, "WAP"},
    {0x1114, "WAP_CLIENT"},
    {0x1115, "PANU"},
    {0x1116, "NAP"},
    {0x1117, "GN"},
    {0x1118, "DIRECT_PRINTING"},
    {0x1119, "REFERENCE_PRINTING"},
    {0x111A, "IMAGING"},
    {0x111B, "IMAGING_RESPONDER"},
    {0x111C, "IMAGING_AUTO_ARCHIVE"},
    {0x111D, "IMAGING_REF_OBJECTS"},
    {0x111E, "HF_HANDSFREE"},
    {0x111F, "AG_HANDSFREE"},
    {0x1120, "DIR_PRT_REF_OBJ_SERVICE"},
    {0x1121, "REFLECTED_UI"},
    {0x1122, "BASIC_PRINTING"},
    {0x1123, "PRINTING_STATUS"},
    {0x1124, "HUMAN_INTERFACE"},
    {0x1125, "CABLE_REPLACEMENT"},
    {0x1126, "HCRP_PRINT"},
    {0x1127, "HCRP_SCAN"},
    {0x1128, "COMMON_ISDN_ACCESS"},
    {0x1129, "VIDEO_CONFERENCING_GW"},
    {0x112A, "UDI_MT"},
    {0x112B, "UDI_TA"},
    {0x112C, "VCP"},
    {0x112D, "SAP"},
    {0x112E, "PBAP_PCE"},
    {0x112F, "PBAP_PSE"},
    {0x1130, "TE_PHONE_ACCESS"},
    {0x1131, "HEADSET_HS"},
    {0x1132, "MESSAGE_ACCESS"},
    {0x1133, "MESSAGE_NOTIFICATION"},
    {0x1200, "PNP_INFORMATION"},
    {0x1201, "GENERIC_NETWORKING"},
    {0x1202, "GENERIC_FILETRANSFER"},
    {0x1203, "GENERIC_AUDIO"},
    {0x1204, "GENERIC_TELEPHONY"},
    {0x1205, "UPNP_SERVICE"},
    {0x1206, "UPNP_IP_SERVICE"},
    {0x1300, "ESDP_UPNP_IP_PA"},
    {0x1301, "ESDP_UPNP_IP_LAP"},
    {0x1302, "ESDP_UPNP_IP_L2CAP"},
    {0x1303, "VIDEO_SOURCE"},
    {0x1304, "VIDEO_SINK"},
    {0x1305, "VIDEO_DISTRIBUTION"},
    {0x1401, "HDP_SOURCE"},
    {0x1402, "HDP_SINK"},
};
// Bounded lookup for the tables where position equals code. N is deduced from the array itself, so
// the bound follows the table when its size changes and no separate limit has to be kept in step.
// The callers pass a uint8_t, which widens to size_t without a sign, so a negative index cannot
// arise.
template <size_t N>
const char* by_index(const std::array<const char*, N>& table, size_t i) {
  // The valid range is 0 to N - 1. With the four mode names, 3 gives "Park" and 4 gives null. A
  // slot that was declared but given no text also yields null, since the missing elements of the
  // array are zero-initialised, so callers see both cases alike.
  return i < N ? table[i] : nullptr;
}

// Lookup by value for the sparse tables. Taking the array by reference keeps its length in the
// type, so the loop below covers exactly the rows present; a plain pointer parameter would lose
// that length. One-byte types passed in widen to uint16_t and compare unchanged.
template <size_t N>
const char* by_code(const CodeName (&table)[N], uint16_t code) {
  // Scans from the top and stops at the first match, so the cost grows with the row's position,
  // and the longest scan is the one for a code that is absent. The rows need no particular order
  // for this to work; a change to binary search would make the rising order a requirement.
  for (const CodeName& row : table)
    if (row.code == code) return row.name;
  // Reached only after all rows were compared. Null, and not an empty text, is the sign for "no
  // name", so a caller has to test the pointer before printing it as a string.
  return nullptr;
}

}  // namespace

// A 16-bit UUID fits into this pattern at bytes 12 and 13, low byte first, because the order is
// reversed from the written form. For 0x110B, byte 12 would be 0x0B and byte 13 would be 0x11,
// with the other 14 bytes as they stand here. The extern declaration in the header gives the array
// external linkage; a const object at namespace scope would otherwise be private to this source
// file.
const uint8_t kBaseUuidLe[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                                 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Undefined codes inside the range have texts of their own, so null means only that the code is
// above the table: 0x2B gives "Undefined Error (0x2B)", while 0x3A gives null.
const char* status_name(uint8_t code) { return by_index(kStatusNames, code); }
// Modes above 3 give null, even though the parameter can hold values up to 255.
const char* mode_name(uint8_t mode) { return by_index(kModeNames, mode); }
const char* io_capability_name(uint8_t v) { return by_index(kIoCapNames, v); }
// The value is used whole and no bits are masked off first, so a value of 6 or more gives null and
// is not folded back into the table.
const char* mitm_name(uint8_t v) { return by_index(kMitmNames, v); }
const char* keypress_name(uint8_t v) { return by_index(kKeypressNames, v); }
const char* early_loss_name(uint8_t v) { return by_index(kEarlyLossNames, v); }
const char* ext_flow_spec_name(uint8_t v) { return by_index(kExtFlowSpecNames, v); }
const char* amp_status_name(uint8_t v) { return by_index(kAmpStatusNames, v); }
const char* amp_ctrl_type_name(uint8_t v) { return by_index(kAmpCtrlTypeNames, v); }
// A non-null result already includes the code, so a caller that also prints the number would show
// it twice.
const char* link_key_type_name(uint8_t v) { return by_index(kLinkKeyTypeNames, v); }
// Two limits apply. kLastNamedEvent is tested first, so 0x4D gives "HCI_Amp_Status_Change" and
// 0x4E gives null before the table is consulted; by_index then guards the array itself. To make a
// further event visible, both the row and that constant have to be extended. A non-null result
// does not prove a known event, since code 0x00 and the reserved codes return placeholder texts.
const char* event_name(uint8_t code) { return code <= kLastNamedEvent ? by_index(kEventNames, code) : nullptr; }
// Opcode 0x0000 has a row and gives "HCI No Operation", so zero is not treated as missing. An
// opcode in a gap, such as 0x0410, gives null.
const char* command_name(uint16_t opcode) { return by_code(kCommandNames, opcode); }
// The identifier is left unnamed because it is not read: the result is null whatever is passed,
// and callers take their name-less path.
const char* company_name(uint16_t) { return nullptr; }

// Hands out a view, not a copy: the rows live in static storage, so the result may be kept as long
// as the program runs. std::size takes the count from the array type, so rows can be added to the
// table without touching this line.
BitNames lmp_feature_names() { return {kLmpFeatureNames, std::size(kLmpFeatureNames)}; }
// The count is the number of named rows and not the number of bits in the mask. A caller has to
// loop up to count and take the octet from each row, checking that octet against the length of the
// mask it received.
BitNames supported_command_names() { return {kSupportedCommandNames, std::size(kSupportedCommandNames)}; }

// Unlike the other lookups by value, this one replaces a missing name with a text, so its result
// can be printed without a null test.
const char* eir_type_name(uint8_t type) {
  // Type 0x09 matches a row and gives "Complete local name"; type 0x0B lies in the gap before 0xFF
  // and comes back as null here.
  const char* n = by_code(kEirTypeNames, type);
  // The fallback does not contain the number, so a caller who wants to tell unnamed types apart
  // has to print the type as well.
  return n != nullptr ? n : "Unknown Type";
}

// Expects the short 16-bit form. A longer UUID has to be recognised as based on the Base UUID and
// reduced to its 16 bits first; 0x1100, which has no row, gives null.
const char* service_class_name(uint16_t uuid) { return by_code(kServiceClassNames, uuid); }

// Ties the decimal size in the declaration, 58, to the hexadecimal code range, 0x3A. It checks the
// declared size and not the texts: if one text were dropped from the middle, the later names would
// shift down by one and the last slot would become null without a compile error.
static_assert(kStatusNames.size() == 0x3A, "status names 0x00 to 0x39");
// 0x4F is 79 slots, one for each code from 0x00 to 0x4E. The size has to stay above
// kLastNamedEvent, or the highest codes that event_name lets through would fall outside the table
// and come back as null.
static_assert(kEventNames.size() == 0x4F, "event names 0x00 to 0x4E");

}  // namespace hcidisp
