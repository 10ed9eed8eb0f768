// Factory programs and user preset files.
#include "StateFixtures.h"

#include "core/FactoryPresets.h"
#include "core/UserPresets.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <set>
#include "support/TempFolder.h"

#if JUCE_LINUX || JUCE_MAC
 #include <csignal>
 #include <sys/resource.h>
 #include <unistd.h>
#endif

using namespace kvm;
using namespace kvmtest;

namespace
{
// The factory presets as published, typed independently of the code's table:
// "id value" pairs over the defaults, switches as 1/0, choices as indices.
struct ExpectedPreset
{
    const char* name;
    const char* settings;
};

// The row position is the program number: the tests use row 2 as "Loud Pop" and row 10 as "Gentle
// Glue". A row that is inserted or moved shifts those literals, and the count of 15 appears again
// in the modulus, the test range and the list test.
const ExpectedPreset kExpectedPresets[] = {
    { "Default", "" },
    { "Streaming Balanced", "targetLufs -14; stabOn 1; stabAmount 35; glueOn 1; glueThreshold -20; mbOn 1; mb1Thr -24; mb2Thr -24; mb3Thr -28; mb1Ratio 1.8; mb2Ratio 1.6; mb3Ratio 1.6; imgOn 1; imgMonoBass 100; maxGain 6; maxMode 1" },
    { "Loud Pop", "targetStyle 1; targetLufs -9; eq2Gain -1; eq6Gain 1.5; stabOn 1; stabAmount 40; glueOn 1; glueThreshold -22; glueRatio 2; glueMakeup 1; mbOn 1; mb1Thr -26; mb2Thr -26; mb3Thr -30; excOn 1; exc1Drive 0; exc2Drive 2; exc3Drive 4; exc1Mix 30; exc2Mix 30; exc3Mix 40; imgOn 1; img2Width 105; img3Width 115; imgMonoBass 120; maxGain 10; maxMode 2" },
    { "EDM Club", "targetStyle 2; targetLufs -7; eq1Gain 1.5; stabOn 1; stabAmount 35; glueOn 1; glueThreshold -20; glueAttack 5; mbOn 1; mb1Ratio 3; mb1Thr -24; mb2Thr -26; mb3Thr -28; excOn 1; excMode 1; exc3Drive 6; imgOn 1; imgMonoBass 140; img3Width 125; maxGain 13; maxMode 3; maxRelease 60" },
    { "Hip-Hop Punch", "targetStyle 3; targetLufs -9; eq1Freq 55; eq1Gain 2; glueOn 1; glueThreshold -20; glueAttack 5; mbOn 1; mb1Thr -22; mb1Ratio 2.5; mb2Thr -26; mb3Thr -30; excOn 1; excMode 3; exc1Drive 6; exc1Mix 40; exc2Mix 20; exc3Mix 20; imgOn 1; imgMonoBass 120; maxGain 10; maxMode 2" },
    { "Rock Energy", "targetStyle 4; targetLufs -10; eq4Gain 1; glueOn 1; glueThreshold -22; glueRatio 2; glueAttack 3; glueRelease 1; mbOn 1; mb1Thr -24; mb2Thr -24; mb3Thr -28; excOn 1; exc2Drive 4; exc3Drive 5; maxGain 9; maxMode 1" },
    { "Acoustic Natural", "targetStyle 5; targetLufs -16; eq6Gain 1; stabOn 1; stabAmount 30; glueOn 1; glueThreshold -24; glueRatio 0; glueAttack 5; maxGain 4; maxMode 0; maxRelease 250" },
    { "Orchestral Dynamic", "targetStyle 6; targetLufs -18; stabOn 1; stabAmount 20; stabSpeed 4000; maxGain 2; maxMode 0; maxRelease 400" },
    { "Lo-Fi Warm", "targetStyle 7; targetLufs -13; eqLpf 9000; eq6Gain -3; eq2Gain 1.5; excOn 1; excMode 4; exc1Drive 8; exc2Drive 10; exc1Mix 60; exc2Mix 60; exc3Mix 30; glueOn 1; glueThreshold -24; glueRatio 2; imgOn 1; img3Width 80; maxGain 6" },
    { "Podcast / Spoken Word", "targetLufs -16; eqHpf 70; deqOn 1; deq3Freq 6500; deq3Q 2; deq3Thr -32; deq3Range -6; glueOn 1; glueThreshold -26; glueRatio 2; glueAttack 3; imgOn 1; img1Width 0; img2Width 0; img3Width 0; maxGain 8; maxMode 1" },
    { "Gentle Glue", "glueOn 1; glueThreshold -16; glueRatio 1; glueAttack 5; glueRelease 4; glueMix 80; maxGain 3; maxMode 0" },
    { "Wide & Bright", "eq6Gain 2.5; eq5Gain 0.8; excOn 1; exc1Mix 0; exc3Drive 6; exc3Mix 40; imgOn 1; img2Width 120; img3Width 135; imgStereoize 20; imgMonoBass 100; maxGain 6" },
    { "Vinyl Pre-Master", "eqHpf 25; eqLpf 16000; deqOn 1; deq4Freq 7500; deq4Thr -30; deq4Range -4; imgOn 1; imgMonoBass 150; img3Width 90; maxGain 3; maxMode 0" },
    { "Bass Control", "deqOn 1; deq1Freq 110; deq1Thr -24; deq1Range -5; mbOn 1; mb1Thr -22; mb1Ratio 3; mb2Ratio 1; mb3Ratio 1; imgOn 1; imgMonoBass 120; maxGain 5" },
    { "Limiter Only", "eqOn 0; maxGain 6; maxMode 0" },
};

// Splits at semicolons, trims each item and splits it at the space, so "targetLufs -14; stabOn 1"
// becomes targetLufs = -14 and stabOn = 1. An id listed twice keeps its last value.
std::map<juce::String, float> parseSettings(const char* text)
{
    std::map<juce::String, float> settings;
    for (const auto& item : juce::StringArray::fromTokens(text, ";", ""))
    {
        const auto parts = juce::StringArray::fromTokens(item.trim(), " ", "");
        // An item that is not exactly an id and a value is skipped without an error, and the test
        // then expects the default for that parameter.
        if (parts.size() == 2)
            settings[parts[0]] = parts[1].getFloatValue();
    }
    return settings;
}

// Real-unit defaults as a fresh processor holds them.
std::map<juce::String, float> defaultValues()
{
    MasterProcessor fresh;
    std::map<juce::String, float> values;
    // Reading the defaults from a live processor lets the table list just the differences; a
    // changed default therefore moves the expectations of each preset that does not name it.
    for (const char* id : kParamIds)
        values[id] = realValue(fresh, id);
    return values;
}

// The test parameter is the program number, which doubles as the index into the table above.
class FactoryPresetTest : public ::testing::TestWithParam<int>
{
};

// Test names may hold only letters, digits and underscores here, so the preset name is reduced to
// its letters: program 8, "Lo-Fi Warm", becomes "8_LoFiWarm". The leading number keeps names
// unique even if two presets reduce to the same letters.
std::string testNameFor(const ::testing::TestParamInfo<int>& info)
{
    return (juce::String(info.param) + "_" + juce::String(kExpectedPresets[info.param].name).retainCharacters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")).toStdString();
}
} // namespace

TEST_P(FactoryPresetTest, AppliesExactlyItsTableOverTheDefaults)
{
    const int program = GetParam();
    const auto& expected = kExpectedPresets[program];
    const auto settings = parseSettings(expected.settings);
    const auto defaults = defaultValues();

    // Start far from the result: every value changed, a custom order and a
    // different program, so that nothing survives by accident.
    MasterProcessor processor;
    // The offset 7 modulo 15 can never land on the program under test: program 10 starts from (10
    // + 7) % 15 = 2.
    processor.setCurrentProgram((program + 7) % 15);
    // This has to follow the program change, because selecting a program writes the parameters and
    // would undo the altered values.
    setAllNonDefault(processor);
    processor.setChainOrder({ 6, 5, 4, 3, 2, 1, 0 });

    processor.setCurrentProgram(program);

    EXPECT_EQ(processor.getCurrentProgram(), program);
    EXPECT_EQ(processor.getCurrentPresetName(), expected.name);
    EXPECT_EQ(processor.getProgramName(program), expected.name);
    // A factory program also resets the chain order, both in the accessor and in the "order"
    // property of the parameter state.
    EXPECT_EQ(processor.getChainOrder(), defaultChainOrder());
    EXPECT_EQ(processor.getParameters().state.getProperty("order").toString(), "0123456");

    // The value loop below walks only the known ids, so a misspelt id in the table would go
    // unnoticed without this check.
    for (const auto& [id, value] : settings)
        EXPECT_NE(processor.getParameters().getParameter(id), nullptr) << "unknown parameter " << id;

    for (const char* id : kParamIds)
    {
        const auto listed = settings.find(id);
        // A parameter the preset does not list must be back at its default, not left at the
        // altered value from the setup.
        const float want = listed != settings.end() ? listed->second : defaults.at(id);
        // The tolerance grows with the value to leave room for float rounding: 6500 may be off by
        // 0.65, while anything between -1 and 1 may be off by only 0.0001.
        EXPECT_NEAR(realValue(processor, id), want, 1e-4f * std::max(1.0f, std::abs(want))) << id;
    }
}

// The upper bound of Range is exclusive, so this runs programs 0 to 14.
INSTANTIATE_TEST_SUITE_P(AllPrograms, FactoryPresetTest, ::testing::Range(0, 15), testNameFor);

TEST(FactoryPrograms, ListHasFifteenNamedProgramsAndNothingOutside)
{
    MasterProcessor processor;
    // A wrong count stops the test here, since the loop below indexes the table with the same 15.
    ASSERT_EQ(processor.getNumPrograms(), 15);
    std::set<juce::String> names;
    for (int i = 0; i < 15; ++i)
    {
        EXPECT_EQ(processor.getProgramName(i), kExpectedPresets[i].name);
        names.insert(processor.getProgramName(i));
    }
    // The set drops duplicates, so a size of 15 proves that the names are all different.
    EXPECT_EQ(names.size(), 15u);
    EXPECT_TRUE(processor.getProgramName(15).isEmpty());
    EXPECT_TRUE(processor.getProgramName(-1).isEmpty());
    for (const auto& preset : factoryPresets())
        EXPECT_STREQ(preset.order, "");
}

TEST(FactoryPrograms, OutOfRangeProgramChangesNothing)
{
    MasterProcessor processor;
    makeDistinctive(processor);
    // One snapshot serves the whole loop, so a change made by any of the calls also shows in the
    // comparisons after it.
    const auto before = Snapshot::of(processor);
    // 15 is the first index past the end and -1 the last one before the start; the extremes catch
    // index arithmetic that would overflow.
    for (const int index : { 15, -1, 1000, INT_MAX, INT_MIN })
    {
        processor.setCurrentProgram(index);
        expectSame(before, Snapshot::of(processor));
    }
}

TEST(FactoryPrograms, LoadedReferenceStaysTheTargetAcrossPresets)
{
    MasterProcessor processor;
    loadReference(processor, sampleReference());
    // Style 8 lies outside the values 1 to 7 that the presets set. It survives a program change
    // only together with a loaded reference; the next test takes away one condition at a time.
    setReal(processor, "targetStyle", 8.0f);

    processor.setCurrentProgram(2); // "Loud Pop" sets the Pop style
    EXPECT_EQ(realValue(processor, "targetStyle"), 8.0f);
    // Only the style is held back; the rest of the preset still applies, such as the -9 LUFS
    // target of "Loud Pop".
    EXPECT_FLOAT_EQ(realValue(processor, "targetLufs"), -9.0f);
    processor.setCurrentProgram(10); // "Gentle Glue" leaves the style at its default
    EXPECT_EQ(realValue(processor, "targetStyle"), 8.0f);
    EXPECT_TRUE(processor.getReference().loaded); // presets never touch the reference
}

TEST(FactoryPrograms, ReferenceStyleWithoutReferenceIsReplaced)
{
    MasterProcessor processor;
    setReal(processor, "targetStyle", 8.0f);
    processor.setCurrentProgram(2);
    EXPECT_EQ(realValue(processor, "targetStyle"), 1.0f);

    setReal(processor, "targetStyle", 8.0f);
    processor.setCurrentProgram(10);
    // "Gentle Glue" does not list a style, so the default 0 replaces the 8 when no reference is
    // loaded.
    EXPECT_EQ(realValue(processor, "targetStyle"), 0.0f);

    // A loaded reference alone does not force the style either.
    loadReference(processor, sampleReference());
    // Now the reference is there but the style is 3, so the preset's own style 1 wins.
    setReal(processor, "targetStyle", 3.0f);
    processor.setCurrentProgram(2);
    EXPECT_EQ(realValue(processor, "targetStyle"), 1.0f);
}

// ---------------------------------------------------------------------------
// User presets

namespace
{
// Googletest builds a new fixture for each test, so every test starts with its own folder and a
// fresh processor.
struct UserPresetFixture : ::testing::Test
{
    juce::File folder = kvmtest::makeUniqueTempFolder("kvm-presets-test");
    MasterProcessor processor;

