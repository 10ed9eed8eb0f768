// A host saves the built plug-in's state with a project and restores it into a
// new instance: every parameter, the chain order, the program and the preset
// name must come back.
#include "ExpectedParameters.h"
#include "HostedPlugin.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

using namespace kvmtest;

namespace
{
class StateRoundTripTest : public ::testing::TestWithParam<Format>
{
};

// Where the plug-in's own state blob sits inside what the host stores: in a
// VST 3 it opens the component's state (base64 in the host's XML); in an LV2
// it is the base64 text of the plug-in's "StateString" property.
struct EmbeddedState
{
    juce::MemoryBlock pluginBlob; // the plug-in's block, plus anything after it
    std::function<juce::MemoryBlock(const juce::MemoryBlock&)> rewrap;
};

std::optional<EmbeddedState> unwrapVst3(const juce::MemoryBlock& hostState)
{
    auto outer = std::shared_ptr<juce::XmlElement>(
        juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize())));
    if (outer == nullptr || outer->getChildByName("IComponent") == nullptr)
        return std::nullopt;
    EmbeddedState embedded;
    if (! embedded.pluginBlob.fromBase64Encoding(outer->getChildByName("IComponent")->getAllSubText()))
        return std::nullopt;
    embedded.rewrap = [outer](const juce::MemoryBlock& component) {
        auto* element = outer->getChildByName("IComponent");
        element->deleteAllTextElements();
        element->addTextElement(component.toBase64Encoding());
        juce::MemoryBlock result;
        juce::AudioProcessor::copyXmlToBinary(*outer, result);
        return result;
    };
    return embedded;
}

std::optional<EmbeddedState> unwrapLv2(const juce::MemoryBlock& hostState)
{
    const auto text = hostState.toString();
    const int key = text.indexOf("StateString>");
    if (key < 0)
        return std::nullopt;
    const int open = text.indexOfChar(key, '"');
    const int close = text.indexOfChar(open + 1, '"');
    if (open < 0 || close < 0)
        return std::nullopt;
    EmbeddedState embedded;
    if (! embedded.pluginBlob.fromBase64Encoding(text.substring(open + 1, close)))
        return std::nullopt;
    embedded.rewrap = [text, open, close](const juce::MemoryBlock& blob) {
        const auto edited = text.substring(0, open + 1) + blob.toBase64Encoding() + text.substring(close);
        return juce::MemoryBlock(edited.toRawUTF8(), edited.getNumBytesAsUTF8() + 1);
    };
    return embedded;
}

std::optional<EmbeddedState> unwrap(Format format, const juce::MemoryBlock& hostState)
{
    return format == Format::vst3 ? unwrapVst3(hostState) : unwrapLv2(hostState);
}

juce::MemoryBlock hostStateOf(juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock block;
    plugin.getStateInformation(block);
    return block;
}

// The plug-in's own state XML as the host stored it.
std::unique_ptr<juce::XmlElement> pluginXml(Format format, const juce::MemoryBlock& hostState)
{
    const auto embedded = unwrap(format, hostState);
    if (! embedded)
        return nullptr;
    return juce::AudioProcessor::getXmlFromBinary(embedded->pluginBlob.getData(), static_cast<int>(embedded->pluginBlob.getSize()));
}

// The host state with the plug-in's XML edited; whatever followed the
// plug-in's block inside the host's container is kept.
juce::MemoryBlock editPluginXml(Format format, const juce::MemoryBlock& hostState, const std::function<void(juce::XmlElement&)>& edit)
{
    const auto embedded = unwrap(format, hostState);
    if (! embedded)
        return {};
    const auto& blob = embedded->pluginBlob;
    auto xml = juce::AudioProcessor::getXmlFromBinary(blob.getData(), static_cast<int>(blob.getSize()));
    if (xml == nullptr)
        return {};
    edit(*xml);

    const auto ownSize = 9 + static_cast<size_t>(juce::ByteOrder::littleEndianInt(static_cast<const char*>(blob.getData()) + 4));
    juce::MemoryBlock edited;
    juce::AudioProcessor::copyXmlToBinary(*xml, edited);
    if (blob.getSize() > ownSize)
        edited.append(static_cast<const char*>(blob.getData()) + ownSize, blob.getSize() - ownSize);
    return embedded->rewrap(edited);
}

