# Attestation build settings, generated into the build tree (never into the repository).
#
#   KORVEN_HMAC_SECRET_FILE  path of a file holding the default base secret: exactly 36 bytes of
#                            valid UTF-8 (no trailing line feed unless it is one of the 36)
#   KORVEN_HMAC_SECRET       environment variable: the same secret as a value (use one of the
#                            two). Read at configure time and never written to CMakeCache.txt, so
#                            a re-configure of such a tree needs it in the environment again.
#   KORVEN_DOMAIN_TAG        the key-derivation label: exactly 29 ASCII bytes
#   KORVEN_REPORT_DOMAIN_TAG the label that derives the session-report key from the attestation
#                            key: 1 to 64 ASCII bytes, never equal to the domain tag
#
# The binary carries the secret only as two 36-byte shares: A random at configure time,
# B = secret XOR A. Without a secret, a random one of the right form is generated for this
# build tree (development and CI builds); tokens of such a build verify only against itself.
#
# Outputs:
#   ${KORVEN_GENERATED_DIR}/korven_build_secrets.h            shares and domain tag (korven_core)
#   ${KORVEN_GENERATED_DIR}/test_only/korven_test_secrets.h   the whole secret, for tests only;
#                                                              nothing in korven_core includes it.
#     Written only when the tests are built or the secret is this tree's random one, so a
#     release tree configured with a real secret never holds it in one piece.

set(KORVEN_HMAC_SECRET_FILE "" CACHE FILEPATH "File holding the default attestation secret (36 bytes of UTF-8)")
set(KORVEN_DOMAIN_TAG "korven-sidecar-attestation-v1" CACHE STRING "Attestation domain tag (29 ASCII bytes)")
set(KORVEN_REPORT_DOMAIN_TAG "korven-sidecar-session-report-v1" CACHE STRING "Session-report domain tag (1-64 ASCII bytes)")

# A -D setting would sit in CMakeCache.txt in plain text: take it out again and refuse it. (An
# empty entry, left by older trees that offered the setting, is only taken out.)
if(DEFINED CACHE{KORVEN_HMAC_SECRET})
  set(_secret_setting "$CACHE{KORVEN_HMAC_SECRET}")
  unset(KORVEN_HMAC_SECRET CACHE)
endif()
if(NOT "${_secret_setting}" STREQUAL "")
  unset(_secret_setting)
  message(FATAL_ERROR "KORVEN_HMAC_SECRET is not a CMake setting (CMakeCache.txt would keep it in plain text); "
                      "set it in the environment or give the secret in a file with -DKORVEN_HMAC_SECRET_FILE=<path>.")
endif()
unset(_secret_setting)

set(KORVEN_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${KORVEN_GENERATED_DIR})

# Hex text (two digits per byte) of `count` random bytes.
function(_korven_random_hex count out)
  if(EXISTS /dev/urandom)
    file(READ /dev/urandom _hex LIMIT ${count} HEX)
  endif()
  string(LENGTH "${_hex}" _len)
  math(EXPR _want "${count} * 2")
  if(NOT _len EQUAL _want)
    string(RANDOM LENGTH ${_want} ALPHABET "0123456789abcdef" _hex)
  endif()
  set(${out} "${_hex}" PARENT_SCOPE)
endfunction()

# Fails unless the hex text is well-formed UTF-8 (no overlong forms, surrogates or values
# beyond U+10FFFF).
function(_korven_require_utf8 hex what)
  string(LENGTH "${hex}" _len)
  set(_need 0)
  set(_lo 128)
  set(_hi 191)
  set(_pos 0)
  while(_pos LESS _len)
    string(SUBSTRING "${hex}" ${_pos} 2 _h)
    math(EXPR _b "0x${_h}")
    math(EXPR _index "${_pos} / 2")
    if(_need GREATER 0)
      if(_b LESS _lo OR _b GREATER _hi)
        message(FATAL_ERROR "${what} is not valid UTF-8 (byte ${_index} is 0x${_h}).")
      endif()
      math(EXPR _need "${_need} - 1")
      set(_lo 128)
      set(_hi 191)
    elseif(_b LESS 128)
      # ASCII
    elseif(_b GREATER_EQUAL 194 AND _b LESS_EQUAL 223)
      set(_need 1)
    elseif(_b EQUAL 224)
      set(_need 2)
      set(_lo 160)
    elseif(_b EQUAL 237)
      set(_need 2)
      set(_hi 159)
    elseif(_b GREATER_EQUAL 225 AND _b LESS_EQUAL 239)
      set(_need 2)
    elseif(_b EQUAL 240)
      set(_need 3)
      set(_lo 144)
    elseif(_b GREATER_EQUAL 241 AND _b LESS_EQUAL 243)
      set(_need 3)
    elseif(_b EQUAL 244)
      set(_need 3)
      set(_hi 143)
    else()
      message(FATAL_ERROR "${what} is not valid UTF-8 (byte ${_index} is 0x${_h}).")
    endif()
    math(EXPR _pos "${_pos} + 2")
  endwhile()
  if(_need GREATER 0)
    message(FATAL_ERROR "${what} is not valid UTF-8 (it ends inside a multi-byte character).")
  endif()
