/*
 * Pins how a chain order of seven codes turns into a 32-bit word or a digit string and back, and
 * that a word or text failing its check yields the default order.
 */
#include "core/ChainOrder.h"

#include <gtest/gtest.h>

using namespace kvm;

TEST(ChainOrder, DefaultOrderPacksToTheDocumentedWord)
{
    // Code i sits in bits 3i to 3i+2 and bit 31 is the marker: the codes 0 to 6 give 0x1AC688, and
    // adding 0x80000000 gives the expected word.
    EXPECT_EQ(static_cast<uint32_t>(packOrder(defaultChainOrder())), 0x801AC688u);
    EXPECT_EQ(orderToText(defaultChainOrder()), "0123456");
}

TEST(ChainOrder, PackAndUnpackRoundTrip)
{
    const ChainOrder reversed { 6, 5, 4, 3, 2, 1, 0 };
    EXPECT_EQ(unpackOrder(packOrder(reversed)), reversed);
    EXPECT_EQ(orderToText(reversed), "6543210");
    // Codes are stored modulo 8; unpacking does not check for duplicates.
    const ChainOrder odd { 9, 7, 7, 0, 1, 2, 3 };
    EXPECT_EQ(unpackOrder(packOrder(odd)), (ChainOrder { 1, 7, 7, 0, 1, 2, 3 }));
}

TEST(ChainOrder, WordWithoutMarkerMeansDefaultOrder)
{
    EXPECT_EQ(unpackOrder(0), defaultChainOrder());
    // Each bit except the marker is set here, so bit 31 alone decides.
    EXPECT_EQ(unpackOrder(0x7FFFFFFF), defaultChainOrder());
}

TEST(ChainOrder, ParseAcceptsOnlySevenDistinctDigits)
{
    struct Case { const char* text; ChainOrder expected; };
    const ChainOrder def = defaultChainOrder();
    const Case cases[] = {
        { "6543210", { 6, 5, 4, 3, 2, 1, 0 } },
        { "3012456", { 3, 0, 1, 2, 4, 5, 6 } },
        { "", def },
        { "012345", def },    // too short
        { "01234560", def },  // too long
        { "0123457", def },   // digit out of range
        { "0123455", def },   // repeated digit
        { "01234a6", def },   // not a digit
        { " 123456", def },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseOrder(c.text), c.expected) << '"' << c.text << '"';
}
