# Generates the built-in root certificate set from the CA bundle of the build
# machine (Debian's ca-certificates). The bundle is embedded as PEM text; the
# TLS layer parses it once per process.
set(CORVINTHAL_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle embedded as the built-in root set")
if(NOT EXISTS ${CORVINTHAL_CA_BUNDLE})
  message(FATAL_ERROR "CA bundle ${CORVINTHAL_CA_BUNDLE} not found (install ca-certificates)")
endif()
set(CORVINTHAL_BUILTIN_ROOTS_CPP ${CMAKE_BINARY_DIR}/generated/builtin_roots.cpp)
add_custom_command(
  OUTPUT ${CORVINTHAL_BUILTIN_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${CORVINTHAL_CA_BUNDLE} -DOUT=${CORVINTHAL_BUILTIN_ROOTS_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  DEPENDS ${CORVINTHAL_CA_BUNDLE} ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  VERBATIM)
