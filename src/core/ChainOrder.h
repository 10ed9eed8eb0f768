#pragma once

#include "core/EngineSettings.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kvm
{

// Module codes of the reorderable chain, as stored in the order slots.
enum ModuleId : int
{
    moduleEqualiser = 0,
    moduleStabilizer = 1,
    moduleDynamicEq = 2,
    moduleGlue = 3,
    moduleDynamics = 4,
    moduleExciter = 5,
    moduleImager = 6
};

// Label the chain strip shows for a module code ("" for an unknown code).
const char* moduleLabel(int code) noexcept;

// Bit 31 marks a stored order; slot i lives in bits 3i..3i+2.
int32_t packOrder(const ChainOrder& codes) noexcept;
ChainOrder unpackOrder(int32_t word) noexcept;

// Accepts exactly seven distinct digits 0..6; anything else gives the default order.
ChainOrder parseOrder(std::string_view text) noexcept;
std::string orderToText(const ChainOrder& codes);

} // namespace kvm
