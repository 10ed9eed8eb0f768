// The host state blob: its format, a complete round trip, the fallbacks for
// missing or invalid attributes, and blobs that must change nothing.
#include "StateFixtures.h"

#include "core/StoredState.h"
#include "core/UserPresets.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace kvm;
using namespace kvmtest;

namespace
{
// Uses every index from 0 to 6 once and differs from the order the target holds before the
// restore, so a match can only come from the parsed attribute.
const ChainOrder kReversed { 6, 5, 4, 3, 2, 1, 0 };

// Mirrors the two decimals kept in refCurve: -6.126 becomes -612.6, rounds to -613 and returns
// -6.13. The scaling runs in double, so float error from the multiplication cannot push a value
// over a rounding edge.
float roundedToHundredths(float x)
{
    return static_cast<float>(std::round(static_cast<double>(x) * 100.0) / 100.0);
}

// GoogleTest builds a new fixture for each test, so no setting leaks between tests. Most tests use
// this processor as the source of a blob and restore into a second one, so that values already
// present cannot pass for restored ones.
struct StateFixture : ::testing::Test
{
    MasterProcessor processor;

    // The processor's state XML with `edit` applied, wrapped again.
    juce::MemoryBlock editedBlob(const std::function<void(juce::XmlElement&)>& edit)
    {
        // The XML is parsed from a saved blob, so the edit touches a copy and leaves the processor
        // as it was. Wrapping it again also writes a matching length, which leaves the edited
        // content as the only difference.
        auto xml = stateXml(processor);
        edit(*xml);
        return blobFromXml(*xml);
    }

    // Searches direct children only and returns a pointer owned by root, or null when no child has
    // that id.
    static juce::XmlElement* paramElement(juce::XmlElement& root, const char* id)
    {
        return root.getChildByAttribute("id", id);
    }
};
} // namespace

TEST_F(StateFixture, BlobIsTheFrameworkWrapperAroundOneLineOfXml)
{
    processor.setCurrentProgram(3);
    const auto block = stateBlob(processor);
    // The wrapper takes 9 bytes: 4 for the magic number, 4 for the length and 1 for the closing
    // zero. The assertion ends the test here if the reads below would run past the block.
    ASSERT_GT(block.getSize(), 9u);
    const auto* bytes = static_cast<const unsigned char*>(block.getData());
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes), 0x21324356u);
    const auto length = juce::ByteOrder::littleEndianInt(bytes + 4);
    // The length field counts the text alone, so a text of 1000 bytes makes a block of 1009.
    EXPECT_EQ(length + 9u, block.getSize());
    EXPECT_EQ(bytes[block.getSize() - 1], 0);

    const juce::String text = juce::String::fromUTF8(reinterpret_cast<const char*>(bytes + 8), static_cast<int>(length));
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_FALSE(text.containsAnyOf("\r\n"));

    const auto xml = juce::parseXML(text);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "KVMaster");
    EXPECT_EQ(xml->getStringAttribute("order"), "0123456");
    EXPECT_EQ(xml->getStringAttribute("program"), "3");
    EXPECT_EQ(xml->getStringAttribute("presetName"), "EDM Club");
    EXPECT_FALSE(xml->hasAttribute("refCurve")); // no reference loaded
    // The count rules out surplus elements, while the loop below proves that each known id is
    // present.
    EXPECT_EQ(xml->getNumChildElements(), kNumParams);
    for (const char* id : kParamIds)
        EXPECT_NE(paramElement(*xml, id), nullptr) << id;
}