void restore(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& hostState)
{
    plugin.setStateInformation(hostState.getData(), static_cast<int>(hostState.getSize()));
    processSilence(plugin);
}

std::map<juce::String, juce::String> parameterTexts(juce::AudioPluginInstance& plugin)
{
    std::map<juce::String, juce::String> texts;
    for (const auto& expected : kExpectedParameters)
        if (auto* p = findParameter(plugin, expected.name))
            texts[expected.id] = p->getCurrentValueAsText();
    return texts;
}

// The plug-in's own real-unit value of every parameter, as text.
std::map<juce::String, juce::String> storedValues(const juce::XmlElement* xml)
{
    std::map<juce::String, juce::String> values;
    if (xml != nullptr)
        for (const auto& expected : kExpectedParameters)
            if (const auto* element = xml->getChildByAttribute("id", expected.id))
                values[expected.id] = element->getStringAttribute("value");
    return values;
}

constexpr int kProgram = 9;
constexpr const char* kProgramName = "Podcast / Spoken Word";
constexpr const char* kCustomOrder = "5203614";
} // namespace

TEST_P(StateRoundTripTest, FreshInstanceGetsBackEverySetting)
{
    const auto format = GetParam();
    auto plugin = loadPlugin(format);
    ASSERT_NE(plugin, nullptr);
    const auto defaultValues = storedValues(pluginXml(format, hostStateOf(*plugin)).get());

    // A program first: choosing it resets every parameter, which the
    // changes below then override. Hosts may list the programs in their own
    // order, so the program is looked up by name.
    if (format == Format::vst3)
        ASSERT_EQ(plugin->getNumPrograms(), 15);
    int hostIndex = -1;
    for (int i = 0; i < plugin->getNumPrograms(); ++i)
        if (plugin->getProgramName(i) == kProgramName)
            hostIndex = i;
    if (hostIndex >= 0)
    {
        plugin->setCurrentProgram(hostIndex);
        processSilence(*plugin);
    }
    else
    {
        // A host without program support still stores what the plug-in reports.
        restore(*plugin, editPluginXml(format, hostStateOf(*plugin), [](juce::XmlElement& xml) {
                    xml.setAttribute("program", kProgram);
                    xml.setAttribute("presetName", kProgramName);
                }));
    }

    for (const auto& expected : kExpectedParameters)
    {
        auto* p = findParameter(*plugin, expected.name);
        ASSERT_NE(p, nullptr);
        setNormalised(*p, p->getDefaultValue() < 0.5f ? 0.77f : 0.23f);
    }
    // An LV2 host bypasses through the "enabled" port, which the framework's
    // wrapper copies into the plug-in's bypass parameter when it changes.
    if (format == Format::lv2)
    {
        ASSERT_NE(plugin->getBypassParameter(), nullptr);
        setNormalised(*plugin->getBypassParameter(), 1.0f);
    }
    processSilence(*plugin);

    restore(*plugin, editPluginXml(format, hostStateOf(*plugin), [](juce::XmlElement& xml) { xml.setAttribute("order", kCustomOrder); }));

    auto saved = hostStateOf(*plugin);
    const auto savedXml = pluginXml(format, saved);
    ASSERT_NE(savedXml, nullptr);
    ASSERT_EQ(savedXml->getStringAttribute("order"), kCustomOrder);
    ASSERT_EQ(savedXml->getIntAttribute("program"), kProgram);
    ASSERT_EQ(savedXml->getStringAttribute("presetName"), kProgramName);
    const auto values = storedValues(savedXml.get());
    ASSERT_EQ(values.size(), std::size(kExpectedParameters));
    for (const auto& [id, value] : values)
        EXPECT_NE(value, defaultValues.at(id)) << id << " was not moved off its default";

    // What the host shows for each parameter. A hosted LV2 keeps the values
    // the host sent until a restore makes the plug-in report its own
    // (snapped) values, so its reference view is that of a restored copy.
    auto texts = parameterTexts(*plugin);
    if (format == Format::lv2)
    {
        auto copy = loadPlugin(format);
        ASSERT_NE(copy, nullptr);
        restore(*copy, saved);
        texts = parameterTexts(*copy);
    }

    auto fresh = loadPlugin(format);
    ASSERT_NE(fresh, nullptr);
    restore(*fresh, saved);

    EXPECT_EQ(parameterTexts(*fresh), texts);
    const auto restoredXml = pluginXml(format, hostStateOf(*fresh));
    ASSERT_NE(restoredXml, nullptr);
    EXPECT_EQ(storedValues(restoredXml.get()), values);
    EXPECT_EQ(restoredXml->getStringAttribute("order"), kCustomOrder);
    EXPECT_EQ(restoredXml->getIntAttribute("program"), kProgram);
    EXPECT_EQ(restoredXml->getStringAttribute("presetName"), kProgramName);
    if (format == Format::vst3)
        EXPECT_EQ(fresh->getCurrentProgram(), hostIndex);
}

