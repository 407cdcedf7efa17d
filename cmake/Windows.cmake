# The Windows (MinGW-w64 cross) build: dependencies and installed layout. Included from
# the top-level CMakeLists.txt when WIN32 is set.

# nlohmann-json is header only; the host's copy is used, but through a directory that
# holds nothing else, since adding the host's /usr/include would shadow the target's
# system headers.
find_path(QUARVEL_HOST_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(QUARVEL_JSON_STAGE ${CMAKE_BINARY_DIR}/host-headers)
file(COPY ${QUARVEL_HOST_JSON_DIR}/nlohmann DESTINATION ${QUARVEL_JSON_STAGE})
add_library(quarvel_json INTERFACE)
target_include_directories(quarvel_json SYSTEM INTERFACE ${QUARVEL_JSON_STAGE})
add_library(nlohmann_json::nlohmann_json ALIAS quarvel_json)

# Windows 8 and later: CNG digests, CancelIoEx, GetTickCount64.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0602)
add_link_options(-static -static-libgcc -static-libstdc++)
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # Beside the false positives the top level already silences, GCC 12 at -O3 sees an
  # out-of-bounds move inside std::vector::insert that cannot happen.
  add_compile_options(-Wno-array-bounds)
endif()
set(QUARVEL_PLATFORM_LIBS bcrypt crypt32 setupapi cfgmgr32 advapi32 ws2_32)
set(DROVIK_PLATFORM_LIBS setupapi cfgmgr32 advapi32)

# <prefix>/bin/quarvel.exe finds its stub files at <prefix>/share/quarvel/stub_flasher, as
# an installed Linux program does.
macro(quarvel_windows_install)
  install(TARGETS quarvel drovik RUNTIME DESTINATION bin)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/quarvel/targets/stub_flasher/ DESTINATION share/quarvel/stub_flasher
          FILES_MATCHING PATTERN "stub_flasher_*.json")
endmacro()
