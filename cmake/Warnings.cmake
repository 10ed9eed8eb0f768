function(kvm_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
endfunction()

# The framework is not this project's code: its headers are system headers for
# the compiler (warnings inside them are not shown), and its own translation
# units compile without warnings. A build then shows this project's warnings
# only, at the level each target sets (kvm_set_warnings, or the framework's
# recommended flags for the plug-in's shared code and its users).
# Call once, after every target exists, with the framework's include folders.
function(kvm_quiet_framework)
    get_property(modules GLOBAL PROPERTY _juce_module_names)
    set(source_targets juce_audio_plugin_client_utils)
    foreach(module IN LISTS modules)
        list(APPEND source_targets ${module})
    endforeach()
    foreach(kind IN ITEMS VST3 LV2 Standalone VST AU AUv3 AAX Unity)
        list(APPEND source_targets juce_audio_plugin_client_${kind})
    endforeach()
    set(sources "")
    foreach(target IN LISTS source_targets)
        if(TARGET ${target})
            get_target_property(target_sources ${target} INTERFACE_SOURCES)
            if(target_sources)
                list(APPEND sources ${target_sources})
            endif()
        endif()
    endforeach()
    list(FILTER sources INCLUDE REGEX "\\.(cpp|c|mm)$")
    list(REMOVE_DUPLICATES sources)
    set_property(SOURCE ${sources} APPEND PROPERTY COMPILE_OPTIONS -w)
    if(TARGET juce_lv2_helper)
        target_compile_options(juce_lv2_helper PRIVATE -w)
    endif()

    # The framework's folders are on every target's path (a directory property);
    # targets that use none of it (the plain C++ libraries and their tests, the
    # LV2 tests over the system's lilv) lose them, so that they cannot include
    # it by accident and find the system's LV2 headers first.
    kvm_all_targets(${CMAKE_SOURCE_DIR} targets)
    set(framework_dirs ${KVM_PATCHED_JUCE_DIR} ${ARGN})
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY" OR target MATCHES "^(KVMaster|juce_)")
            continue()
        endif()
        get_target_property(links ${target} LINK_LIBRARIES)
        if(links MATCHES "(^|;)(KVMaster|kvm_hosting|juce::[^;]*|juce_[^;]*)(;|$)")
            continue()
        endif()
        get_target_property(dirs ${target} INCLUDE_DIRECTORIES)
        if(dirs)
            list(REMOVE_ITEM dirs ${framework_dirs})
            set_property(TARGET ${target} PROPERTY INCLUDE_DIRECTORIES ${dirs})
        endif()
    endforeach()
endfunction()

# Every build-system target defined in `dir` and the folders below it.
function(kvm_all_targets dir result)
    get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        kvm_all_targets(${subdir} below)
        list(APPEND found ${below})
    endforeach()
    set(${result} ${found} PARENT_SCOPE)
endfunction()