    // TearDown also runs after a failed ASSERT, so the folder is removed even when a test stops
    // halfway.
    void TearDown() override { folder.deleteRecursively(); }

    // Keeps the order in which the listing returns the files, so a comparison of the joined names
    // checks sorting as well as content.
    juce::StringArray listedNames() const
    {
        juce::StringArray names;
        for (const auto& f : listUserPresets(folder))
            names.add(presetDisplayName(f));
        return names;
    }

    // Every file in the folder, hidden ones included.
    int numFilesInFolder() const { return folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories); }

    // parseXML returns null when the file does not hold well-formed XML.
    static std::unique_ptr<juce::XmlElement> readXml(const juce::File& file) { return juce::parseXML(file); }
};
} // namespace

TEST(UserPresetFolder, LivesUnderTheApplicationDataFolder)
{
    MasterProcessor processor;
    const auto base = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
    // Only the path is compared. The tests that write files pass their own temporary folder
    // instead of this one.
    EXPECT_EQ(processor.presetFolder(), base.getChildFile("KV Audio").getChildFile("KV-Master").getChildFile("Presets"));
}

TEST_F(UserPresetFixture, TrimmedNameNamesFileAndPreset)
{
    // A program other than the initial one makes it visible that saving leaves the number alone;
    // loading a preset sets it to -1.
    processor.setCurrentProgram(4);
    ASSERT_TRUE(processor.saveUserPreset("  My Master \t", folder));

    const auto file = folder.getChildFile("My Master.kvmaster");
    ASSERT_TRUE(file.existsAsFile());
    EXPECT_EQ(listedNames().joinIntoString("|"), "My Master");
    EXPECT_EQ(processor.getCurrentPresetName(), "My Master");
    EXPECT_EQ(processor.getCurrentProgram(), 4); // saving keeps the program number

    // The framework's default text format: declaration, CR LF line ends.
    const auto text = file.loadFileAsString();
    // The raw text is compared because an XML parser normalises line ends and would hide a change
    // from CR LF to LF.
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));
    const auto xml = readXml(file);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "KVMaster");
    EXPECT_EQ(xml->getStringAttribute("presetName"), "My Master");
    EXPECT_EQ(xml->getStringAttribute("order"), "0123456");
    // One child element per parameter and no others; the order and the name are attributes of the
    // root.
    EXPECT_EQ(xml->getNumChildElements(), kNumParams);
}

