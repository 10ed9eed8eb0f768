// Reads the built LV2 bundle's description through lilv, the library LV2 hosts
// use, and checks what a host shows for each value of a choice or switch: the
// label of every scale point and where it sits in the parameter's range.
#include "ExpectedParameters.h"

#include <lilv/lilv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
using Labels = std::vector<std::string>;

const Labels kChannelModes { "Stereo", "Mid", "Side" };
const Labels kSwitch { "Off", "On" };

// Every choice parameter with its entries in index order.
const std::map<std::string, Labels>& expectedChoices()
{
    static const std::map<std::string, Labels> choices {
        { "targetStyle", { "Balanced", "Pop", "EDM", "Hip-Hop", "Rock", "Acoustic", "Orchestral", "Lo-Fi", "Reference" } },
        { "monitor", { "Stereo", "Mono", "Side", "Left", "Right" } },
        { "eq1Mode", kChannelModes }, { "eq2Mode", kChannelModes }, { "eq3Mode", kChannelModes },
        { "eq4Mode", kChannelModes }, { "eq5Mode", kChannelModes }, { "eq6Mode", kChannelModes },
        { "deq1Mode", kChannelModes }, { "deq2Mode", kChannelModes }, { "deq3Mode", kChannelModes }, { "deq4Mode", kChannelModes },
        { "glueRatio", { "1.5:1", "2:1", "4:1", "10:1" } },
        { "glueAttack", { "0.1 ms", "0.3 ms", "1 ms", "3 ms", "10 ms", "30 ms" } },
        { "glueRelease", { "0.1 s", "0.3 s", "0.6 s", "1.2 s", "Auto" } },
        { "excMode", { "Tape", "Tube", "Warm", "Triode", "Retro" } },
        { "maxMode", { "Transparent", "Balanced", "Loud", "Clip" } },
        { "dither", { "Off", "24-bit", "16-bit", "16-bit Shaped" } },
    };
    return choices;
}

const std::vector<std::string> kSwitches { "bypass", "gainMatch", "delta", "eqOn", "deqOn", "stabOn", "glueOn", "mbOn", "mb1Solo",
                                           "mb2Solo", "mb3Solo", "excOn", "imgOn", "maxOn", "maxTruePeak" };

struct NodeDeleter
{
    void operator()(LilvNode* node) const { lilv_node_free(node); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

struct ScalePoint
{
    float value;
    std::string label;
};

// One parameter as the description gives it.
struct Described
{
    float minimum = 0.0f;
    float maximum = 0.0f;
    std::vector<ScalePoint> points;
};

class Lv2Description : public ::testing::Test
{
protected:
    void SetUp() override
    {
        world = lilv_world_new();
        const std::string bundleDir = std::string(KVM_LV2_BUNDLE) + "/";
        Node bundle(lilv_new_file_uri(world, nullptr, bundleDir.c_str()));
        lilv_world_load_bundle(world, bundle.get());
        Node plugin(lilv_new_uri(world, KVM_LV2_URI));
        ASSERT_GE(lilv_world_load_resource(world, plugin.get()), 0);

        Node writable(lilv_new_uri(world, "http://lv2plug.in/ns/ext/patch#writable"));
        LilvNodes* parameters = lilv_world_find_nodes(world, plugin.get(), writable.get(), nullptr);
        ASSERT_NE(parameters, nullptr) << "no parameters in " << KVM_LV2_BUNDLE;
        LILV_FOREACH (nodes, i, parameters)
        {
            const LilvNode* parameter = lilv_nodes_get(parameters, i);
            std::string uri = lilv_node_as_uri(parameter);
            described[uri.substr(uri.find_last_of(":#/") + 1)] = describe(parameter);
        }
        lilv_nodes_free(parameters);
    }

    void TearDown() override { lilv_world_free(world); }

    float number(const LilvNode* subject, const char* predicate)
    {
        Node p(lilv_new_uri(world, predicate));
        Node value(lilv_world_get(world, subject, p.get(), nullptr));
        EXPECT_NE(value, nullptr) << predicate;
        return value != nullptr ? lilv_node_as_float(value.get()) : -1.0e9f;
    }

    Described describe(const LilvNode* parameter)
    {
        Described d;
        d.minimum = number(parameter, LILV_NS_LV2 "minimum");
        d.maximum = number(parameter, LILV_NS_LV2 "maximum");

        Node scalePoint(lilv_new_uri(world, LILV_NS_LV2 "scalePoint"));
        Node label(lilv_new_uri(world, LILV_NS_RDFS "label"));
        LilvNodes* points = lilv_world_find_nodes(world, parameter, scalePoint.get(), nullptr);
        LILV_FOREACH (nodes, i, points)
        {
            const LilvNode* point = lilv_nodes_get(points, i);
            Node text(lilv_world_get(world, point, label.get(), nullptr));
            d.points.push_back({ number(point, LILV_NS_RDF "value"), text != nullptr ? lilv_node_as_string(text.get()) : "" });
        }
        lilv_nodes_free(points);
        return d;
    }

    // The label a host shows for `value`: that of the scale point at exactly
    // this value, or "" when no point is there (or more than one is).
    static std::string labelAt(const Described& d, float value)
    {
        std::string found;
        int matches = 0;
        for (const auto& point : d.points)
            if (point.value == value)
            {
                found = point.label;
                ++matches;
            }
        return matches == 1 ? found : "";
    }

    LilvWorld* world = nullptr;
    std::map<std::string, Described> described; // by parameter ID
};
} // namespace

TEST_F(Lv2Description, DescribesEveryParameter)
{
    EXPECT_EQ(described.size(), std::size(kvmtest::kExpectedParameters));
    for (const auto& expected : kvmtest::kExpectedParameters)
        EXPECT_EQ(described.count(expected.id), 1u) << expected.id;
}

TEST_F(Lv2Description, EveryChoiceValueCarriesItsOwnLabel)
{
    for (const auto& [id, labels] : expectedChoices())
    {
        ASSERT_EQ(described.count(id), 1u) << id;
        const auto& d = described.at(id);
        EXPECT_EQ(d.minimum, 0.0f) << id;
        EXPECT_EQ(d.maximum, static_cast<float>(labels.size() - 1)) << id;
        EXPECT_EQ(d.points.size(), labels.size()) << id;
        for (size_t index = 0; index < labels.size(); ++index)
            EXPECT_EQ(labelAt(d, static_cast<float>(index)), labels[index]) << id << " value " << index;
    }
}

TEST_F(Lv2Description, SwitchesReadOffAndOn)
{
    for (const auto& id : kSwitches)
    {
        ASSERT_EQ(described.count(id), 1u) << id;
        const auto& d = described.at(id);
        EXPECT_EQ(d.points.size(), 2u) << id;
        EXPECT_EQ(labelAt(d, 0.0f), kSwitch[0]) << id;
        EXPECT_EQ(labelAt(d, 1.0f), kSwitch[1]) << id;
    }
}

// Continuous parameters have no scale points, and no point of any parameter
// lies outside its range.
TEST_F(Lv2Description, ScalePointsOnlyOnChoicesAndSwitchesAndInsideTheRange)
{
    for (const auto& [id, d] : described)
    {
        const bool listed = expectedChoices().count(id) == 1 || std::find(kSwitches.begin(), kSwitches.end(), id) != kSwitches.end();
        EXPECT_EQ(! d.points.empty(), listed) << id;
        for (const auto& point : d.points)
        {
            EXPECT_GE(point.value, d.minimum) << id << " " << point.label;
            EXPECT_LE(point.value, d.maximum) << id << " " << point.label;
        }
    }
}
