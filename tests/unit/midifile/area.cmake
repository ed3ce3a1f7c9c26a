target_link_libraries(test_midifile PRIVATE midifile)
# Files made by csvmidi go through the reader and writer; midicsv reads the results back.
add_test(NAME midifile_midicsv
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/harness/detached.sh --name midifile_midicsv bash ${CMAKE_CURRENT_LIST_DIR}/midicsv_check.sh $<TARGET_FILE:test_midifile>
          ${CMAKE_CURRENT_LIST_DIR}/csv ${CMAKE_BINARY_DIR}/midicsv-work)
set_tests_properties(midifile_midicsv PROPERTIES TIMEOUT 300)
pal_test_environment(midifile_midicsv)
# The MidiCsv cases run only from that script, which gives them their files.
set_property(TEST midifile APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-MidiCsv.*")
set_tests_properties(midifile_midicsv PROPERTIES SKIP_RETURN_CODE 77)
if(PAL_EMULATED)
  set_property(TEST midifile_midicsv APPEND PROPERTY ENVIRONMENT
    "PAL_LEAVE_OUT=under a CPU emulator: the MIDI file code is the same on both architectures and runs in the x64 suite")
endif()