TEST_F(UserPresetFixture, IllegalCharactersLeaveOnlyTheFileName)
{
    ASSERT_TRUE(processor.saveUserPreset("A/B: test?", folder));
    // The slash, colon and question mark are removed rather than replaced, so "A/B: test?" becomes
    // "AB test". The attribute in the file keeps the full name.
    const auto file = folder.getChildFile("AB test.kvmaster");
    ASSERT_TRUE(file.existsAsFile());
    EXPECT_EQ(readXml(file)->getStringAttribute("presetName"), "A/B: test?");

    // A second processor has never seen the name, so it can only have come from the file.
    MasterProcessor other;
    ASSERT_TRUE(other.loadUserPreset(file));
    EXPECT_EQ(other.getCurrentPresetName(), "A/B: test?");
}

TEST_F(UserPresetFixture, LongNameIsCutTo128Characters)
{
    const juce::String name = juce::String::repeatedString("x", 200);
    ASSERT_TRUE(processor.saveUserPreset(name, folder));
    // The limit applies to the name before the extension is added: 128 characters plus the 9 of
    // ".kvmaster" give a file name of 137. The preset name itself stays at 200.
    EXPECT_TRUE(folder.getChildFile(juce::String::repeatedString("x", 128) + ".kvmaster").existsAsFile());
    EXPECT_EQ(processor.getCurrentPresetName(), name);
}

