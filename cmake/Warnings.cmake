function(kvm_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
endfunction()

# The framework is not this project's code: its headers are system headers for
# the compiler (warnings inside them are not shown), and its own translation
# units compile without warnings. A build then shows this project's warnings
# only, at the level each target sets (kvm_set_warnings, or the framework's
# recommended flags for the plug-in's shared code and its users).
# Call once, after every target that compiles framework sources exists.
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
endfunction()