endfunction()

# A tag as a C byte list (so no character needs escaping) in <setting>_BYTES and its length in
# <setting>_LENGTH: ASCII, between min_bytes and max_bytes long.
function(korven_tag_bytes setting min_bytes max_bytes)
  string(HEX "${${setting}}" _hex)
  string(LENGTH "${_hex}" _hex_len)
  math(EXPR _count "${_hex_len} / 2")
  if(_count LESS min_bytes OR _count GREATER max_bytes)
    message(FATAL_ERROR "${setting} must be ${min_bytes} to ${max_bytes} ASCII bytes; \"${${setting}}\" has ${_count}.")
  endif()
  set(_bytes "")
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE 0 ${_last})
    math(EXPR _pos "${_i} * 2")
    string(SUBSTRING "${_hex}" ${_pos} 2 _h)
    math(EXPR _b "0x${_h}")
    if(_b GREATER 127)
      message(FATAL_ERROR "${setting} must be ASCII; byte ${_i} is 0x${_h}.")
    endif()
    string(APPEND _bytes "0x${_h},")
  endforeach()
  set(${setting}_BYTES "${_bytes}" PARENT_SCOPE)
  set(${setting}_LENGTH ${_count} PARENT_SCOPE)
endfunction()

# --- Domain tag: exactly 29 ASCII bytes. Session-report domain tag: 1 to 64, never the same.
korven_tag_bytes(KORVEN_DOMAIN_TAG 29 29)
korven_tag_bytes(KORVEN_REPORT_DOMAIN_TAG 1 64)
if(KORVEN_REPORT_DOMAIN_TAG STREQUAL KORVEN_DOMAIN_TAG)
  message(FATAL_ERROR "KORVEN_REPORT_DOMAIN_TAG must differ from KORVEN_DOMAIN_TAG: a report key must never be the attestation key.")
endif()

# --- Default base secret.
set(_secret_env "$ENV{KORVEN_HMAC_SECRET}")
if(NOT KORVEN_HMAC_SECRET_FILE STREQUAL "" AND NOT _secret_env STREQUAL "")
  message(FATAL_ERROR "Give the attestation secret either in KORVEN_HMAC_SECRET_FILE or in the environment variable "
                      "KORVEN_HMAC_SECRET, not both.")
endif()
if(NOT KORVEN_HMAC_SECRET_FILE STREQUAL "")
  if(NOT EXISTS "${KORVEN_HMAC_SECRET_FILE}" OR IS_DIRECTORY "${KORVEN_HMAC_SECRET_FILE}")
    message(FATAL_ERROR "KORVEN_HMAC_SECRET_FILE: no such file: ${KORVEN_HMAC_SECRET_FILE}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KORVEN_HMAC_SECRET_FILE}")
  file(READ "${KORVEN_HMAC_SECRET_FILE}" _secret_hex HEX)
  set(_secret_what "The secret in KORVEN_HMAC_SECRET_FILE")
  set(_secret_source "file")
elseif(NOT _secret_env STREQUAL "")
  string(HEX "${_secret_env}" _secret_hex)
  set(_secret_what "The environment variable KORVEN_HMAC_SECRET")
  set(_secret_source "environment")