TEST_F(StateFixture, RoundTripRestoresEverythingAndIsStable)
{
    makeDistinctive(processor);
    const auto saved = stateBlob(processor);
    const auto xml = stateXml(processor);
    // Fixes the text format: two decimals throughout, with the sign kept even when the value
    // rounds to zero, so -0.004 is written as -0.00.
    EXPECT_EQ(xml->getStringAttribute("refCurve"), "3.14,2.50,1.25,0.50,0.00,-0.00,-0.50,-1.75,-3.00,-6.13");
    EXPECT_EQ(xml->getStringAttribute("refName"), "Reference Song");

    MasterProcessor restored;
    applyBlob(restored, saved);

    // The comparison has no tolerance, so the stored text must carry enough digits to rebuild each
    // float exactly.
    EXPECT_EQ(rawValues(restored), rawValues(processor));
    EXPECT_EQ(restored.getChainOrder(), (ChainOrder { 3, 1, 4, 0, 6, 5, 2 }));
    EXPECT_EQ(restored.getCurrentProgram(), 5);
    // The preset name survives although every parameter was moved away from the preset after it
    // was selected.
    EXPECT_EQ(restored.getCurrentPresetName(), "Rock Energy");

    const auto reference = restored.getReference();
    const auto original = sampleReference();
    EXPECT_TRUE(reference.loaded);
    EXPECT_EQ(reference.name, original.name);
    EXPECT_FLOAT_EQ(reference.lufs, original.lufs);
    // Saving rounds the curve, so it is compared with the rounded original. The loss happens only
    // once: 3.141 is saved as 3.14, which is saved as 3.14 again, and that lets the second blob
    // match the first byte for byte.
    for (size_t i = 0; i < reference.curve.size(); ++i)
        EXPECT_FLOAT_EQ(reference.curve[i], roundedToHundredths(original.curve[i])) << i;

    // Saving the restored processor gives back the same bytes.
    EXPECT_TRUE(stateBlob(restored) == saved);
}

TEST_F(StateFixture, ParameterWithoutStoredElementKeepsItsCurrentValue)
{
    // This value differs from the target's 2.0 and serves as proof that the blob was applied at
    // all. Without it, a restore that rejected the whole blob would also leave inGain at 5.0.
    setReal(processor, "maxGain", 7.0f);
    // The second argument makes removeChildElement delete the element, which the parent no longer
    // owns once it is detached.
    const auto blob = editedBlob([](juce::XmlElement& xml) { xml.removeChildElement(paramElement(xml, "inGain"), true); });

    MasterProcessor target;
    setReal(target, "inGain", 5.0f);
    setReal(target, "maxGain", 2.0f);
    applyBlob(target, blob);
    EXPECT_FLOAT_EQ(realValue(target, "inGain"), 5.0f);
    EXPECT_FLOAT_EQ(realValue(target, "maxGain"), 7.0f);
}

// A host may set a switch to any value (0.9 is "on") and read back what it
// restored: every parameter must then report exactly the stored value, also a
// switch left on the same side of 0.5, through a host state and a user preset.
TEST_F(StateFixture, RestoreMakesEveryParameterReportTheStoredValue)
{
    makeDistinctive(processor);
    const auto saved = stateBlob(processor);
    const auto folder = makeUniqueTempFolder("kvm-settle-test");
    ASSERT_TRUE(processor.saveUserPreset("Settle", folder));
    const auto presetFile = presetFileFor(folder, "Settle");

    // The normalised form of what the state holds (a switch stores 0 or 1).
    std::vector<float> stored;
    // Going through the real value gives the settled form. A switch moved to 0.77 has the real
    // value 1, so 1.0 is expected after a restore, not 0.77.
    for (const char* id : kParamIds)
        stored.push_back(processor.getParameters().getParameter(id)->convertTo0to1(realValue(processor, id)));

    // Moves each value 0.111 towards the other half, which keeps it inside 0 to 1. A switch at 1
    // goes to 0.889 and one at 0 goes to 0.111, so its on or off state stays the same while its
    // reported value is off.
    const auto nudgeAll = [&] {
        for (size_t i = 0; i < stored.size(); ++i)
            processor.getParameters().getParameter(kParamIds[i])->setValueNotifyingHost(stored[i] > 0.5f ? stored[i] - 0.111f : stored[i] + 0.111f);
    };
    // Reads getValue(), the normalised number a host sees. The real value of a nudged switch would
    // already look right and hide a restore that skipped it.
    const auto expectStored = [&](const char* how) {
        for (size_t i = 0; i < stored.size(); ++i)
            EXPECT_EQ(processor.getParameters().getParameter(kParamIds[i])->getValue(), stored[i]) << kParamIds[i] << " after " << how;
    };

    nudgeAll();
    applyBlob(processor, saved);
    expectStored("a host state");

    // The first restore has put everything back, so the values must be moved again. Otherwise the
    // preset check would pass even if loading did nothing.
    nudgeAll();
    ASSERT_TRUE(processor.loadUserPreset(presetFile));
    expectStored("a user preset");
    folder.deleteRecursively();
}

