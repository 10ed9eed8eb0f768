#pragma once

// Helpers shared by the stored-state and preset tests: a processor driven into
// a distinctive setting, snapshots of everything a restore could change, and
// hand-made state blobs.
#include "core/MasterProcessor.h"
#include "core/ParameterIds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kvmtest
{

// A normalised value that differs from the parameter's default.
inline float nonDefaultNormalised(const juce::RangedAudioParameter& p)
{
    return p.getDefaultValue() < 0.5f ? 0.77f : 0.23f;
}

// Moves every parameter away from its default.
inline void setAllNonDefault(kvm::MasterProcessor& processor)
{
    for (const char* id : kvm::kParamIds)
    {
        auto* p = processor.getParameters().getParameter(id);
        p->setValueNotifyingHost(nonDefaultNormalised(*p));
    }
}

inline std::vector<float> rawValues(const kvm::MasterProcessor& processor)
{
    std::vector<float> values;
    for (const auto* raw : processor.getRawValues())
        values.push_back(raw->load());
    return values;
}

inline void setReal(kvm::MasterProcessor& processor, const char* id, float value)
{
    auto* p = processor.getParameters().getParameter(id);
    ASSERT_NE(p, nullptr) << id;
    p->setValueNotifyingHost(p->convertTo0to1(value));
}

inline float realValue(kvm::MasterProcessor& processor, const char* id)
{
    return processor.getParameters().getRawParameterValue(id)->load();
}

inline kvm::ReferenceSummary sampleReference()
{
    kvm::ReferenceSummary reference;
    reference.loaded = true;
    reference.name = "Reference Song";
    reference.lufs = -9.25f;
    reference.curve = { 3.141f, 2.5f, 1.25f, 0.5f, 0.0f, -0.004f, -0.5f, -1.75f, -3.0f, -6.126f };
    return reference;
}

// Loads a reference the way the reference-track operations do.
inline void loadReference(kvm::MasterProcessor& processor, const kvm::ReferenceSummary& reference)
{
    processor.setReference(reference);
    processor.writeReferenceToState();
}

inline juce::MemoryBlock stateBlob(kvm::MasterProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}

inline std::unique_ptr<juce::XmlElement> stateXml(kvm::MasterProcessor& processor)
{
    const auto block = stateBlob(processor);
    return juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
}

inline juce::MemoryBlock blobFromXml(const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(xml, block);
    return block;
}

// The wrapper around arbitrary text, with the length field taken from the
// text unless given.
inline juce::MemoryBlock blobFromText(const std::string& text, std::optional<uint32_t> length = std::nullopt)
{
    juce::MemoryOutputStream out;
    out.writeInt(0x21324356);
    out.writeInt(static_cast<int>(length.value_or(static_cast<uint32_t>(text.size()))));
    out.write(text.data(), text.size());
    out.writeByte(0);
    return out.getMemoryBlock();
}

inline void applyBlob(kvm::MasterProcessor& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

// Everything a state restore or preset load may change.
struct Snapshot
{
    juce::MemoryBlock state;
    kvm::ReferenceSummary reference;
    int program = 0;
    juce::String presetName;
    kvm::ChainOrder order {};
    std::vector<float> values;

    static Snapshot of(kvm::MasterProcessor& processor)
    {
        Snapshot s;
        s.state = stateBlob(processor);
        s.reference = processor.getReference();
        s.program = processor.getCurrentProgram();
        s.presetName = processor.getCurrentPresetName();
        s.order = processor.getChainOrder();
        s.values = rawValues(processor);
        return s;
    }
};

inline void expectSame(const Snapshot& a, const Snapshot& b)
{
    EXPECT_TRUE(a.state == b.state);
    EXPECT_EQ(a.reference.loaded, b.reference.loaded);
    EXPECT_EQ(a.reference.name, b.reference.name);
    EXPECT_EQ(a.reference.lufs, b.reference.lufs);
    EXPECT_EQ(a.reference.curve, b.reference.curve);
    EXPECT_EQ(a.program, b.program);
    EXPECT_EQ(a.presetName, b.presetName);
    EXPECT_EQ(a.order, b.order);
    EXPECT_EQ(a.values, b.values);
}

// A processor in a setting that differs from a fresh one in every respect a
// restore touches.
inline void makeDistinctive(kvm::MasterProcessor& processor)
{
    processor.setCurrentProgram(5);
    setAllNonDefault(processor);
    processor.setChainOrder({ 3, 1, 4, 0, 6, 5, 2 });
    loadReference(processor, sampleReference());
}

} // namespace kvmtest
