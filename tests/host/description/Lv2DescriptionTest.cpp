// Reads the built LV2 bundle's description through lilv, the library LV2 hosts
// use, and checks what a host shows: the plug-in's class, licence and maker, the
// unit of every continuous parameter, and for each value of a choice or switch
// the label of its scale point and where it sits in the parameter's range.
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

// The unit of every continuous parameter: the LV2 units vocabulary's own
// (units:db, ...), or the symbol of a unit the description defines.
const std::map<std::string, std::string>& expectedUnits()
{
    static const std::map<std::string, std::string> units = [] {
        std::map<std::string, std::string> u {
            { "inGain", "units:db" }, { "balance", "units:pc" }, { "subsonic", "units:hz" }, { "targetLufs", "LUFS" },
            { "eqHpf", "units:hz" }, { "eqLpf", "units:hz" },
            { "deqAttack", "units:ms" }, { "deqRelease", "units:ms" },
            { "stabAmount", "units:pc" }, { "stabSpeed", "units:ms" }, { "stabTilt", "dB/oct" },
            { "glueThreshold", "units:db" }, { "glueMakeup", "units:db" }, { "glueScHpf", "units:hz" }, { "glueMix", "units:pc" },
            { "mbLowMid", "units:hz" }, { "mbMidHigh", "units:hz" }, { "mbMix", "units:pc" },
            { "excLowMid", "units:hz" }, { "excMidHigh", "units:hz" },
            { "imgLowMid", "units:hz" }, { "imgMidHigh", "units:hz" }, { "imgStereoize", "units:pc" }, { "imgMonoBass", "units:hz" },
            { "maxGain", "units:db" }, { "maxCeiling", "units:db" }, { "maxRelease", "units:ms" }, { "maxLink", "units:pc" },
            { "outGain", "units:db" },
        };
        for (int band = 1; band <= 6; ++band)
        {
            const auto eq = "eq" + std::to_string(band);
            u[eq + "Freq"] = "units:hz";
            u[eq + "Gain"] = "units:db";
            u[eq + "Q"] = "units:coef"; // a Q, or a shelf's slope
        }
        for (int band = 1; band <= 4; ++band)
        {
            const auto deq = "deq" + std::to_string(band);
            u[deq + "Freq"] = "units:hz";
            u[deq + "Q"] = "units:coef";
            u[deq + "Thr"] = "units:db";
            u[deq + "Range"] = "units:db";
        }
        for (int band = 1; band <= 3; ++band)
        {
            const auto mb = "mb" + std::to_string(band);
            u[mb + "Thr"] = "units:db";
            u[mb + "Ratio"] = "units:coef";
            u[mb + "Attack"] = "units:ms";
            u[mb + "Release"] = "units:ms";
            u[mb + "Gain"] = "units:db";
            const auto exc = "exc" + std::to_string(band);
            u[exc + "Drive"] = "units:db";
            u[exc + "Mix"] = "units:pc";
            u["img" + std::to_string(band) + "Width"] = "units:pc";
        }
        return u;
    }();
    return units;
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
    std::vector<std::string> units; // "units:db", or the symbol of a unit defined in place
    bool unitsRender = true;        // every unit defined in place says how to show a value
};

constexpr const char* kUnitsNs = "http://lv2plug.in/ns/extensions/units#";
constexpr const char* kDoapNs = "http://usefulinc.com/ns/doap#";
constexpr const char* kFoafNs = "http://xmlns.com/foaf/0.1/";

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

        const std::string unitsNs = kUnitsNs;
        Node unit(lilv_new_uri(world, (unitsNs + "unit").c_str()));
        Node symbol(lilv_new_uri(world, (unitsNs + "symbol").c_str()));
        Node render(lilv_new_uri(world, (unitsNs + "render").c_str()));
        LilvNodes* units = lilv_world_find_nodes(world, parameter, unit.get(), nullptr);
        LILV_FOREACH (nodes, i, units)
        {
            const LilvNode* u = lilv_nodes_get(units, i);
            if (lilv_node_is_uri(u))
            {
                const std::string uri = lilv_node_as_uri(u);
                d.units.push_back(uri.rfind(unitsNs, 0) == 0 ? "units:" + uri.substr(unitsNs.size()) : uri);
                continue;
            }
            Node text(lilv_world_get(world, u, symbol.get(), nullptr));
            d.units.push_back(text != nullptr ? lilv_node_as_string(text.get()) : "(no symbol)");
            Node format(lilv_world_get(world, u, render.get(), nullptr));
            d.unitsRender = d.unitsRender && format != nullptr;
        }
        lilv_nodes_free(units);
        return d;
    }

    // The plug-in's value of `predicate` (in its description), or nullptr.
    Node pluginValue(const std::string& predicate)
    {
        Node p(lilv_new_uri(world, predicate.c_str()));
        Node plugin(lilv_new_uri(world, KVM_LV2_URI));
        return Node(lilv_world_get(world, plugin.get(), p.get(), nullptr));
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

TEST_F(Lv2Description, FiledAsADynamicsPluginWithItsLicenceAndMaker)
{
    // The plug-in classes, as hosts know them from the LV2 core vocabulary.
    Node core(lilv_new_file_uri(world, nullptr, "/usr/lib/lv2/core.lv2/"));
    lilv_world_load_bundle(world, core.get());
    lilv_world_load_specifications(world);
    lilv_world_load_plugin_classes(world);

    const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
    Node uri(lilv_new_uri(world, KVM_LV2_URI));
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(plugins, uri.get());
    ASSERT_NE(plugin, nullptr);

    // The class hosts file the plug-in under (Ardour's plug-in manager, Carla).
    const LilvPluginClass* pluginClass = lilv_plugin_get_class(plugin);
    ASSERT_NE(pluginClass, nullptr);
    EXPECT_STREQ(lilv_node_as_uri(lilv_plugin_class_get_uri(pluginClass)), LILV_NS_LV2 "DynamicsPlugin");

    Node licence = pluginValue(std::string(kDoapNs) + "license");
    ASSERT_NE(licence, nullptr);
    EXPECT_STREQ(lilv_node_as_uri(licence.get()), "https://spdx.org/licenses/GPL-3.0-only");

    // The maker's name, and no mailbox: an empty one (<>) reads as the
    // description's own file, which lv2info then prints as the e-mail address.
    Node author(lilv_plugin_get_author_name(plugin));
    ASSERT_NE(author, nullptr);
    EXPECT_STREQ(lilv_node_as_string(author.get()), "KV Audio");
    Node mail(lilv_plugin_get_author_email(plugin));
    EXPECT_EQ(mail, nullptr) << lilv_node_as_string(mail.get());
}

TEST_F(Lv2Description, EveryContinuousParameterNamesItsUnit)
{
    for (const auto& [id, d] : described)
    {
        const bool listed = expectedChoices().count(id) == 1 || std::find(kSwitches.begin(), kSwitches.end(), id) != kSwitches.end();
        if (listed)
        {
            EXPECT_TRUE(d.units.empty()) << id << " is described by its scale points";
            continue;
        }
        ASSERT_EQ(expectedUnits().count(id), 1u) << id << " has no expected unit";
        ASSERT_EQ(d.units.size(), 1u) << id;
        EXPECT_EQ(d.units.front(), expectedUnits().at(id)) << id;
        EXPECT_TRUE(d.unitsRender) << id << ": a unit of its own says how to show a value";
    }
    EXPECT_EQ(expectedUnits().size() + expectedChoices().size() + kSwitches.size(), described.size());
}
