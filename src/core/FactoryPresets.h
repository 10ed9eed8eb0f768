#pragma once

#include <utility>
#include <vector>

namespace kvm
{

// A factory preset: values in real units on top of the defaults.
struct FactoryPreset
{
    const char* name;
    std::vector<std::pair<const char*, float>> values;
    const char* order; // order text; empty selects the default order
};

// The fifteen factory presets in program order, built once.
const std::vector<FactoryPreset>& factoryPresets();

} // namespace kvm
