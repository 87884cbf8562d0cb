# The manual page dns-helper(1), made from docs/dns-helper.1.md with go-md2man.
#
# Each fact of the documentation is written once, in the guide under docs/ that holds it.
# The page carries several of those guides whole: at each marker
#   <!-- include: FILE -->
#   ... (a line for readers of the Markdown source)
#   <!-- end of include -->
# the text of docs/FILE takes the marker's place, up to a line that starts with
# "<!-- manual page:" if the guide has one, without its "# " title, with its headings one
# level down (go-md2man makes "#" and "##" sections, "###" subsections), and with its links
# reduced to their text. The troubleshooting table becomes a list of its messages, with
# cause and fix, without the column that names the test case. go-md2man cannot include one
# file in another, so this is done here, at configure time; go-md2man itself runs at build
# time on the build host, whatever the target (cross and sysroot builds included).
#
# Sets DNS_HELPER_MANUAL_PAGE to ${CMAKE_BINARY_DIR}/dns-helper.1, the page that every
# install, archive and package uses, made by the target manual-page (built by default).

find_program(DNS_HELPER_GO_MD2MAN go-md2man)
if(NOT DNS_HELPER_GO_MD2MAN)
  message(FATAL_ERROR "go-md2man not found: the manual page is made from docs/dns-helper.1.md "
                      "with it (Debian package go-md2man; scripts/deps.sh installs it)")
endif()

set(manual_source ${PROJECT_SOURCE_DIR}/docs/dns-helper.1.md)
file(READ ${manual_source} manual_page)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manual_source})

# The title line takes the project version: % DNS-HELPER 1 "date" "dns-helper <version>" ...
set(manual_title "^(% [^\n]*\"dns-helper )[^\"]*\"")
if(NOT manual_page MATCHES "${manual_title}")
  message(FATAL_ERROR "docs/dns-helper.1.md: the first line is no title line "
                      "with \"dns-helper <version>\" to write the version into")
endif()
string(REGEX REPLACE "${manual_title}" "\\1${PROJECT_VERSION}\"" manual_page "${manual_page}")

# The troubleshooting table as a list: "| `message` | cause | fix | `case` |" becomes the
# message, then ": cause Fix: fix", which go-md2man renders as a tagged paragraph.
function(dns_helper_troubleshooting_list text out)
  string(REGEX REPLACE "\n\\| message \\|[^\n]*\n\\|[-| ]*\\|" "" text "${text}")
  string(REGEX REPLACE "\n\\| (`[^`\n]+`) \\| ([^|\n]*) \\| ([^|\n]*) \\| `[^`\n]*` \\|"
                       "\n\\1\n: \\2 Fix: \\3\n" text "${text}")
  if(text MATCHES "\n\\|")
    message(FATAL_ERROR "docs/troubleshooting.md: a table row is not "
                        "\"| `message` | cause | fix | `case` |\"")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REGEX MATCHALL "<!-- include: [a-z0-9.-]+ -->" manual_markers "${manual_page}")
foreach(marker IN LISTS manual_markers)
  string(REGEX REPLACE "<!-- include: ([a-z0-9.-]+) -->" "\\1" guide "${marker}")
  set(guide_path ${PROJECT_SOURCE_DIR}/docs/${guide})
  if(NOT EXISTS ${guide_path})
    message(FATAL_ERROR "docs/dns-helper.1.md includes docs/${guide}, which does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${guide_path})
  file(READ ${guide_path} text)
  string(FIND "${text}" "\n<!-- manual page:" stop)
  if(stop GREATER -1)
    string(SUBSTRING "${text}" 0 ${stop} text)
  endif()
  string(REGEX REPLACE "^# [^\n]*\n" "" text "${text}")
  string(REGEX REPLACE "\n(##+ )" "\n#\\1" text "${text}")
  string(REGEX REPLACE "\\[([^]\n]*)\\]\\([^)\n]*\\)" "\\1" text "${text}")
  if(guide STREQUAL "troubleshooting.md")
    dns_helper_troubleshooting_list("${text}" text)
  endif()
  string(FIND "${manual_page}" "${marker}" start)
  string(SUBSTRING "${manual_page}" ${start} -1 rest)
  string(FIND "${rest}" "<!-- end of include -->" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "docs/dns-helper.1.md: ${marker} has no <!-- end of include -->")
  endif()
  string(LENGTH "<!-- end of include -->" end_length)
  math(EXPR after "${start} + ${end} + ${end_length}")
  string(SUBSTRING "${manual_page}" 0 ${start} before)
  string(SUBSTRING "${manual_page}" ${after} -1 rest)
  set(manual_page "${before}${text}${rest}")
endforeach()

# Comments for readers of the source, and links outside the included guides.
string(REGEX REPLACE "<!--[^>]*-->\n?" "" manual_page "${manual_page}")
string(REGEX REPLACE "\\[([^]\n]*)\\]\\([^)\n]*\\)" "\\1" manual_page "${manual_page}")

file(WRITE ${CMAKE_BINARY_DIR}/generated/dns-helper.1.md.new "${manual_page}")
# Copied only when it changed, so that a new configure rebuilds nothing that depends on it.
configure_file(${CMAKE_BINARY_DIR}/generated/dns-helper.1.md.new
               ${CMAKE_BINARY_DIR}/generated/dns-helper.1.md COPYONLY)

set(DNS_HELPER_MANUAL_PAGE ${CMAKE_BINARY_DIR}/dns-helper.1)
add_custom_command(OUTPUT ${DNS_HELPER_MANUAL_PAGE}
                   COMMAND ${DNS_HELPER_GO_MD2MAN} -in ${CMAKE_BINARY_DIR}/generated/dns-helper.1.md
                           -out ${DNS_HELPER_MANUAL_PAGE}
                   DEPENDS ${CMAKE_BINARY_DIR}/generated/dns-helper.1.md
                   COMMENT "Rendering the manual page dns-helper.1 with go-md2man" VERBATIM)
add_custom_target(manual-page ALL DEPENDS ${DNS_HELPER_MANUAL_PAGE})