TEST_F(UserPresetFixture, NamesWithNothingLegalAreRefused)
{
    processor.setCurrentProgram(3);
    // The last two names are not blank until their illegal characters are gone, so the check for
    // an empty name has to hold after that removal, not just after trimming.
    for (const char* name : { "", "   ", "\t\r\n", "/:?\\\"*", " <|> " })
    {
        EXPECT_FALSE(processor.saveUserPreset(name, folder)) << name;
        // A refused save must not rename the current preset, which is still the one set by program
        // 3.
        EXPECT_EQ(processor.getCurrentPresetName(), "EDM Club");
    }
    EXPECT_EQ(numFilesInFolder(), 0);
}

TEST_F(UserPresetFixture, SavingTwiceOverwrites)
{
    setReal(processor, "maxGain", 3.0f);
    ASSERT_TRUE(processor.saveUserPreset("Twice", folder));
    // The values 3 and 9 tell the two saves apart, so the load below shows which one the file
    // holds.
    setReal(processor, "maxGain", 9.0f);
    ASSERT_TRUE(processor.saveUserPreset("Twice", folder));

    EXPECT_EQ(numFilesInFolder(), 1); // no temporary file left behind
    MasterProcessor other;
    ASSERT_TRUE(other.loadUserPreset(folder.getChildFile("Twice.kvmaster")));
    EXPECT_FLOAT_EQ(realValue(other, "maxGain"), 9.0f);
}

