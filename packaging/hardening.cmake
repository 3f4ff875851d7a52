# The platform's hardening flags, as Debian packages get them: stack
# protector, fortified libc calls, format-string checks, full RELRO with
# immediate binding, and PIE (the compiler's default here). dpkg-buildflags
# is asked with every hardening feature on so the flags match what a
# distribution build of this package would use. The sanitizer build brings
# its own instrumentation (and _FORTIFY_SOURCE would hide calls from it), and
# _FORTIFY_SOURCE needs optimisation, so Debug builds go without.
#
# Optimisation and debug flags stay the build type's; only the hardening
# part of dpkg-buildflags' answer is taken. Stack clash protection, which
# newer dpkg versions add by default, is added when the compiler has it, and
# so is branch protection on 64-bit Arm.
# Control-flow protection is left out, also where dpkg-buildflags adds it
# (-fcf-protection, Debian 13 on): the system libraries linked in are not
# built with it, so the linker drops the program's IBT/SHSTK marking and the
# instructions would buy nothing.

option(QSR_HARDEN "Build with the platform's hardening flags (dpkg-buildflags)" ON)

function(qsr_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            dpkg-buildflags --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed; install dpkg-dev or pass -DQSR_HARDEN=OFF")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(g|O[0-9s]?|fcf-protection(=.*)?)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

string(TOUPPER "${CMAKE_BUILD_TYPE}" qsr_build_type)
set(QSR_HARDENED OFF)
if(QSR_HARDEN AND NOT QSR_SANITIZE AND NOT qsr_build_type STREQUAL "DEBUG")
  set(QSR_HARDENED ON)
  find_program(QSR_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  qsr_buildflags(CPPFLAGS qsr_cppflags)
  qsr_buildflags(CXXFLAGS qsr_cxxflags)
  qsr_buildflags(LDFLAGS qsr_ldflags)
  include(CheckCXXCompilerFlag)
  set(qsr_extra_flags -fstack-clash-protection)
  # On 64-bit Arm, return addresses are signed (PAC) and indirect branch
  # targets marked (BTI), as Debian 13's dpkg-buildflags asks; Debian 12's
  # does not, so it is added where the compiler has it.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$" AND NOT "${qsr_cxxflags}" MATCHES "-mbranch-protection")
    list(APPEND qsr_extra_flags -mbranch-protection=standard)
  endif()
  foreach(flag ${qsr_extra_flags})
    string(MAKE_C_IDENTIFIER "QSR_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
      list(APPEND qsr_cxxflags ${flag})
    endif()
  endforeach()
  add_compile_options(${qsr_cppflags} ${qsr_cxxflags})
  add_link_options(${qsr_ldflags})
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  message(STATUS "Hardening: ${qsr_cppflags} ${qsr_cxxflags} ${qsr_ldflags}")
endif()
