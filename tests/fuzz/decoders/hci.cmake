# The HCI decoders: commands, events (with Command Complete), ACL and SCO
# data, three-wire packets.
set(hci_disp_fuzz_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/hci_disp_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/decoders/disp_hci_cmd.cpp
  ${CMAKE_SOURCE_DIR}/decoders/disp_hci_cmpl.cpp
  ${CMAKE_SOURCE_DIR}/decoders/disp_hci_data.cpp
  ${CMAKE_SOURCE_DIR}/decoders/disp_hci_evt.cpp
  ${CMAKE_SOURCE_DIR}/decoders/disp_hci_fields.cpp
  ${CMAKE_SOURCE_DIR}/decoders/disp_hci_names.cpp
  ${CMAKE_SOURCE_DIR}/decoders/disp_hci_slip.cpp
  ${CMAKE_SOURCE_DIR}/decoders/disp_line.cpp
)
zml_decoder_fuzz(decoders_hci_cmd_fuzz SOURCES ${hci_disp_fuzz_sources} DEFINITIONS HCI_DISP_FUZZ_CMD)
zml_decoder_fuzz(decoders_hci_evt_fuzz SOURCES ${hci_disp_fuzz_sources} DEFINITIONS HCI_DISP_FUZZ_EVT)
zml_decoder_fuzz(decoders_hci_data_fuzz SOURCES ${hci_disp_fuzz_sources} DEFINITIONS HCI_DISP_FUZZ_DATA)
zml_decoder_fuzz(decoders_three_wire_fuzz SOURCES ${hci_disp_fuzz_sources} DEFINITIONS HCI_DISP_FUZZ_THREE_WIRE)
