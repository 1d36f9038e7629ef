# korven_separate_debug_info(<target>): after every link, the target's debug information moves
# to a file beside it and the executable keeps neither debug information nor a symbol table.
#   Linux: <file>.debug, found by debuggers through the executable's .gnu_debuglink section
#   Apple: <file>.dSYM
function(korven_separate_debug_info target)
  set(_exe "$<TARGET_FILE:${target}>")
  if(APPLE)
    find_program(KORVEN_DSYMUTIL dsymutil REQUIRED)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${KORVEN_DSYMUTIL}" "${_exe}" -o "${_exe}.dSYM"
      COMMAND "${CMAKE_STRIP}" "${_exe}"
      COMMENT "Moving the debug information of ${target} to ${target}.dSYM"
      VERBATIM)
  else()
    if(NOT CMAKE_OBJCOPY)
      message(FATAL_ERROR "KORVEN_SEPARATE_DEBUG_INFO needs objcopy (binutils).")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "${_exe}" "${_exe}.debug"
      COMMAND "${CMAKE_OBJCOPY}" --strip-all "--add-gnu-debuglink=${_exe}.debug" "${_exe}"
      COMMENT "Moving the debug information of ${target} to ${target}.debug"
      VERBATIM)
  endif()
endfunction()
