# Small mends to faults of the framework that hosts and validators hit
# (cmake/juce-patches/*.patch, applied in name order). Debian's modules stay
# untouched: the modules that need a mend are copied into the build folder,
# patched there, and every target of this project compiles the copy in their
# place. Include this right after find_package(JUCE), before any target.
#
# KVM_SKIP_JUCE_PATCHES (a list of patch file names) leaves patches out, to
# show what a mend's test catches without it.
set(KVM_SKIP_JUCE_PATCHES "" CACHE STRING "Framework patches to leave out (file names)")

set(KVM_PATCHED_JUCE_MODULES juce_graphics juce_audio_processors juce_audio_plugin_client juce_gui_basics juce_gui_extra)
set(KVM_PATCHED_JUCE_DIR ${CMAKE_BINARY_DIR}/juce-patched)

file(GLOB kvm_juce_patches ${CMAKE_CURRENT_LIST_DIR}/juce-patches/*.patch)
list(SORT kvm_juce_patches)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kvm_juce_patches})

# The copy is made again whenever the patches, the set left out, the modules
# copied or the framework's version change.
set(kvm_juce_patch_key "${JUCE_MODULES_DIR};${JUCE_VERSION};${KVM_SKIP_JUCE_PATCHES};${KVM_PATCHED_JUCE_MODULES}")
foreach(patch_file IN LISTS kvm_juce_patches)
    file(SHA1 ${patch_file} patch_hash)
    string(APPEND kvm_juce_patch_key ";${patch_hash}")
endforeach()
string(SHA1 kvm_juce_patch_key "${kvm_juce_patch_key}")

set(kvm_juce_patch_stamp ${KVM_PATCHED_JUCE_DIR}/.patched)
set(kvm_juce_stamped_key "")
if(EXISTS ${kvm_juce_patch_stamp})
    file(READ ${kvm_juce_patch_stamp} kvm_juce_stamped_key)
endif()

if(NOT kvm_juce_stamped_key STREQUAL kvm_juce_patch_key)
    find_program(KVM_PATCH_PROGRAM patch REQUIRED)
    file(REMOVE_RECURSE ${KVM_PATCHED_JUCE_DIR})
    foreach(module IN LISTS KVM_PATCHED_JUCE_MODULES)
        file(COPY ${JUCE_MODULES_DIR}/${module} DESTINATION ${KVM_PATCHED_JUCE_DIR})
    endforeach()
    foreach(patch_file IN LISTS kvm_juce_patches)
        get_filename_component(patch_name ${patch_file} NAME)
        if(patch_name IN_LIST KVM_SKIP_JUCE_PATCHES)
            message(STATUS "Framework patch left out: ${patch_name}")
            continue()
        endif()
        execute_process(
            COMMAND ${KVM_PATCH_PROGRAM} -p1 --batch --forward --quiet -d ${KVM_PATCHED_JUCE_DIR} -i ${patch_file}
            RESULT_VARIABLE patch_result
            OUTPUT_VARIABLE patch_output
            ERROR_VARIABLE patch_output)
        if(NOT patch_result EQUAL 0)
            message(FATAL_ERROR "Framework patch ${patch_name} does not apply:\n${patch_output}")
        endif()
    endforeach()
    # A fresh copy keeps the modules' own old timestamps: a file that a patch left
    # out no longer changes would look older than its object and not be compiled
    # again. Everything in the copy counts as new.
    file(GLOB_RECURSE kvm_juce_copied_files ${KVM_PATCHED_JUCE_DIR}/*)
    file(TOUCH_NOCREATE ${kvm_juce_copied_files})
    file(WRITE ${kvm_juce_patch_stamp} "${kvm_juce_patch_key}")
endif()

# Headers: the copy comes first on every include path of this project, as a
# system folder like the rest of the framework (see kvm_quiet_framework).
include_directories(BEFORE SYSTEM ${KVM_PATCHED_JUCE_DIR})

# Sources: the module targets compile the copy's files.
set(kvm_juce_source_targets juce_graphics juce_audio_processors juce_gui_basics juce_gui_extra juce_audio_plugin_client juce_audio_plugin_client_utils)
foreach(kind IN ITEMS VST3 LV2 Standalone VST AU AUv3 AAX Unity)
    list(APPEND kvm_juce_source_targets juce_audio_plugin_client_${kind})
endforeach()
foreach(target IN LISTS kvm_juce_source_targets)
    if(NOT TARGET ${target})
        continue()
    endif()
    get_target_property(sources ${target} INTERFACE_SOURCES)
    if(NOT sources)
        continue()
    endif()
    foreach(module IN LISTS KVM_PATCHED_JUCE_MODULES)
        list(TRANSFORM sources REPLACE "^${JUCE_MODULES_DIR}/${module}/" "${KVM_PATCHED_JUCE_DIR}/${module}/")
    endforeach()
    set_property(TARGET ${target} PROPERTY INTERFACE_SOURCES ${sources})
endforeach()
