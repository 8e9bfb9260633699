# What `cmake --install` and `cpack -G DEB` put in place besides the binary:
# the README, the Debian copyright file and changelog, the man page
# (MORVANE_MAN_PAGE), and the package's metadata. The version is the project's (CMakeLists.txt).

option(MORVANE_MAN_PAGE "Make the man page morvane.1 from --help and --version (needs help2man)"
       OFF)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog a Debian package's doc directory holds, for this version,
# compressed as Debian's tools compress it (-n: the same bytes every time).
find_program(MORVANE_GZIP gzip)
if(MORVANE_GZIP)
  set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${changelog} @ONLY)
  add_custom_command(
    OUTPUT ${changelog}.gz
    COMMAND ${MORVANE_GZIP} -9nf --keep ${changelog}
    DEPENDS ${changelog}
    COMMENT "Compressing the Debian changelog"
    VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS ${changelog}.gz)
  install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

if(MORVANE_MAN_PAGE)
  find_program(MORVANE_HELP2MAN help2man)
  if(NOT MORVANE_HELP2MAN OR NOT MORVANE_GZIP)
    message(FATAL_ERROR "MORVANE_MAN_PAGE needs help2man and gzip (apt-get install help2man)")
  endif()
  set(man_page ${PROJECT_BINARY_DIR}/morvane.1)
  set(man_include ${PROJECT_SOURCE_DIR}/packaging/morvane.h2m)
  # gzip -n leaves the name and time out, so that the same page gives the
  # same bytes.
  add_custom_command(
    OUTPUT ${man_page}.gz
    COMMAND ${MORVANE_HELP2MAN} --no-info --name=${PROJECT_DESCRIPTION} --include=${man_include}
            --output=${man_page} $<TARGET_FILE:morvane>
    COMMAND ${MORVANE_GZIP} -9nf --keep ${man_page}
    DEPENDS morvane ${man_include}
    COMMENT "Making the man page morvane.1"
    VERBATIM)
  add_custom_target(man_page ALL DEPENDS ${man_page}.gz)
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME morvane)
set(CPACK_PACKAGE_VENDOR "The morvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [[morvane runs a web server that acts as an OpenID Connect relying party: a
confidential OAuth 2.0 client of one issuer, using the authorization-code
grant. Start it with the issuer URL, the client ID and secret and the
callback URL, log in at the issuer from its login page, and see the ID
token, the access token, the verified claims, the UserInfo answer and the
refresh token, which it can redeem for fresh tokens.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "morvane developers <maintainers@users.noreply.c-seed-615c8eeb.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the binary links, by dpkg-shlibdeps. The system's
# root CAs are what --issuer-root-ca defaults to.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
include(CPack)
