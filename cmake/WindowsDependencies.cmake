# Dependencies of the Windows build. Debian ships none of the Linux build's compiled libraries for
# mingw, so the header-only ones are taken from the host's include tree and the rest (the HTTP
# client, TLS, zip writing, the credential store) are replaced by the system's own APIs.

# The host's headers are seen through a folder that holds only these libraries: /usr/include
# itself would put glibc's headers before mingw's.
set(QV_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir boost nlohmann toml++ CLI fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run ./scripts/setup")
  endif()
  file(MAKE_DIRECTORY ${QV_HOST_HEADERS})
  file(CREATE_LINK /usr/include/${dir} ${QV_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

function(qv_header_library name)
  cmake_parse_arguments(ARG "" "" "DEFINITIONS;LIBS" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QV_HOST_HEADERS}
                                           INTERFACE_INCLUDE_DIRECTORIES ${QV_HOST_HEADERS}
                                           INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINITIONS}"
                                           INTERFACE_LINK_LIBRARIES "${ARG_LIBS}")
endfunction()

qv_header_library(fmt::fmt DEFINITIONS FMT_HEADER_ONLY)
qv_header_library(nlohmann_json::nlohmann_json)
qv_header_library(tomlplusplus::tomlplusplus)
qv_header_library(CLI11::CLI11)
qv_header_library(Boost::headers LIBS ws2_32 mswsock)

# Boost.URL is a compiled library with no mingw build in Debian: its sources, included once in one
# file, make it here.
set(QV_BOOST_URL_SOURCE ${CMAKE_BINARY_DIR}/boost-url/boost_url.cpp)
file(CONFIGURE OUTPUT ${QV_BOOST_URL_SOURCE} CONTENT "#include <boost/url/src.hpp>\n")
add_library(qv_boost_url STATIC ${QV_BOOST_URL_SOURCE})
target_link_libraries(qv_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS qv_boost_url)

if(QV_BUILD_TESTING)
  # GoogleTest from Debian's sources, built with the cross compiler.
  set(QV_GOOGLETEST_SOURCES /usr/src/googletest)
  if(NOT EXISTS ${QV_GOOGLETEST_SOURCES}/CMakeLists.txt)
    message(FATAL_ERROR "${QV_GOOGLETEST_SOURCES} is missing: run ./scripts/setup")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  # It names its targets GTest::gtest, GTest::gmock and GTest::gtest_main, like the installed one.
  add_subdirectory(${QV_GOOGLETEST_SOURCES} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
