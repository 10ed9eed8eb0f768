# The Debian package, kv-master_<version>_amd64.deb, made by CPack from what
# `cmake --install` installs under /usr (scripts/package.sh runs it on a built
# folder; nothing is compiled again). Its dependencies are computed from the
# binaries by dpkg-shlibdeps.

# Everything the package carries, for `cmake --build --target kvm_installables`.
add_custom_target(kvm_installables)
add_dependencies(kvm_installables KVMaster_VST3 KVMaster_LV2 KVMaster_Standalone kvmaster)
# kvmaster's manual pages, written by the build from its --help text.
if(TARGET kvmaster_man_pages)
    add_dependencies(kvm_installables kvmaster_man_pages)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KVM_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${KVM_VERSION})
set(CPACK_PACKAGE_VENDOR "KV Audio")
set(CPACK_PACKAGE_CONTACT "KV Audio <packages@kvaudio.example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stereo mastering processor: VST 3 and LV2 plug-ins, app and command line")
set(CPACK_PACKAGE_DESCRIPTION "\
KV-Master masters a stereo mix through one signal chain: an input stage, a
six-band equaliser, a spectral stabilizer, a dynamic equaliser, a bus
compressor, three-band dynamics, an exciter and a stereo imager in an order
the user chooses, then a look-ahead true-peak limiter and an output stage with
dither. It measures loudness to EBU R128 at input and output, compares with
a reference track and proposes settings for a target style and loudness.
.
The package holds the VST 3 and LV2 plug-ins, the Standalone application
(kv-master) and kvmaster, which masters and measures audio files with the
same engine.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${KVM_PACKAGE_NAME})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
# The licence goes in as Debian's copyright file (component "deb").
set(CPACK_COMPONENTS_ALL Unspecified deb)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME ${KVM_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kvaudio.example.com")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The framework opens the X libraries at run time (dlopen) when a window is
# shown, so the linker and dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxext6, libxrandr2, libxinerama1, libxcursor1, libxss1")
# The editor's typeface; any font fontconfig finds will do.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")

include(CPack)
