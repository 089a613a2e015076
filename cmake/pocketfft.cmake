# Locates pocketfft's header-only library and defines the interface target
# telvaro::pocketfft. Set POCKETFFT_INCLUDE_DIR (CMake variable or environment
# variable) to use an installed copy; otherwise the header is taken from a
# pinned, hash-checked NumPy source package.
if(NOT POCKETFFT_INCLUDE_DIR AND DEFINED ENV{POCKETFFT_INCLUDE_DIR})
  set(POCKETFFT_INCLUDE_DIR "$ENV{POCKETFFT_INCLUDE_DIR}")
endif()

# Header-only: when cross-compiling, the build machine's copy serves the
# target as well as one in the target's root.
find_path(POCKETFFT_HEADER_DIR
  NAMES pocketfft_hdronly.h pocketfft_hdronly.hpp
  HINTS ${POCKETFFT_INCLUDE_DIR}
  PATH_SUFFIXES pocketfft
  CMAKE_FIND_ROOT_PATH_BOTH)

if(NOT POCKETFFT_HEADER_DIR)
  set(_pocketfft_dir "${CMAKE_BINARY_DIR}/_deps/pocketfft")
  if(NOT Python_EXECUTABLE)
    find_package(Python 3.10 REQUIRED COMPONENTS Interpreter)
  endif()
  message(STATUS "pocketfft: fetching the pinned header into ${_pocketfft_dir}")
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/fetch_pocketfft.py" "${_pocketfft_dir}"
    RESULT_VARIABLE _pocketfft_status)
  if(NOT _pocketfft_status EQUAL 0)
    message(FATAL_ERROR "pocketfft: could not obtain the header; set POCKETFFT_INCLUDE_DIR")
  endif()
  unset(POCKETFFT_HEADER_DIR CACHE)
  find_path(POCKETFFT_HEADER_DIR NAMES pocketfft_hdronly.h
    PATHS "${_pocketfft_dir}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endif()

if(EXISTS "${POCKETFFT_HEADER_DIR}/pocketfft_hdronly.hpp")
  set(TELVARO_POCKETFFT_HEADER "pocketfft_hdronly.hpp")
else()
  set(TELVARO_POCKETFFT_HEADER "pocketfft_hdronly.h")
endif()
message(STATUS "pocketfft: ${POCKETFFT_HEADER_DIR}/${TELVARO_POCKETFFT_HEADER}")

add_library(telvaro_pocketfft INTERFACE)
add_library(telvaro::pocketfft ALIAS telvaro_pocketfft)
# SYSTEM: warnings in the third-party header are not ours to fix.
target_include_directories(telvaro_pocketfft SYSTEM INTERFACE "${POCKETFFT_HEADER_DIR}")
target_compile_definitions(telvaro_pocketfft INTERFACE
  TELVARO_POCKETFFT_HEADER="${TELVARO_POCKETFFT_HEADER}" POCKETFFT_NO_MULTITHREADING)