TEST_F(UserPresetFixture, LoadRestoresValuesOrderAndNameAndLeavesProgramMinusOne)
{
    makeDistinctive(processor);
    ASSERT_TRUE(processor.saveUserPreset("Everything", folder));

    MasterProcessor other;
    // Starting from another program shows that the load itself replaces the values and the name
    // and sets the program to -1.
    other.setCurrentProgram(3);
    ASSERT_TRUE(other.loadUserPreset(folder.getChildFile("Everything.kvmaster")));
    EXPECT_EQ(rawValues(other), rawValues(processor));
    EXPECT_EQ(other.getChainOrder(), processor.getChainOrder());
    EXPECT_EQ(other.getCurrentPresetName(), "Everything");
    EXPECT_EQ(other.getCurrentProgram(), -1);
    EXPECT_TRUE(other.getReference().loaded);
    EXPECT_EQ(other.getReference().name, "Reference Song");

    // The host state after a user preset load reports program -1, and a
    // restore of it keeps that.
    EXPECT_EQ(stateXml(other)->getStringAttribute("program"), "-1");
    MasterProcessor restored;
    // A round trip through the host state: -1 must come back as it is, not be turned into a valid
    // program number.
    applyBlob(restored, stateBlob(other));
    EXPECT_EQ(restored.getCurrentProgram(), -1);
    EXPECT_EQ(restored.getCurrentPresetName(), "Everything");
}

TEST_F(UserPresetFixture, LoadDoesNotResetParametersMissingFromTheFile)
{
    setReal(processor, "maxGain", 4.0f);
    ASSERT_TRUE(processor.saveUserPreset("Partial", folder));
    const auto file = folder.getChildFile("Partial.kvmaster");
    auto xml = readXml(file);
    // The second argument deletes the element as well as detaching it, leaving a file that is
    // valid but has no entry for outGain.
    xml->removeChildElement(xml->getChildByAttribute("id", "outGain"), true);
    ASSERT_TRUE(xml->writeTo(file));

    MasterProcessor other;
    setReal(other, "outGain", -5.0f);
    setReal(other, "maxGain", 12.0f);
    ASSERT_TRUE(other.loadUserPreset(file));
    // outGain keeps the -5 set before the load, while maxGain goes from 12 to the stored 4, which
    // proves that the file was applied. Factory programs differ here: they return unlisted
    // parameters to their defaults.
    EXPECT_FLOAT_EQ(realValue(other, "outGain"), -5.0f);
    EXPECT_FLOAT_EQ(realValue(other, "maxGain"), 4.0f);
}

TEST_F(UserPresetFixture, NameComesFromTheAttributeOrElseTheFileName)
{
    ASSERT_TRUE(processor.saveUserPreset("Original", folder));
    const auto renamed = folder.getChildFile("Renamed.kvmaster");
    // Moving the file changes only its name; the presetName attribute inside still says "Original"
    // and takes precedence.
    ASSERT_TRUE(folder.getChildFile("Original.kvmaster").moveFileTo(renamed));

    MasterProcessor other;
    ASSERT_TRUE(other.loadUserPreset(renamed));
    EXPECT_EQ(other.getCurrentPresetName(), "Original");

    auto xml = readXml(renamed);
    xml->removeAttribute("presetName");
    ASSERT_TRUE(xml->writeTo(renamed));
    ASSERT_TRUE(other.loadUserPreset(renamed));
    EXPECT_EQ(other.getCurrentPresetName(), "Renamed");
}