TEST_F(StateFixture, OrderAttributeIsParsedStrictly)
{
    // Each bad row breaks one rule: 5 appears twice and 6 is absent, one digit too few, one too
    // many, a character that is no digit, and empty text. None of them rejects the blob; they
    // select the default order instead.
    const struct
    {
        const char* text; // nullptr: attribute removed
        ChainOrder expected;
    } cases[] = {
        { "6543210", kReversed },
        { "0123455", defaultChainOrder() },
        { "012345", defaultChainOrder() },
        { "01234567", defaultChainOrder() },
        { "012345x", defaultChainOrder() },
        { "", defaultChainOrder() },
        { nullptr, defaultChainOrder() },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text == nullptr ? "(absent)" : c.text);
        const auto blob = editedBlob([&](juce::XmlElement& xml) {
            if (c.text == nullptr)
                xml.removeAttribute("order");
            else
                xml.setAttribute("order", c.text);
        });
        MasterProcessor target;
        // This order is neither the default nor the reversed one, so a fallback to the default can
        // be told from an order that was simply left alone.
        target.setChainOrder({ 1, 2, 3, 4, 5, 6, 0 });
        applyBlob(target, blob);
        EXPECT_EQ(target.getChainOrder(), c.expected);
        // The order in force is written back into the live state.
        EXPECT_EQ(target.getParameters().state.getProperty("order").toString(), juce::String(orderToText(c.expected)));
    }
}

TEST_F(StateFixture, MissingOrInvalidProgramAndNameFallBack)
{
    // The accepted range runs from -1 to 14, and the rows 15 and -2 sit just outside it.
    // 99999999999 does not fit a 32-bit int, and 2.5 must not be cut down to 2; both give 0.
    const struct
    {
        const char* program; // nullptr: attribute removed
        int expected;
    } cases[] = {
        { nullptr, 0 }, { "14", 14 }, { "-1", -1 }, { "15", 0 }, { "-2", 0 },
        { "99999999999", 0 }, { "2.5", 0 }, { "abc", 0 }, { "nan", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.program == nullptr ? "(absent)" : c.program);
        const auto blob = editedBlob([&](juce::XmlElement& xml) {
            // Without the stored name the result is "Default" for every row, also for 14 and -1,
            // so the name is not looked up from the restored index.
            xml.removeAttribute("presetName");
            if (c.program == nullptr)
                xml.removeAttribute("program");
            else
                xml.setAttribute("program", c.program);
        });
        MasterProcessor target;
        // Program 7 is expected by no row, so a result of 0 is a real fallback and not a leftover.
        target.setCurrentProgram(7);
        applyBlob(target, blob);
        EXPECT_EQ(target.getCurrentProgram(), c.expected);
        EXPECT_EQ(target.getCurrentPresetName(), "Default");
    }
}

