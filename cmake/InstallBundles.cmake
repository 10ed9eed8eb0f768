# Installs the VST 3 and LV2 bundles; run by `cmake --install` (see
# cmake/Install.cmake), which sets KVM_VST3_BUNDLE, KVM_LV2_BUNDLE, the
# configured destinations KVM_VST3_DIR and KVM_LV2_DIR (empty: the default),
# KVM_STRIP (the strip program) and, for the app, KVM_APP (installed path).
# With KVM_APP set, only strips the app when stripping is asked for.
#
# Hosts look for plug-ins in /usr/lib/{vst3,lv2}, /usr/local/lib/{vst3,lv2} and,
# for a user's own, ~/.vst3 and ~/.lv2; they never look in ~/.local/lib. A user
# install (--prefix ~/.local) therefore puts the bundles in ~/.vst3 and ~/.lv2,
# any other prefix in its lib/vst3 and lib/lv2. The prefix is only known here,
# at install time.
# `cmake --install --strip` (and the package) strip what install(TARGETS)
# does not install: the way Debian's dh_strip does.
function(kvm_strip)
    foreach(binary IN LISTS ARGN)
        execute_process(COMMAND "${KVM_STRIP}" --remove-section=.comment --remove-section=.note --strip-unneeded "${binary}"
            RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "${KVM_STRIP} could not strip ${binary}")
        endif()
    endforeach()
endfunction()

if(KVM_APP)
    if(CMAKE_INSTALL_DO_STRIP)
        kvm_strip("$ENV{DESTDIR}${KVM_APP}")
    endif()
    return()
endif()

get_filename_component(kvm_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(kvm_home "$ENV{HOME}")
set(kvm_user_install FALSE)
if(kvm_home AND NOT kvm_home STREQUAL "/")
    get_filename_component(kvm_home "${kvm_home}" ABSOLUTE)
    if(kvm_prefix STREQUAL "${kvm_home}/.local")
        set(kvm_user_install TRUE)
    endif()
endif()

foreach(format IN ITEMS VST3 LV2)
    string(TOLOWER ${format} folder)
    if(KVM_${format}_DIR)
        set(destination "${KVM_${format}_DIR}")
    elseif(kvm_user_install)
        set(destination "${kvm_home}/.${folder}")
    else()
        set(destination "${CMAKE_INSTALL_PREFIX}/lib/${folder}")
    endif()
    if(NOT IS_DIRECTORY "${KVM_${format}_BUNDLE}")
        message(FATAL_ERROR "The ${format} bundle is not built: ${KVM_${format}_BUNDLE}")
    endif()
    # A new version replaces the old bundle as a whole: no file of an older
    # build stays behind in it.
    get_filename_component(bundle_name "${KVM_${format}_BUNDLE}" NAME)
    if(NOT DEFINED ENV{DESTDIR} OR "$ENV{DESTDIR}" STREQUAL "")
        file(REMOVE_RECURSE "${destination}/${bundle_name}")
    endif()
    file(INSTALL "${KVM_${format}_BUNDLE}" DESTINATION "${destination}" USE_SOURCE_PERMISSIONS)
    if(CMAKE_INSTALL_DO_STRIP)
        file(GLOB_RECURSE binaries "$ENV{DESTDIR}${destination}/${bundle_name}/*.so")
        kvm_strip(${binaries})
    endif()
endforeach()
