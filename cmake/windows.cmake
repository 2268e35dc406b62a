# The Windows build: cross-compiled with cmake/mingw-w64-x86_64.cmake against
# the static libraries scripts/deps-windows builds, or native with MinGW-w64.
# Included before the dependencies are looked up; what needs the targets runs
# deferred, once the top-level list has defined them.

# No Windows CPython headers or import library can be had for the extension;
# benchmarks are measured on the Linux build.
set(VELKIN_BUILD_PYTHON OFF CACHE BOOL "" FORCE)
set(VELKIN_BUILD_BENCH OFF CACHE BOOL "" FORCE)
# windows.h defines macros (ERROR, DELETE, min, ...) that must not reach the
# other sources of a unity batch: the files that include it compile alone.
set(VELKIN_UNITY_ALONE
  ${PROJECT_SOURCE_DIR}/src/support/os_win32.cpp
  ${PROJECT_SOURCE_DIR}/src/integrations/uplinker_test.cpp)

if(VELKIN_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${VELKIN_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  list(PREPEND CMAKE_PREFIX_PATH "${VELKIN_WINDOWS_DEPS}")
  # ICU's static Windows libraries carry an "s" in front of their names.
  set(ICU_ROOT "${VELKIN_WINDOWS_DEPS}")
  set(ICU_INCLUDE_DIR "${VELKIN_WINDOWS_DEPS}/include" CACHE PATH "")
  set(ICU_UC_LIBRARY_RELEASE "${VELKIN_WINDOWS_DEPS}/lib/libsicuuc.a" CACHE FILEPATH "")
  set(VELKIN_ICU_DATA_LIBRARY "${VELKIN_WINDOWS_DEPS}/lib/libsicudt.a")
endif()

# Use the config files the static builds installed (CURL's names its system
# libraries and CURL_STATICLIB).
set(CURL_NO_CURL_CMAKE OFF)

function(velkin_windows_finish)
  # Static ICU needs its data library and U_STATIC_IMPLEMENTATION in every user.
  target_compile_definitions(velkin_core PUBLIC U_STATIC_IMPLEMENTATION
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
  if(VELKIN_ICU_DATA_LIBRARY)
    target_link_libraries(velkin_core PUBLIC ${VELKIN_ICU_DATA_LIBRARY})
  endif()
  target_link_libraries(velkin_core PUBLIC ws2_32 shell32 advapi32 crypt32 bcrypt secur32 iphlpapi)
endfunction()
cmake_language(DEFER CALL velkin_windows_finish)
