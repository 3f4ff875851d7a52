# The Debian package: the program, its manual page, the user's part of the
# README, the copyright file, the changelog and one sample state document per
# way of working, with the shared library dependencies found by
# dpkg-shlibdeps. Built by `make package` (cpack -G DEB in the build folder).

set(QSR_DOC_DIR share/doc/quarmond-sca-results)

# CPack's strip keeps the compiler's .comment and .note sections; a packaged
# program, like those dh_strip makes, carries neither. This runs after the
# program's own install rule (rules run in the order they are declared).
install(CODE "set(QSR_STRIP \"${CMAKE_STRIP}\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND "${QSR_STRIP}" --remove-section=.comment --remove-section=.note
                            "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/quarmond-sca-results"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
]])
set(qsr_pkg_out ${CMAKE_BINARY_DIR}/package-files)
file(MAKE_DIRECTORY ${qsr_pkg_out}/examples)

# The README up to the line that starts the developer part; a package user
# does not build, benchmark or fuzz.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/examples/brisq/state.json
             ${CMAKE_SOURCE_DIR}/examples/sagewise/state.json)
file(READ ${CMAKE_SOURCE_DIR}/README.md qsr_readme)
set(qsr_dev_marker "<!-- Developer part: not installed with the package. -->")
string(FIND "${qsr_readme}" "${qsr_dev_marker}" qsr_dev_at)
if(qsr_dev_at LESS 0)
  message(FATAL_ERROR "README.md lacks the line ${qsr_dev_marker}")
endif()
string(SUBSTRING "${qsr_readme}" 0 ${qsr_dev_at} qsr_user_readme)
string(STRIP "${qsr_user_readme}" qsr_user_readme)
file(WRITE ${qsr_pkg_out}/README.md.new "${qsr_user_readme}\n")
configure_file(${qsr_pkg_out}/README.md.new ${qsr_pkg_out}/README.md COPYONLY)

# The sample state documents name the stand-in server as {{BASE}} and carry
# its sample token; installed, they show where a user's own values go.
foreach(way brisq sagewise)
  file(READ ${CMAKE_SOURCE_DIR}/examples/${way}/state.json qsr_state)
  string(REPLACE "{{BASE}}" "https://sca.example.com" qsr_state "${qsr_state}")
  string(REPLACE "standin-api-token-webshop" "YOUR-API-TOKEN" qsr_state "${qsr_state}")
  file(WRITE ${qsr_pkg_out}/examples/${way}-state.json.new "${qsr_state}")
  configure_file(${qsr_pkg_out}/examples/${way}-state.json.new
                 ${qsr_pkg_out}/examples/${way}-state.json COPYONLY)
endforeach()

# A package with a Debian revision (built for one release) carries its
# changelog as changelog.Debian.gz, its first entry naming that version and
# release; the host package keeps the plain changelog.gz.
set(QSR_DEB_CODENAME "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release qsr_codename REGEX "^VERSION_CODENAME=")
  string(REGEX REPLACE "^VERSION_CODENAME=\"?([a-z]*)\"?$" "\\1" QSR_DEB_CODENAME "${qsr_codename}")
endif()
set(qsr_changelog packaging/changelog)
set(qsr_changelog_gz changelog.gz)
if(QSR_DEB_RELEASE)
  file(READ ${CMAKE_SOURCE_DIR}/packaging/changelog qsr_log)
  string(REGEX REPLACE "^quarmond-sca-results \\(${PROJECT_VERSION}\\) [a-z]+;"
         "quarmond-sca-results (${PROJECT_VERSION}-${QSR_DEB_RELEASE}) ${QSR_DEB_CODENAME};"
         qsr_log "${qsr_log}")
  file(WRITE ${qsr_pkg_out}/changelog.Debian.new "${qsr_log}")
  configure_file(${qsr_pkg_out}/changelog.Debian.new ${qsr_pkg_out}/changelog.Debian COPYONLY)
  set(qsr_changelog ${qsr_pkg_out}/changelog.Debian)
  set(qsr_changelog_gz changelog.Debian.gz)
else()
  set(qsr_changelog ${CMAKE_SOURCE_DIR}/packaging/changelog)
endif()

# Manual page and changelog, compressed as Debian policy wants (maximum
# compression, no time stamp or name in the header).
find_program(QSR_GZIP gzip REQUIRED)
set(qsr_gz_files)
foreach(pair "${CMAKE_SOURCE_DIR}/packaging/quarmond-sca-results.1:quarmond-sca-results.1.gz"
             "${qsr_changelog}:${qsr_changelog_gz}")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 src)
  list(GET pair 1 dst)
  add_custom_command(
    OUTPUT ${qsr_pkg_out}/${dst}
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${QSR_GZIP} ${src} ${qsr_pkg_out}/${dst}
    DEPENDS ${src}
    VERBATIM)
  list(APPEND qsr_gz_files ${qsr_pkg_out}/${dst})