elseif(KORVEN_INTERNAL_SECRET_SOURCE STREQUAL "environment")
  # Falling back to a random secret here would silently change what a release tree signs with.
  message(FATAL_ERROR "This build tree takes its attestation secret from the environment variable KORVEN_HMAC_SECRET, "
                      "which is not set now. Set it again, or configure a fresh build tree.")
else()
  # Kept across re-configures of this build tree so the binary does not change every time.
  if(NOT DEFINED KORVEN_INTERNAL_RANDOM_SECRET_HEX)
    _korven_random_hex(36 _raw)
    set(_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
    set(_gen "")
    foreach(_i RANGE 0 35)
      math(EXPR _pos "${_i} * 2")
      string(SUBSTRING "${_raw}" ${_pos} 2 _h)
      math(EXPR _k "0x${_h} % 62")
      string(SUBSTRING "${_alphabet}" ${_k} 1 _ch)
      string(APPEND _gen "${_ch}")
    endforeach()
    string(HEX "${_gen}" _gen_hex)
    set(KORVEN_INTERNAL_RANDOM_SECRET_HEX "${_gen_hex}" CACHE INTERNAL "")
  endif()
  set(_secret_hex "${KORVEN_INTERNAL_RANDOM_SECRET_HEX}")
  set(_secret_what "The generated secret")
  set(_secret_source "random")
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    message(WARNING "Attestation: a Release build without KORVEN_HMAC_SECRET_FILE or KORVEN_HMAC_SECRET signs with a "
                    "random secret of this build tree; its tokens verify only against this build.")
  else()
    message(STATUS "Attestation: no KORVEN_HMAC_SECRET_FILE or KORVEN_HMAC_SECRET given; "
                   "this build tree uses a random default secret (development and CI only).")
  endif()
endif()
unset(_secret_env)
set(KORVEN_INTERNAL_SECRET_SOURCE "${_secret_source}" CACHE INTERNAL "")

string(LENGTH "${_secret_hex}" _secret_hex_len)
math(EXPR _secret_bytes "${_secret_hex_len} / 2")
if(NOT _secret_bytes EQUAL 36)
  message(FATAL_ERROR "${_secret_what} must be exactly 36 bytes; it has ${_secret_bytes}.")
endif()
string(TOLOWER "${_secret_hex}" _secret_hex)
_korven_require_utf8("${_secret_hex}" "${_secret_what}")

# Share A is drawn anew only when the secret changes (the cache remembers a digest, not the secret).
string(SHA256 _secret_digest "${_secret_hex}")
if(NOT DEFINED KORVEN_INTERNAL_SHARE_A_HEX OR NOT "${KORVEN_INTERNAL_SHARE_A_FOR}" STREQUAL "${_secret_digest}")
  _korven_random_hex(36 _share_a_hex)
  set(KORVEN_INTERNAL_SHARE_A_HEX "${_share_a_hex}" CACHE INTERNAL "")
  set(KORVEN_INTERNAL_SHARE_A_FOR "${_secret_digest}" CACHE INTERNAL "")
endif()

set(KORVEN_HMAC_SHARE_A "")
set(KORVEN_HMAC_SHARE_B "")
foreach(_i RANGE 0 35)
  math(EXPR _pos "${_i} * 2")
  string(SUBSTRING "${KORVEN_INTERNAL_SHARE_A_HEX}" ${_pos} 2 _ah)
  string(SUBSTRING "${_secret_hex}" ${_pos} 2 _sh)
  math(EXPR _bv "0x${_ah} ^ 0x${_sh}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND KORVEN_HMAC_SHARE_A "0x${_ah},")
  string(APPEND KORVEN_HMAC_SHARE_B "${_bv},")
endforeach()
set(KORVEN_TEST_SECRET_HEX "${_secret_hex}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_secrets.h.in ${KORVEN_GENERATED_DIR}/korven_build_secrets.h @ONLY)
if(KORVEN_BUILD_TESTS OR _secret_source STREQUAL "random")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/test_secrets.h.in ${KORVEN_GENERATED_DIR}/test_only/korven_test_secrets.h @ONLY)
else()
  file(REMOVE ${KORVEN_GENERATED_DIR}/test_only/korven_test_secrets.h)
endif()
unset(KORVEN_TEST_SECRET_HEX)
unset(_secret_hex)
unset(_gen)
set(KORVEN_GENERATED_SOURCES)