TEST_F(UserPresetFixture, OrderAndReferenceFollowThePreset)
{
    // The two presets are opposites: reversed order without a reference, then default order with
    // one. Loading them in turn shows each part being replaced in both directions.
    processor.setChainOrder({ 6, 5, 4, 3, 2, 1, 0 });
    ASSERT_TRUE(processor.saveUserPreset("No Reference", folder));
    processor.setChainOrder(defaultChainOrder());
    loadReference(processor, sampleReference());
    ASSERT_TRUE(processor.saveUserPreset("With Reference", folder));

    MasterProcessor other;
    auto previous = sampleReference();
    previous.name = "Previous";
    // The target already holds a reference, so finding none after the load means that it was
    // cleared and not merely never set.
    loadReference(other, previous);

    ASSERT_TRUE(other.loadUserPreset(folder.getChildFile("No Reference.kvmaster")));
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro argument at the commas.
    EXPECT_EQ(other.getChainOrder(), (ChainOrder { 6, 5, 4, 3, 2, 1, 0 }));
    EXPECT_FALSE(other.getReference().loaded);
    EXPECT_TRUE(other.getReference().name.isEmpty());
    // The saved state must drop the curve too, or a later restore could bring the old reference
    // back.
    EXPECT_FALSE(stateXml(other)->hasAttribute("refCurve"));

    ASSERT_TRUE(other.loadUserPreset(folder.getChildFile("With Reference.kvmaster")));
    EXPECT_EQ(other.getChainOrder(), defaultChainOrder());
    const auto reference = other.getReference();
    EXPECT_TRUE(reference.loaded);
    EXPECT_EQ(reference.name, "Reference Song");
    EXPECT_FLOAT_EQ(reference.lufs, -9.25f);
    EXPECT_FLOAT_EQ(reference.curve[0], 3.14f);
}

TEST_F(UserPresetFixture, ListingIsSortedIgnoringCaseAndCappedAt256)
{
    juce::StringArray expected;
    // The numbers are padded to three digits so that text order equals number order. The first 256
    // names are expected, so the cap has to act on the sorted list and not on the order in which
    // the file system returns entries.
    for (int i = 0; i < 300; ++i)
    {
        // Alternate the case so that a case-sensitive sort would interleave wrongly.
        const auto name = juce::String(i % 2 == 0 ? "Preset " : "preset ") + juce::String(i).paddedLeft('0', 3);
        // The files are empty, so a preset is listed by its name alone; whether its content is
        // valid matters only on loading.
        ASSERT_TRUE(folder.getChildFile(name + ".kvmaster").create().wasOk());
        if (i < kMaxListedPresets)
            expected.add(name);
    }
    EXPECT_EQ(listedNames().joinIntoString("|"), expected.joinIntoString("|"));
}

TEST_F(UserPresetFixture, ListingSkipsOtherFilesFoldersAndEmptyNames)
{
    // "c.KVMASTER.txt" has the extension in the middle and not at the end, and ".kvmaster" has
    // nothing in front of it to show as a name.
    for (const char* name : { "b.kvmaster", "A.kvmaster", "c.KVMASTER.txt", "notes.txt", ".kvmaster" })
        ASSERT_TRUE(folder.getChildFile(name).create().wasOk());
    ASSERT_TRUE(folder.getChildFile("Folder.kvmaster").createDirectory().wasOk());
    // create() also makes the missing parent folder. The file inside has a valid preset name but
    // must not appear, because the listing does not descend into subfolders.
    ASSERT_TRUE(folder.getChildFile("Sub").getChildFile("Inner.kvmaster").create().wasOk());

    EXPECT_EQ(listedNames().joinIntoString("|"), "A|b");
    // A missing folder and an empty path give an empty list, so neither needs a check before the
    // call.
    EXPECT_TRUE(listUserPresets(folder.getChildFile("missing")).isEmpty());
    EXPECT_TRUE(listUserPresets({}).isEmpty());
}