TEST_F(StateFixture, ReferenceNeedsExactlyTenFiniteCurveValues)
{
    // The reference must be in the source before the edits, since the rows change only refCurve
    // and rely on refName and refLufs being present in the blob.
    loadReference(processor, sampleReference());
    // Blanks around a number and exponents are accepted. A trailing comma opens an eleventh, empty
    // field and ",," leaves one empty in the middle, so both fail. 1e99 is a valid number but too
    // large for a float, so it does not count as finite.
    const struct
    {
        const char* curve; // nullptr: attribute removed
        bool loaded;
    } cases[] = {
        { "1,2,3,4,5,6,7,8,9,10", true },
        { " 1, 2 ,3,4,5,6,7,8,9,-1.5e1", true },
        { nullptr, false },
        { "", false },
        { "1,2,3,4,5,6,7,8,9", false },
        { "1,2,3,4,5,6,7,8,9,10,", false },
        { "1,2,3,4,,6,7,8,9,10", false },
        { "1,2,3,4,nan,6,7,8,9,10", false },
        { "1,2,3,4,1e99,6,7,8,9,10", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.curve == nullptr ? "(absent)" : c.curve);
        const auto blob = editedBlob([&](juce::XmlElement& xml) {
            if (c.curve == nullptr)
                xml.removeAttribute("refCurve");
            else
                xml.setAttribute("refCurve", c.curve);
        });
        MasterProcessor target;
        // The target's own loudness of -20 differs from the blob's -9.25, which shows below which
        // of the two is in force.
        auto previous = sampleReference();
        previous.lufs = -20.0f;
        loadReference(target, previous);
        applyBlob(target, blob);

        const auto reference = target.getReference();
        EXPECT_EQ(reference.loaded, c.loaded);
        // A bad curve does not reject the blob. It unloads the reference the target had and clears
        // its name.
        if (c.loaded)
        {
            EXPECT_EQ(reference.name, "Reference Song");
            EXPECT_FLOAT_EQ(reference.lufs, -9.25f);
            EXPECT_FLOAT_EQ(reference.curve[0], 1.0f);
        }
        else
        {
            EXPECT_TRUE(reference.name.isEmpty());
            EXPECT_FLOAT_EQ(reference.lufs, -20.0f); // the loudness is left alone
        }
    }
}

TEST_F(StateFixture, ReferenceLoudnessDefaultsWhenAbsent)
{
    loadReference(processor, sampleReference());
    // The curve alone decides whether a reference counts as loaded, so a missing loudness gives
    // -100 and keeps the reference.
    const auto blob = editedBlob([](juce::XmlElement& xml) { xml.removeAttribute("refLufs"); });
    MasterProcessor target;
    applyBlob(target, blob);
    EXPECT_TRUE(target.getReference().loaded);
    EXPECT_FLOAT_EQ(target.getReference().lufs, -100.0f);
}

TEST_F(StateFixture, ClearedReferenceLeavesTheState)
{
    loadReference(processor, sampleReference());
    ReferenceSummary none;
    // Clearing takes the same two steps as loading: the summary is replaced first, then written to
    // the state. The attributes must then be gone altogether, not left behind empty.
    processor.setReference(none);
    processor.writeReferenceToState();
    const auto xml = stateXml(processor);
    EXPECT_FALSE(xml->hasAttribute("refName"));
    EXPECT_FALSE(xml->hasAttribute("refLufs"));
    EXPECT_FALSE(xml->hasAttribute("refCurve"));
}

TEST_F(StateFixture, UnknownAttributesAndElementsAreCarriedWithoutEffect)
{
    setReal(processor, "outGain", -3.0f);
    const auto blob = editedBlob([](juce::XmlElement& xml) {
        xml.setAttribute("futureSetting", "x");
        // The value is no number, yet the blob is still accepted because the id is unknown. The
        // same fault in a known parameter rejects the whole blob, as BadBlobsChangeNothing checks.
        auto* future = xml.createNewChildElement("PARAM");
        future->setAttribute("id", "futureParam");
        future->setAttribute("value", "not a number");
        xml.createNewChildElement("Extra")->setAttribute("depth", 1);
    });
    MasterProcessor target;
    applyBlob(target, blob);
    EXPECT_FLOAT_EQ(realValue(target, "outGain"), -3.0f);
    // Saving from the target, not the source, shows that the unknown parts went through a restore
    // and a save.
    const auto saved = stateXml(target);
    EXPECT_EQ(saved->getStringAttribute("futureSetting"), "x");
    EXPECT_NE(saved->getChildByAttribute("id", "futureParam"), nullptr);
}

TEST_F(StateFixture, EscapedCharactersInNamesSurvive)
{
    // Combines the characters XML must escape in an attribute with UTF-8 sequences of two, three
    // and four bytes. The line break matters too: XML reads a raw one in an attribute as a space,
    // so it survives only as a character reference.
    const auto name = juce::String::fromUTF8("R&B <Mix> \"Q\" 'x' \xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\nnext");
    const auto blob = editedBlob([&](juce::XmlElement& xml) { xml.setAttribute("presetName", name); });
    MasterProcessor target;
    applyBlob(target, blob);
    EXPECT_EQ(target.getCurrentPresetName(), name);
}

