/*
 * Converts the module order between an array of codes, one 32-bit word and a text of seven digits.
 * The word lets a whole order be stored and loaded in one step, and the text goes into saved
 * state. Input that is not recognised as an order becomes the default one.
 */
#include "core/ChainOrder.h"

namespace kvm
{

const char* moduleLabel(int code) noexcept
{
    static constexpr const char* labels[kNumModules] = { "EQ", "STABILIZE", "DYN EQ", "GLUE", "DYNAMICS", "EXCITER", "IMAGER" };
    return code >= 0 && code < kNumModules ? labels[code] : "";
}

int32_t packOrder(const ChainOrder& codes) noexcept
{
    uint32_t word = 0x80000000u;
    // The default order 0 to 6 packs to 0x801AC688: code 1 in slot 1 adds 8, code 2 in slot 2 adds
    // 128.
    for (int i = 0; i < kNumModules; ++i)
        word |= (static_cast<uint32_t>(codes[static_cast<size_t>(i)]) & 7u) << (3 * i);
    return static_cast<int32_t>(word);
}

ChainOrder unpackOrder(int32_t word) noexcept
{
    const auto bits = static_cast<uint32_t>(word);
    if ((bits & 0x80000000u) == 0)
        return defaultChainOrder();

    ChainOrder codes {};
    for (int i = 0; i < kNumModules; ++i)
        codes[static_cast<size_t>(i)] = static_cast<int>((bits >> (3 * i)) & 7u);
    return codes;
}

ChainOrder parseOrder(std::string_view text) noexcept
{
    if (text.size() != static_cast<size_t>(kNumModules))
        return defaultChainOrder();

    ChainOrder codes {};
    bool seen[kNumModules] = {};
    for (size_t i = 0; i < text.size(); ++i)
    {
        const int digit = text[i] - '0';
        // The range test runs first, so seen is not indexed with a stray character.
        if (digit < 0 || digit >= kNumModules || seen[digit])
            return defaultChainOrder();
        seen[digit] = true;
        codes[i] = digit;
    }
    return codes;
}

std::string orderToText(const ChainOrder& codes)
{
    std::string text;
    text.reserve(kNumModules);
    for (int code : codes)
        text.push_back(static_cast<char>('0' + (code & 7)));
    return text;
}

} // namespace kvm
