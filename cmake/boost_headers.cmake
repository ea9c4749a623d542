# Boost::headers from the `libboost-headers` package (PyPI), pinned in
# pyproject.toml and scripts/lib/setup.sh. CORVINTHAL_BOOST_INCLUDE_DIR names
# another folder holding boost/ instead.
set(CORVINTHAL_BOOST_VERSION 108800)

if(NOT CORVINTHAL_BOOST_INCLUDE_DIR)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import libboost_headers; print(libboost_headers.get_include(), end='')"
    OUTPUT_VARIABLE _boost_include
    RESULT_VARIABLE _boost_result
    ERROR_QUIET)
  if(NOT _boost_result EQUAL 0 OR NOT EXISTS "${_boost_include}/boost/version.hpp")
    message(FATAL_ERROR "Boost headers not found: pip install libboost-headers==1.88.0 "
                        "(or set CORVINTHAL_BOOST_INCLUDE_DIR)")
  endif()
  set(CORVINTHAL_BOOST_INCLUDE_DIR "${_boost_include}" CACHE PATH "Folder holding boost/")
endif()

file(STRINGS "${CORVINTHAL_BOOST_INCLUDE_DIR}/boost/version.hpp" _boost_version_line
     REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX MATCH "[0-9]+$" _boost_version "${_boost_version_line}")
if(NOT _boost_version EQUAL CORVINTHAL_BOOST_VERSION)
  message(FATAL_ERROR "Boost ${_boost_version} in ${CORVINTHAL_BOOST_INCLUDE_DIR}; "
                      "the build is pinned to ${CORVINTHAL_BOOST_VERSION}")
endif()

if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${CORVINTHAL_BOOST_INCLUDE_DIR}"
    INTERFACE_INCLUDE_DIRECTORIES "${CORVINTHAL_BOOST_INCLUDE_DIR}")
endif()