endforeach()
add_custom_target(package-files ALL DEPENDS ${qsr_gz_files})

install(FILES ${qsr_pkg_out}/quarmond-sca-results.1.gz DESTINATION share/man/man1)
install(FILES ${qsr_pkg_out}/README.md ${qsr_pkg_out}/${qsr_changelog_gz}
              ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${QSR_DOC_DIR})
# The Debian architecture of the package: the one a cross toolchain file
# names (QSR_DEB_ARCHITECTURE), else the build machine's.
if(NOT QSR_DEB_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QSR_DEB_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(QSR_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${QSR_DEB_ARCHITECTURE}")
endif()
# Lintian findings that are wrong about this program on one release and
# architecture, each file saying why:
# packaging/lintian-overrides/<codename>-<architecture> of the release and
# architecture the package is built for (a finding about machine code holds
# for one instruction set only).
set(qsr_overrides
    ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides/${QSR_DEB_CODENAME}-${QSR_DEB_ARCHITECTURE})
if(QSR_DEB_CODENAME AND EXISTS ${qsr_overrides})
  install(FILES ${qsr_overrides} DESTINATION share/lintian/overrides
          RENAME quarmond-sca-results)
endif()
install(FILES ${qsr_pkg_out}/examples/brisq-state.json ${qsr_pkg_out}/examples/sagewise-state.json
        DESTINATION ${QSR_DOC_DIR}/examples)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/brisq/marrick ${CMAKE_SOURCE_DIR}/examples/sagewise/marrick
        DESTINATION ${QSR_DOC_DIR}/examples)

set(CPACK_PACKAGE_NAME "quarmond-sca-results")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Quarmond SCA Results Team <packaging@quarmond-tools.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "CI step turning SCA scan results into review comments and fix-PR issues")
set(CPACK_PACKAGE_DESCRIPTION
    "quarmond-sca-results runs as one step of a CI pipeline after a software
composition analysis scan. It reads a JSON state document and the run
folders the scanner left, asks a Quarmond SCA server over HTTPS for the
scan's results and writes them back into the document for later steps.
.
After a Brisq scan it builds one pull-request review comment: a markdown
table of the direct dependencies that violate policy, with their licences,
vulnerabilities and recommended upgrades. After a Sagewise scan it writes
one fix-PR issue per vulnerable component, with short-term and long-term
upgrade versions, ordered by severity.")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
# The program always verifies the server's certificate; without a CA bundle
# (and no SSL_CERT_FILE) every request fails.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://git.quarmond-tools.org/quarmond-sca-results")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Installed programs carry no debugging symbols, as Debian packages do.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A package built for one Debian release carries that release in its
# revision (1+deb12, 1+deb13), so the packages of several releases sit side
# by side: quarmond-sca-results_0.1.0-1+deb12_amd64.deb. Empty for the host
# build of `make package`.
set(QSR_DEB_RELEASE "" CACHE STRING "Debian revision of the package, e.g. 1+deb12")
if(QSR_DEB_RELEASE)
  set(CPACK_DEBIAN_PACKAGE_RELEASE "${QSR_DEB_RELEASE}")
endif()
# Every time stamp in the package is SOURCE_DATE_EPOCH when it is set; when
# it is not, cpack takes the time of the last commit, so two builds of one
# commit give the same bytes however cpack is started.
set(QSR_DATE_EPOCH "")
find_program(QSR_GIT git)
if(QSR_GIT)
  execute_process(COMMAND ${QSR_GIT} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE QSR_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE qsr_git_rc ERROR_QUIET)
  if(NOT qsr_git_rc EQUAL 0)
    set(QSR_DATE_EPOCH "")
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/cpack-project.cmake.in
               ${CMAKE_BINARY_DIR}/cpack-project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-project.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
