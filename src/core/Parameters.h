#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace kvm
{

// The plug-in's 120 parameters in twelve groups, in ParamIndex order.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// Value-to-text formats shared by the parameters and the editor. Each takes a
// real-unit value.
juce::String gainText(float x);      // "+1.5 dB", "0.0 dB", "-3.0 dB"
juce::String frequencyText(float x); // "500 Hz", "1.80 kHz", "12.0 kHz"
juce::String timeText(float x);      // "5.0 ms", "120 ms"
juce::String percentText(float x);   // "50 %"
juce::String ratioText(float x);     // "2.5:1", "10:1"
juce::String loudnessText(float x);  // "-14.0 LUFS"
juce::String balanceText(float x);   // "C", "30 L", "12 R"
juce::String decimalText(float x);   // "0.70"
juce::String slopeText(float x);     // "+0.50 dB/oct"
juce::String cutOffBelowText(float x, float threshold); // "Off" at or below threshold
juce::String cutOffAboveText(float x);                  // "Off" from 21500 Hz up
juce::String rangeText(float x);                        // "Off" near 0, else gainText

} // namespace kvm
