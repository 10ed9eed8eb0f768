# What `cmake --install` puts where Linux looks for it, under the chosen prefix:
#   bin/kvmaster, bin/kv-master (the Standalone app)
#   lib/vst3/KV-Master.vst3, lib/lv2/KV-Master.lv2
#   share/applications/kv-master.desktop, share/icons/hicolor/*/apps/kv-master.*
#   share/man/man1/kvmaster.1.gz, kv-master.1.gz, share/bash-completion/completions/kvmaster
#   share/doc/kv-master/README.md and LICENSE
# A user's own install (--prefix ~/.local) puts the plug-ins where hosts look
# for a user's plug-ins, ~/.vst3 and ~/.lv2 (see cmake/InstallBundles.cmake).
# The component "deb" (not installed by default) adds what a Debian package
# carries in place of LICENSE: its copyright file and changelog.
include(GNUInstallDirs)

set(KVM_PACKAGE_NAME kv-master)
set(KVM_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${KVM_PACKAGE_NAME})
set(KVM_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(KVM_INSTALL_VST3_DIR "" CACHE PATH "Where the VST 3 bundle goes (default: <prefix>/lib/vst3, ~/.vst3 for --prefix ~/.local)")
set(KVM_INSTALL_LV2_DIR "" CACHE PATH "Where the LV2 bundle goes (default: <prefix>/lib/lv2, ~/.lv2 for --prefix ~/.local)")

install(TARGETS kvmaster RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Programs on Linux are named in lower case; the app keeps its window title.
install(PROGRAMS $<TARGET_FILE:KVMaster_Standalone> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${KVM_PACKAGE_NAME})
install(CODE "
    set(KVM_STRIP \"${CMAKE_STRIP}\")
    set(KVM_APP \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${KVM_PACKAGE_NAME}\")
    include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/InstallBundles.cmake\")
")

install(CODE "
    set(KVM_STRIP \"${CMAKE_STRIP}\")
    set(KVM_APP \"\")
    set(KVM_VST3_BUNDLE \"$<GENEX_EVAL:$<TARGET_PROPERTY:KVMaster_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>\")
    set(KVM_LV2_BUNDLE \"$<GENEX_EVAL:$<TARGET_PROPERTY:KVMaster_LV2,JUCE_PLUGIN_ARTEFACT_FILE>>\")
    set(KVM_VST3_DIR \"${KVM_INSTALL_VST3_DIR}\")
    set(KVM_LV2_DIR \"${KVM_INSTALL_LV2_DIR}\")
    include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/InstallBundles.cmake\")
")

# The desktop entry and its icons: the SVG for any size, PNGs for the sizes
# menus and docks ask for.
install(FILES ${KVM_PACKAGING_DIR}/kv-master.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KVM_PACKAGING_DIR}/icons/kv-master.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN ITEMS 16 32 48 64 128 256)
    install(FILES ${KVM_PACKAGING_DIR}/icons/kv-master-${size}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME kv-master.png)
endforeach()

# Manual pages, compressed as Debian keeps them (man reads them as they are).
# kvmaster's page is made by the build, from the text of its --help.
configure_file(${KVM_PACKAGING_DIR}/man/kv-master.1 ${CMAKE_BINARY_DIR}/packaging/man/kv-master.1 @ONLY)
set(KVM_MAN_PAGES ${CMAKE_BINARY_DIR}/packaging/man/kv-master.1 ${CMAKE_BINARY_DIR}/packaging/man/kvmaster.1)
foreach(command analyze master assist presets profiles params)
    list(APPEND KVM_MAN_PAGES ${CMAKE_BINARY_DIR}/packaging/man/kvmaster-${command}.1)
endforeach()
install(CODE "
    foreach(page IN ITEMS ${KVM_MAN_PAGES})
        if(NOT EXISTS \"\${page}\")
            message(STATUS \"Not built, not installed: \${page}\")
            continue()
        endif()
        get_filename_component(name \"\${page}\" NAME)
        set(packed \"${CMAKE_BINARY_DIR}/packaging/man/gz/\${name}.gz\")
        file(MAKE_DIRECTORY \"${CMAKE_BINARY_DIR}/packaging/man/gz\")
        execute_process(COMMAND gzip -9nc \"\${page}\" OUTPUT_FILE \"\${packed}\" RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR \"gzip could not compress \${page}\")
        endif()
        file(INSTALL \"\${packed}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endforeach()
")

if(EXISTS ${KVM_PACKAGING_DIR}/bash-completion/kvmaster)
    install(FILES ${KVM_PACKAGING_DIR}/bash-completion/kvmaster DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${KVM_DOC_DIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE DESTINATION ${KVM_DOC_DIR} COMPONENT licence)

# Debian's form of the licence and the release notes, for the package only.
configure_file(${KVM_PACKAGING_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/debian/changelog @ONLY)
install(CODE "
    execute_process(COMMAND gzip -9nc \"${CMAKE_BINARY_DIR}/packaging/debian/changelog\"
        OUTPUT_FILE \"${CMAKE_BINARY_DIR}/packaging/debian/changelog.gz\")
" COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${KVM_PACKAGING_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/packaging/debian/changelog.gz
    DESTINATION ${KVM_DOC_DIR} COMPONENT deb EXCLUDE_FROM_ALL)