TEST_F(StateFixture, AnyNumericTextIsAcceptedAsParameterValue)
{
    // Five spellings of 12.5: plain, padded with blanks, with a positive exponent, with a sign,
    // and with a capital E and a negative exponent.
    for (const char* text : { "12.5", " 12.5 ", "1.25e1", "+12.5", "125E-1" })
    {
        SCOPED_TRACE(text);
        const auto blob = editedBlob([&](juce::XmlElement& xml) { paramElement(xml, "inGain")->setAttribute("value", text); });
        MasterProcessor target;
        applyBlob(target, blob);
        EXPECT_FLOAT_EQ(realValue(target, "inGain"), 12.5f);
    }
}

TEST_F(StateFixture, BadBlobsChangeNothing)
{
    MasterProcessor source;
    makeDistinctive(source);
    const auto good = stateBlob(source);
    const auto goodXml = stateXml(source);
    const std::string goodText = goodXml->toString(juce::XmlElement::TextFormat().singleLine()).toStdString();

    // Works on a deep copy, so goodXml stays intact for the next row.
    const auto withParamValue = [&](const char* value) {
        auto xml = std::make_unique<juce::XmlElement>(*goodXml);
        xml->getChildByAttribute("id", "inGain")->setAttribute("value", value);
        return blobFromXml(*xml);
    };
    // Inserts raw text right after the opening quote; the search string is 12 characters long,
    // hence the offset. Going through the XML writer would escape an ampersand and so remove the
    // very fault being tested.
    const auto withPresetNameText = [&](const std::string& name) {
        auto text = goodText;
        const auto at = text.find("presetName=\"");
        text.insert(at + 12, name);
        return blobFromText(text);
    };
    // Shortens the block but keeps the length field, which then promises more text than follows.
    const auto cut = [&](size_t size) { return juce::MemoryBlock(good.getData(), size); };

    const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // Well-formed XML whose only fault is 3000 nested elements.
    std::string deep = header + "<KVMaster>";
    for (int i = 0; i < 3000; ++i)
        deep += "<a>";
    for (int i = 0; i < 3000; ++i)
        deep += "</a>";
    deep += "</KVMaster>";

    // The offset skips the 9 characters of "<KVMaster" and the blank after them, so the padding
    // becomes an ordinary first attribute. It alone has as many characters as the limit, which
    // puts the whole text above it.
    auto oversized = goodText;
    oversized.insert(oversized.find("<KVMaster") + 10, "pad=\"" + std::string(kMaxStateTextBytes, 'x') + "\" ");

    // Replaces a byte instead of inserting one, so the length field still matches the text.
    auto withZeroByte = goodText;
    withZeroByte[withZeroByte.size() / 2] = '\0';

    // Flips the lowest bit of the first magic byte, 0x56 to 0x57, and leaves the rest valid.
    auto wrongMagic = good;
    static_cast<char*>(wrongMagic.getData())[0] ^= 1;

    // Rows built with blobFromText carry a correct length unless one is passed, so the wrapper is
    // sound and the text itself must be refused. The two rows with an explicit length do the
    // reverse: good text behind a length of zero, or one that is negative when read as a signed
    // int.
    const struct
    {
        const char* name;
        juce::MemoryBlock blob;
    } cases[] = {
        { "zero length", {} },
        { "header only", cut(8) },
        { "wrong magic", wrongMagic },
        { "length zero", blobFromText(goodText, 0u) },
        { "length with bit 31", blobFromText(goodText, 0x80000000u | static_cast<uint32_t>(goodText.size())) },
        { "truncated block", cut(good.getSize() / 2) },
        { "truncated text", blobFromText(goodText.substr(0, goodText.size() - 20)) },
        { "zero byte inside the text", blobFromText(withZeroByte) },
        { "not XML", blobFromText("hello, world") },
        { "foreign root", blobFromText(header + "<OtherPlugin program=\"2\"/>") },
        { "root in other case", blobFromText(header + "<kvmaster program=\"2\"/>") },
        { "invalid UTF-8", withPresetNameText("\xff\xfe") },
        { "overlong UTF-8", withPresetNameText("\xc0\xaf") },
        { "surrogate character reference", withPresetNameText("&#xD800;") },
        { "character reference beyond Unicode", withPresetNameText("&#x110000;") },
        { "cut-off character reference", blobFromText(header + "<KVMaster>&#x") },
        { "unterminated character reference", withPresetNameText("&#x41") },
        { "long decimal reference", withPresetNameText("&#99999999999;") },
        { "unknown entity", withPresetNameText("&nbsp;") },
        { "bare ampersand", withPresetNameText("R&B") },
        { "parameter value nan", withParamValue("nan") },
        { "parameter value inf", withParamValue("-inf") },
        { "parameter value text", withParamValue("loud") },
        { "parameter value empty", withParamValue("") },
        { "parameter value with huge exponent", withParamValue("1e99999999999") },
        { "entity expansion", blobFromText(header + "<!DOCTYPE KVMaster [<!ENTITY a \"&a;&a;\">]><KVMaster presetName=\"&a;\"/>") },
        { "nesting too deep", blobFromText(deep) },
        { "processing instruction inside an element", blobFromText(header + "<KVMaster program=\"3\"><?" "?>i</KVMaster>") },
        { "second declaration", blobFromText(header + header + "<KVMaster program=\"3\"/>") },
        { "oversized text", blobFromText(oversized) },
    };

    // Each row gets a new target, so a change caused by one blob cannot hide in the starting state
    // of the next.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MasterProcessor target;
        // These settings differ from those in the good blob, so even a partly applied restore
        // shows up in the comparison.
        target.setCurrentProgram(2);
        setReal(target, "inGain", -4.0f);
        target.setChainOrder({ 2, 0, 1, 3, 4, 6, 5 });
        auto reference = sampleReference();
        reference.name = "Other";
        loadReference(target, reference);

        const auto before = Snapshot::of(target);
        applyBlob(target, c.blob);
        expectSame(before, Snapshot::of(target));
    }

    // The same processor accepts the untouched blob.
    MasterProcessor target;
    // Without this check, a restore that refused every blob would pass all the rows above.
    applyBlob(target, good);
    EXPECT_EQ(rawValues(target), rawValues(source));
}

