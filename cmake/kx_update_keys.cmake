# The public keys the updater trusts, built into the program. A release is signed with
# the maker's secret key (scripts/sign-release); the program accepts nothing else.
#
#   -DKX_UPDATE_KEYS=FILE   a file of up to two minisign public keys (the current, the next)
#   -DKX_UPDATE_TEST_KEY=ON without KX_UPDATE_KEYS: a key pair made once for this build
#                           folder (update-test-key/), its public key marked as a test key;
#                           the tests sign their updates with its secret half
#   -DKX_RELEASE=ON         a build for users: refuses a key marked as a test key
# Without keys the program offers no update.
set(KX_UPDATE_KEYS "" CACHE FILEPATH "File of up to two minisign public keys the updater trusts")
option(KX_UPDATE_TEST_KEY "Without KX_UPDATE_KEYS: make and trust a test key pair in the build folder" OFF)
option(KX_RELEASE "A build for users: no test keys" OFF)

set(kx_keys_file "${KX_UPDATE_KEYS}")
if(NOT kx_keys_file AND KX_UPDATE_TEST_KEY)
  set(kx_key_dir ${CMAKE_BINARY_DIR}/update-test-key)
  if(NOT EXISTS ${kx_key_dir}/test.pub OR NOT EXISTS ${kx_key_dir}/test.key)
    find_program(KX_MINISIGN minisign REQUIRED)
    file(MAKE_DIRECTORY ${kx_key_dir})
    execute_process(COMMAND ${KX_MINISIGN} -G -W -f -p ${kx_key_dir}/made.pub -s ${kx_key_dir}/test.key
                    INPUT_FILE /dev/null OUTPUT_QUIET RESULT_VARIABLE kx_rc)
    if(NOT kx_rc EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test update key (${kx_rc})")
    endif()
    file(STRINGS ${kx_key_dir}/made.pub kx_made)
    list(GET kx_made 1 kx_made_key)
    file(WRITE ${kx_key_dir}/test.pub "untrusted comment: Kestrelynx Pro test key, never for a release\n${kx_made_key}\n")
    file(REMOVE ${kx_key_dir}/made.pub)
  endif()
  set(kx_keys_file ${kx_key_dir}/test.pub)
endif()

set(KX_UPDATE_KEYS_TEXT "")
if(kx_keys_file)
  file(READ ${kx_keys_file} KX_UPDATE_KEYS_TEXT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kx_keys_file})
  file(STRINGS ${kx_keys_file} kx_lines)
  set(kx_count 0)
  foreach(line IN LISTS kx_lines)
    string(STRIP "${line}" line)
    if(line AND NOT line MATCHES "^(#|untrusted comment:)")
      math(EXPR kx_count "${kx_count} + 1")
    endif()
  endforeach()
  if(kx_count EQUAL 0 OR kx_count GREATER 2)
    message(FATAL_ERROR "${kx_keys_file}: one or two minisign public keys expected, found ${kx_count}")
  endif()
  string(TOLOWER "${KX_UPDATE_KEYS_TEXT}" kx_lower)
  if(KX_RELEASE AND kx_lower MATCHES "test key")
    message(FATAL_ERROR "${kx_keys_file} holds a test key; a release build takes only the maker's keys")
  endif()
  message(STATUS "Update keys: ${kx_keys_file} (${kx_count})")
else()
  message(STATUS "Update keys: none, this build offers no update")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kx_update_keys.h.in ${CMAKE_BINARY_DIR}/generated/kx_update_keys.h @ONLY)
