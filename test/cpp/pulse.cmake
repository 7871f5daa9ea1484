# The real PulseAudio backend against private sound servers. Needs only the
# libpulse headers to build: the backend binds libpulse at run time. Each
# case starts its own server through scripts/sound-server.sh, so pulseaudio,
# pactl and pacat must be installed (scripts/setup.sh). Node writes and
# checks the test pattern (test/fixtures/pattern.js).
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(VELORA_LIBPULSE QUIET libpulse)
endif()
find_path(VELORA_PULSE_INCLUDE pulse/pulseaudio.h HINTS ${VELORA_LIBPULSE_INCLUDE_DIRS})
find_program(VELORA_NODE_EXECUTABLE NAMES node nodejs)

if(VELORA_PULSE_INCLUDE AND VELORA_NODE_EXECUTABLE)
  add_executable(pulse_capture_tests
      ${VELORA_ENGINE_SOURCES}
      ${CMAKE_SOURCE_DIR}/src/backends/pulse/backend.cc
      ${CMAKE_SOURCE_DIR}/src/backends/pulse/formats.cc
      ${CMAKE_SOURCE_DIR}/src/backends/pulse/default_watch.cc
      ${CMAKE_SOURCE_DIR}/src/backends/pulse/lane_mixer.cc
      ${CMAKE_SOURCE_DIR}/src/backends/pulse/players.cc
      ${CMAKE_SOURCE_DIR}/src/backends/pulse/process_loopback.cc
      ${CMAKE_SOURCE_DIR}/src/backends/pulse/sessions.cc
      ${CMAKE_SOURCE_DIR}/test/cpp/pulse_support.cc
      ${CMAKE_SOURCE_DIR}/test/cpp/pulse_capture_test.cc
      ${CMAKE_SOURCE_DIR}/test/cpp/pulse_loss_test.cc
      ${CMAKE_SOURCE_DIR}/test/cpp/pulse_formats_test.cc
      ${CMAKE_SOURCE_DIR}/test/cpp/pulse_faults_test.cc
      ${CMAKE_SOURCE_DIR}/test/cpp/pulse_handout_test.cc
      ${CMAKE_SOURCE_DIR}/test/cpp/pulse_lane_mixer_test.cc
      ${CMAKE_SOURCE_DIR}/test/cpp/pulse_news_test.cc
      ${CMAKE_SOURCE_DIR}/test/cpp/pulse_poll_test.cc)
  target_include_directories(pulse_capture_tests PRIVATE
      ${CMAKE_SOURCE_DIR}/src ${VELORA_PULSE_INCLUDE})
  target_compile_definitions(pulse_capture_tests PRIVATE
      VELORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELORA_NODE="${VELORA_NODE_EXECUTABLE}")
  target_compile_options(pulse_capture_tests PRIVATE ${VELORA_WARNINGS})
  target_link_libraries(pulse_capture_tests PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  add_test(NAME pulse_capture_tests COMMAND pulse_capture_tests)
  set_tests_properties(pulse_capture_tests PROPERTIES TIMEOUT 240)
elseif(NOT VELORA_PULSE_INCLUDE)
  message(WARNING "libpulse headers not found: pulse_capture_tests is not built (scripts/setup.sh)")
else()
  message(WARNING "node not found: pulse_capture_tests is not built")
endif()