TEST_F(StateFixture, NullDataChangesNothing)
{
    makeDistinctive(processor);
    const auto before = Snapshot::of(processor);
    processor.setStateInformation(nullptr, 1000);
    processor.setStateInformation(nullptr, 0);
    // These four bytes are the correct magic number in little-endian order, so the negative size
    // is what must stop the restore.
    const char small[4] = { 0x56, 0x43, 0x32, 0x21 };
    processor.setStateInformation(small, -5);
    expectSame(before, Snapshot::of(processor));
}

TEST(StoredStateText, Utf8Validation)
{
    // The overlong rows spell U+0000 and U+002F with more bytes than needed. ED A0 80 would decode
    // to U+D800, and F4 90 80 80 to U+110000, one past the last code point. In the last row 0x28
    // stands where a byte from 0x80 to 0xBF is required.
    const struct
    {
        const char* bytes;
        bool valid;
    } cases[] = {
        { "plain", true },
        { "\xc3\xa9t\xc3\xa9", true },          // é
        { "\xe2\x82\xac", true },               // €
        { "\xf0\x9f\x8e\xb5", true },           // U+1F3B5
        { "\xc3", false },                      // cut short
        { "\xc0\x80", false },                  // overlong
        { "\xe0\x80\xaf", false },              // overlong
        { "\xed\xa0\x80", false },              // surrogate
        { "\xf4\x90\x80\x80", false },          // beyond U+10FFFF
        { "\x80", false },                      // lone continuation
        { "\xe2\x28\xa1", false },              // bad continuation
    };
    // strlen gives the right length because no row contains a zero byte.
    for (const auto& c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes, std::strlen(c.bytes)), c.valid) << c.bytes;
}
