# The Debian package: `cpack -G DEB` in a build configured with -DDNS_HELPER_DEB=ON
# (scripts/build-deb.sh does both). Debian's layout on top of the install rules: the
# manual page gzip-compressed, /usr/share/doc/dns-helper with the copyright file and
# the Debian changelog, and the control fields. dpkg-shlibdeps works out Depends.

set(DNS_HELPER_DEB_MAINTAINER "dns-helper developers <dns-helper@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# The package version is the top entry of the Debian changelog, so that a new upstream
# version or Debian revision always comes with its entry; CMakeLists.txt checks that its
# upstream part is project(VERSION).
set(deb_dir ${CMAKE_CURRENT_LIST_DIR})
set(deb_revision ${DNS_HELPER_DEB_PACKAGE_REVISION})

# A build for one Debian release (DNS_HELPER_DEB_REVISION=1~deb12u1) gets a changelog entry
# of its own on top, for that version and release, with the top entry's maintainer and the
# time SOURCE_DATE_EPOCH gives (scripts/build-debs.sh sets it to the last commit's), so that
# the same sources still give the same package.
set(deb_changelog ${deb_dir}/changelog)
if(NOT deb_revision STREQUAL DNS_HELPER_DEB_CHANGELOG_REVISION)
  set(deb_release_names 11 bullseye 12 bookworm 13 trixie 14 forky)
  set(deb_distribution unstable)
  set(deb_release "")
  if(deb_revision MATCHES "~deb([0-9]+)u[0-9]+$")
    set(deb_release "Debian ${CMAKE_MATCH_1}")
    list(FIND deb_release_names ${CMAKE_MATCH_1} at)
    if(at GREATER_EQUAL 0)
      math(EXPR at "${at} + 1")
      list(GET deb_release_names ${at} deb_distribution)
      string(APPEND deb_release " (${deb_distribution})")
    endif()
  endif()
  file(READ ${deb_changelog} deb_changelog_text)
  string(REGEX MATCH "\n -- [^\n]+>  " deb_trailer "${deb_changelog_text}")
  string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(deb_changelog ${CMAKE_CURRENT_BINARY_DIR}/generated/changelog.Debian)
  string(CONCAT deb_entry "dns-helper (${PROJECT_VERSION}-${deb_revision}) ${deb_distribution}; "
         "urgency=medium\n\n  * Built for ${deb_release}, against its shared libraries.\n"
         "${deb_trailer}${deb_date}\n\n")
  file(WRITE ${deb_changelog} "${deb_entry}${deb_changelog_text}")
endif()

# Debian compresses manual pages and changelogs with gzip -9; -n leaves out the name and
# time stamp, so that the same sources give the same package.
set(deb_out ${CMAKE_CURRENT_BINARY_DIR}/deb)
file(MAKE_DIRECTORY ${deb_out})
foreach(pair "${DNS_HELPER_MANUAL_PAGE}|dns-helper.1.gz" "${deb_changelog}|changelog.Debian.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${deb_out}/${to}
                     COMMAND sh -c "gzip -9nc \"$0\" >\"$1\"" ${from} ${deb_out}/${to}
                     DEPENDS ${from} VERBATIM)
  list(APPEND deb_compressed ${deb_out}/${to})
endforeach()
add_custom_target(deb-compressed ALL DEPENDS ${deb_compressed})
# Debian strips its binaries of the compiler's .comment section as well.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/dns-helper\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()")
install(FILES ${deb_out}/dns-helper.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${deb_out}/changelog.Debian.gz ${deb_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The description says whether DNS_KESTRAN_URL has to be set: it must, unless the build
# named a real broker as the default (the built-in one is a placeholder).
if(DNS_HELPER_DEFAULT_URL MATCHES "^[A-Za-z]+://([^/]*[.@])?(example\\.(com|net|org)|[^/]*\\.(example|test|invalid))(:[0-9]+)?(/|$)")
  set(DNS_HELPER_DEB_URL_NOTE
      "DNS_KESTRAN_URL must be set: this build names no real default broker\n"
      "(the built-in one is a placeholder).")
else()
  # A password in the URL shows as *** here too.
  string(REGEX REPLACE "^([A-Za-z]+://[^/@:]*):[^/@]*@" "\\1:***@" deb_shown_url "${DNS_HELPER_DEFAULT_URL}")
  set(DNS_HELPER_DEB_URL_NOTE "This build's default broker, used when DNS_KESTRAN_URL is unset, is\n"
                              "${deb_shown_url}")
endif()
string(JOIN "" DNS_HELPER_DEB_URL_NOTE ${DNS_HELPER_DEB_URL_NOTE})
file(READ ${deb_dir}/description deb_description)
string(CONFIGURE "${deb_description}" deb_description @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dns-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${DNS_HELPER_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DNS-01 challenge hook for ACME clients, forwarding to a DNS broker")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${deb_description}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DNS_HELPER_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${deb_revision})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The description holds quotes: write it into the CPack configuration as it is.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
