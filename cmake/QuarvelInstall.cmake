# What `cmake --install` and CPack put where: the three programs, the stub flasher
# files, the library with its headers and package files, manual pages and shell
# completion. Included once from the top-level CMakeLists.txt after the targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The installed quarvel looks for its stub files at <bin>/../share/quarvel/stub_flasher,
# and the library falls back to QUARVEL_INSTALL_STUB_DIR (the same place under
# CMAKE_INSTALL_PREFIX), so these two destinations stay literal: a changed BINDIR or
# DATADIR would separate the program from its stub files.
set(QUARVEL_INSTALL_BIN "bin")
set(QUARVEL_INSTALL_STUBS "share/quarvel/stub_flasher")
set(QUARVEL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/quarvel")

# --- Generated documentation: manual pages and shell completion -------------------
# quarvel-docgen walks the very command table the parser is built from (and vynsim's
# own option table), so the pages and completions cannot drift from the programs.
file(GLOB QUARVEL_DOCGEN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/docgen/*.cpp)
add_executable(quarvel-docgen ${QUARVEL_DOCGEN_SOURCES})
target_link_libraries(quarvel-docgen PRIVATE quarvel_core)
quarvel_precompile(quarvel-docgen)
target_compile_definitions(quarvel-docgen PRIVATE
  QUARVEL_DOCGEN_STUB_DIR="${CMAKE_INSTALL_PREFIX}/${QUARVEL_INSTALL_STUBS}")
if(TARGET vynsim_core)
  target_link_libraries(quarvel-docgen PRIVATE vynsim_core)
  target_compile_definitions(quarvel-docgen PRIVATE QUARVEL_DOCGEN_WITH_VYNSIM=1)
endif()

set(QUARVEL_DOCS_DIR ${PROJECT_BINARY_DIR}/docs-generated)
set(QUARVEL_DOCS_FILES
  ${QUARVEL_DOCS_DIR}/man1/quarvel.1
  ${QUARVEL_DOCS_DIR}/man1/drovik.1
  ${QUARVEL_DOCS_DIR}/bash/quarvel
  ${QUARVEL_DOCS_DIR}/zsh/_quarvel)
if(TARGET vynsim_core)
  list(APPEND QUARVEL_DOCS_FILES ${QUARVEL_DOCS_DIR}/man1/vynsim.1 ${QUARVEL_DOCS_DIR}/bash/vynsim
       ${QUARVEL_DOCS_DIR}/zsh/_vynsim)
endif()
add_custom_command(
  OUTPUT ${QUARVEL_DOCS_FILES}
  COMMAND quarvel-docgen ${QUARVEL_DOCS_DIR}
  DEPENDS quarvel-docgen
  COMMENT "Generating manual pages and shell completion from the command tables"
  VERBATIM)
add_custom_target(quarvel_docs ALL DEPENDS ${QUARVEL_DOCS_FILES})

# --- Programs and data --------------------------------------------------------------
install(TARGETS quarvel RUNTIME DESTINATION ${QUARVEL_INSTALL_BIN})
if(TARGET drovik)
  install(TARGETS drovik RUNTIME DESTINATION ${QUARVEL_INSTALL_BIN})
endif()
if(TARGET vynsim)
  install(TARGETS vynsim RUNTIME DESTINATION ${QUARVEL_INSTALL_BIN})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/quarvel/targets/stub_flasher/
        DESTINATION ${QUARVEL_INSTALL_STUBS}
        FILES_MATCHING PATTERN "stub_flasher_*.json")

install(DIRECTORY ${QUARVEL_DOCS_DIR}/man1/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(DIRECTORY ${QUARVEL_DOCS_DIR}/bash/ DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# Debian's zsh searches vendor-completions under /usr and site-functions elsewhere.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUARVEL_ZSH_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(QUARVEL_ZSH_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
install(DIRECTORY ${QUARVEL_DOCS_DIR}/zsh/ DESTINATION ${QUARVEL_ZSH_DIR})

# --- The library, its headers and package files ---------------------------------------
# The public entry is include/quarvel/quarvel.hpp; it reaches the loader, options record
# and operations through the library's own headers, which are installed beside it in
# the same layout the sources use.
set_target_properties(quarvel_core PROPERTIES EXPORT_NAME core)
# A sanitized build installs a sanitized library: its users must link the runtimes too.
set(QUARVEL_PC_EXTRA_LIBS "")
if(QUARVEL_SANITIZE)
  target_link_options(quarvel_core INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  set(QUARVEL_PC_EXTRA_LIBS " -fsanitize=address,undefined")
endif()
install(TARGETS quarvel_core EXPORT quarvelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quarvel/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarvel
        FILES_MATCHING PATTERN "*.hpp")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/quarvel/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarvel
        FILES_MATCHING PATTERN "*.hpp")
install(EXPORT quarvelTargets NAMESPACE quarvel:: DESTINATION ${QUARVEL_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quarvelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/quarvelConfig.cmake
                              INSTALL_DESTINATION ${QUARVEL_INSTALL_CMAKEDIR}
                              PATH_VARS QUARVEL_INSTALL_STUBS)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarvelConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quarvelConfig.cmake ${PROJECT_BINARY_DIR}/quarvelConfigVersion.cmake
        DESTINATION ${QUARVEL_INSTALL_CMAKEDIR})

# The .pc file finds its prefix from its own location, so a copied tree still works.
file(RELATIVE_PATH QUARVEL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QUARVEL_PC_TO_PREFIX "${QUARVEL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quarvel.pc.in ${PROJECT_BINARY_DIR}/quarvel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# --- Debian package -------------------------------------------------------------------
# The package installs exactly where the library's compiled-in stub folder points:
# configure with -DCMAKE_INSTALL_PREFIX=/usr for a system package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quarvel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "quarvel developers")
set(CPACK_PACKAGE_CONTACT "quarvel developers <quarvel-dev@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Serial flashing tool for VYN chips, chunked file sender and virtual chip")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "quarvel writes, reads, verifies and erases the SPI flash of VYN-family chips through their serial "
    "bootloader and converts ELF files into firmware images. drovik sends a file to a device in "
    "acknowledged 4096-byte chunks. vynsim is a virtual VYN chip for trying both without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs without their debug information; the static library keeps its symbols.
set(CPACK_STRIP_FILES ON)
# Headers of the static library pull these in.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nettle-dev, libserialport-dev, zlib1g-dev, libdeflate-dev, nlohmann-json3-dev")
include(CPack)