TEST_F(UserPresetFixture, SaveFailsWhenTheFolderCannotBeCreated)
{
    processor.setCurrentProgram(1);
    const auto blocker = folder.getChildFile("blocker");
    ASSERT_TRUE(blocker.create().wasOk());
    // A directory cannot be created below a regular file, so this fails for every user, root
    // included.
    EXPECT_FALSE(processor.saveUserPreset("X", blocker.getChildFile("Presets")));
    EXPECT_FALSE(processor.saveUserPreset("X", juce::File()));
    EXPECT_EQ(processor.getCurrentPresetName(), "Streaming Balanced");
}

TEST_F(UserPresetFixture, FailedReplaceKeepsWhatIsThere)
{
    // A folder in the way of the target: writing works, replacing does not.
    const auto target = folder.getChildFile("Busy.kvmaster");
    // Creating the inner file turns "Busy.kvmaster" itself into a folder.
    ASSERT_TRUE(target.getChildFile("inside").create().wasOk());
    processor.setCurrentProgram(1);
    EXPECT_FALSE(processor.saveUserPreset("Busy", folder));
    EXPECT_TRUE(target.getChildFile("inside").existsAsFile());
    // The folder in the way is the only entry, so the failed save has left no temporary file, not
    // even a hidden one.
    EXPECT_EQ(numFilesInFolder(), 1);
    EXPECT_EQ(processor.getCurrentPresetName(), "Streaming Balanced");
}

#if JUCE_LINUX || JUCE_MAC
// A folder that happens to carry a preset's name is the user's, not a preset:
// saving under that name fails and leaves the folder (empty or not) alone.
TEST_F(UserPresetFixture, SavingOverAFolderOfThePresetsNameFailsAndKeepsIt)
{
    // Both cases are needed: the system removes an empty directory on request but refuses one with
    // content. A save that deleted its target first would show up only with the empty folder.
    for (const bool withContent : { false, true })
    {
        SCOPED_TRACE(withContent ? "folder with a file" : "empty folder");
        const auto taken = folder.getChildFile("Taken.kvmaster");
        ASSERT_TRUE(taken.createDirectory().wasOk());
        if (withContent)
        {
            ASSERT_TRUE(taken.getChildFile("notes.txt").replaceWithText("mine"));
        }

        EXPECT_FALSE(processor.saveUserPreset("Taken", folder));
        EXPECT_TRUE(taken.isDirectory());
        EXPECT_EQ(withContent, taken.getChildFile("notes.txt").existsAsFile());
        EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 1);
        // The second round has to start without the folder from the first.
        ASSERT_TRUE(taken.deleteRecursively());
    }
}

TEST_F(UserPresetFixture, FailedWriteKeepsTheExistingPreset)
{
    setReal(processor, "maxGain", 3.0f);
    ASSERT_TRUE(processor.saveUserPreset("Keep", folder));
    const auto file = folder.getChildFile("Keep.kvmaster");
    juce::MemoryBlock before;
    ASSERT_TRUE(file.loadFileAsData(before));
    // The program comes before maxGain because "Streaming Balanced" sets maxGain to 6 and would
    // overwrite the 9. Name and value now both differ from the saved file, so a write that got
    // through would be noticed.
    processor.setCurrentProgram(1);
    setReal(processor, "maxGain", 9.0f);

    // A file size limit makes every write past 1 KiB fail, for root as well.
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. When it is ignored, the write returns an error instead,
    // which is what the save has to handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. With the hard limit unchanged, a process without privileges
    // can raise it again afterwards.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked only after the limit and the signal handler are restored, so
    // that neither affects the checks or later tests.
    const bool saved1 = processor.saveUserPreset("Keep", folder);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(saved1);
    juce::MemoryBlock after;
    ASSERT_TRUE(file.loadFileAsData(after));
    EXPECT_TRUE(after == before);
    EXPECT_EQ(numFilesInFolder(), 1);
    EXPECT_EQ(processor.getCurrentPresetName(), "Streaming Balanced");

    if (geteuid() != 0)
    {
        // Without write permission on the folder (root ignores permissions).
        ASSERT_TRUE(folder.setReadOnly(true, false));
        EXPECT_FALSE(processor.saveUserPreset("Keep", folder));
        // Write permission comes back at once, since TearDown could not delete the folder's
        // contents without it.
        folder.setReadOnly(false, false);
        juce::MemoryBlock afterReadOnly;
        ASSERT_TRUE(file.loadFileAsData(afterReadOnly));
        EXPECT_TRUE(afterReadOnly == before);
    }
}
#endif

