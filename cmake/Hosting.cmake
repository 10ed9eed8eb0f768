# The framework compiled with plug-in hosting switched on (VST 3 and, on Linux,
# LV2), for the end-to-end tests that load the built plug-in the way a DAW
# does. It links none of the plug-in's own code.
add_library(kvm_hosting STATIC)
target_link_libraries(kvm_hosting
    PRIVATE
        juce::juce_audio_utils
    PUBLIC
        juce::juce_recommended_config_flags
        kvm_codecs)
target_compile_definitions(kvm_hosting PUBLIC
    JUCE_PLUGINHOST_VST3=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=1
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0)

if(WIN32)
    target_compile_definitions(kvm_hosting PUBLIC JUCE_PLUGINHOST_LV2=0)
else()
    find_package(PNG REQUIRED)
    find_package(JPEG REQUIRED)
    find_package(Freetype REQUIRED)
    find_package(ALSA REQUIRED)
    find_package(ZLIB REQUIRED)
    find_package(Threads REQUIRED)
    target_compile_definitions(kvm_hosting PUBLIC JUCE_PLUGINHOST_LV2=1)
    # What the private modules need at link time.
    target_link_libraries(kvm_hosting PUBLIC
        X11::X11 PNG::PNG JPEG::JPEG Freetype::Freetype ALSA::ALSA ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS} rt)
endif()

# The modules stay private so their sources compile only here; users get the
# include paths and definitions.
target_include_directories(kvm_hosting INTERFACE $<TARGET_PROPERTY:kvm_hosting,INCLUDE_DIRECTORIES>)
target_compile_definitions(kvm_hosting INTERFACE $<TARGET_PROPERTY:kvm_hosting,COMPILE_DEFINITIONS>)