// What a validator does: the host moves every parameter a little (a switch
// stays on its side of 0.5), restores the state it saved, and reads back
// exactly what it saved.
TEST_P(StateRoundTripTest, RestoredParametersReportExactlyTheSavedValues)
{
    const auto format = GetParam();
    auto plugin = loadPlugin(format);
    ASSERT_NE(plugin, nullptr);
    const auto saved = hostStateOf(*plugin);

    std::vector<std::pair<juce::AudioProcessorParameter*, float>> savedValues;
    for (const auto& expected : kExpectedParameters)
    {
        auto* p = findParameter(*plugin, expected.name);
        ASSERT_NE(p, nullptr);
        savedValues.emplace_back(p, p->getValue());
    }
    for (const auto& [p, value] : savedValues)
        p->setValue(value > 0.5f ? value - 0.111f : value + 0.111f);
    processSilence(*plugin);

    // Tolerance: 1e-6, a float rounding step. An LV2 host normalises over the
    // plain range, the plug-in over its skewed one, and a restored value passes
    // through both.
    restore(*plugin, saved);
    for (const auto& [p, value] : savedValues)
        EXPECT_NEAR(p->getValue(), value, 1.0e-6f) << p->getName(256);
}

TEST_P(StateRoundTripTest, ForeignStateLeavesThePluginAsItWas)
{
    const auto format = GetParam();
    auto plugin = loadPlugin(format);
    ASSERT_NE(plugin, nullptr);
    auto* gain = findParameter(*plugin, "Output Gain");
    ASSERT_NE(gain, nullptr);
    setNormalised(*gain, 0.3f);
    processSilence(*plugin);
    const auto before = parameterTexts(*plugin);

    const auto foreign = editPluginXml(format, hostStateOf(*plugin), [](juce::XmlElement& xml) {
        xml.setTagName("OtherPlugin");
        xml.setAttribute("order", "6543210");
        for (auto* param : xml.getChildIterator())
            param->setAttribute("value", 0.0);
    });
    ASSERT_FALSE(foreign.isEmpty());
    restore(*plugin, foreign);

    EXPECT_EQ(parameterTexts(*plugin), before);
    EXPECT_EQ(pluginXml(format, hostStateOf(*plugin))->getStringAttribute("order"), "0123456");
}

INSTANTIATE_TEST_SUITE_P(Formats, StateRoundTripTest, ::testing::ValuesIn(builtFormats()),
                         [](const auto& info) { return std::string(formatName(info.param)); });