TEST_F(UserPresetFixture, BadFilesChangeNothing)
{
    MasterProcessor source;
    makeDistinctive(source);
    ASSERT_TRUE(source.saveUserPreset("Good", folder));
    const auto goodFile = folder.getChildFile("Good.kvmaster");
    const auto goodText = goodFile.loadFileAsString().toStdString();

    // The length is passed explicitly, so the case with a zero byte is written in full and not cut
    // at that byte.
    const auto writeBytes = [&](const char* name, const std::string& bytes) {
        const auto f = folder.getChildFile(name);
        f.replaceWithData(bytes.data(), bytes.size());
        return f;
    };
    // Replaces the value of inGain alone. The first search finds the id and the second the next
    // value=" after it, which relies on id being written before value. The 7 skips value=" itself:
    // with value="0.5" the replaced part is the three characters 0.5.
    const auto withInGain = [&](const char* value) {
        auto text = goodText;
        const auto at = text.find("value=\"", text.find("id=\"inGain\""));
        text.replace(at + 7, text.find('"', at + 7) - (at + 7), value);
        return text;
    };
    auto withBadUtf8 = goodText;
    // The 12 skips presetName=" so that the bytes land inside the name. 0xC3 opens a two-byte
    // sequence, but 0x28 is not a continuation byte.
    withBadUtf8.insert(withBadUtf8.find("presetName=\"") + 12, "\xc3\x28");
    auto oversized = goodText;
    // The 10 skips "<KVMaster" and the space after it, so the padding becomes an ordinary first
    // attribute. The XML stays well formed, and the filler alone reaches the limit, which leaves
    // size as the only reason to refuse the file.
    oversized.insert(oversized.find("<KVMaster") + 10, "pad=\"" + std::string(kMaxStateTextBytes, 'x') + "\" ");

    ASSERT_TRUE(folder.getChildFile("Directory.kvmaster").createDirectory().wasOk());

    const struct
    {
        const char* name;
        juce::File file;
    } cases[] = {
        { "missing", folder.getChildFile("Missing.kvmaster") },
        { "directory", folder.getChildFile("Directory.kvmaster") },
        { "empty", writeBytes("Empty.kvmaster", "") },
        { "truncated", writeBytes("Truncated.kvmaster", goodText.substr(0, goodText.size() / 2)) },
        { "not XML", writeBytes("Text.kvmaster", "just some words") },
        { "foreign root", writeBytes("Foreign.kvmaster", "<?xml version=\"1.0\"?>\r\n<OtherPlugin presetName=\"x\"/>") },
        { "invalid UTF-8", writeBytes("Utf8.kvmaster", withBadUtf8) },
        { "zero byte", writeBytes("Zero.kvmaster", goodText.substr(0, 100) + std::string(1, '\0') + goodText.substr(100)) },
        { "parameter value nan", writeBytes("Nan.kvmaster", withInGain("nan")) },
        { "parameter value text", writeBytes("Word.kvmaster", withInGain("high")) },
        { "entity expansion", writeBytes("Entity.kvmaster", "<?xml version=\"1.0\"?><!DOCTYPE KVMaster [<!ENTITY a \"&a;&a;\">]><KVMaster presetName=\"&a;\"/>") },
        { "oversized", writeBytes("Big.kvmaster", oversized) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MasterProcessor target;
        // Program, value, order and reference are all moved off their initial state, so a partly
        // applied file shows up in the comparison. This matters most for the bad inGain values,
        // where the rest of the file is valid and could be applied before the error is found.
        target.setCurrentProgram(2);
        setReal(target, "inGain", -4.0f);
        target.setChainOrder({ 2, 0, 1, 3, 4, 6, 5 });
        loadReference(target, sampleReference());

        const auto before = Snapshot::of(target);
        EXPECT_FALSE(target.loadUserPreset(c.file));
        expectSame(before, Snapshot::of(target));
    }

    // Control: the untouched file, also with a byte-order mark, loads.
    MasterProcessor target;
    // Without this control the cases above would also pass if loading refused every file, or if
    // the text they are built from were itself invalid.
    EXPECT_TRUE(target.loadUserPreset(goodFile));
    EXPECT_TRUE(target.loadUserPreset(writeBytes("Bom.kvmaster", "\xef\xbb\xbf" + goodText)));
    EXPECT_EQ(rawValues(target), rawValues(source));
}
