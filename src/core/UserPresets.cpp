#include "core/UserPresets.h"

#include "core/StoredState.h"

#include <algorithm>
#include <cstring>

namespace kvm
{

juce::File defaultPresetFolder()
{
    const auto base = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
    if (base == juce::File())
        return {};
    return base.getChildFile("KV Audio").getChildFile("KV-Master").getChildFile("Presets");
}

juce::File presetFileFor(const juce::File& folder, const juce::String& name)
{
    const auto stem = juce::File::createLegalFileName(name.trim());
    if (folder == juce::File() || stem.isEmpty())
        return {};
    return folder.getChildFile(stem + kPresetExtension);
}

juce::String presetDisplayName(const juce::File& file)
{
    const auto name = file.getFileName();
    if (name.endsWithIgnoreCase(kPresetExtension))
        return name.dropLastCharacters(static_cast<int>(std::strlen(kPresetExtension)));
    return file.getFileNameWithoutExtension();
}

juce::Array<juce::File> listUserPresets(const juce::File& folder)
{
    if (folder == juce::File() || ! folder.isDirectory())
        return {};

    auto files = folder.findChildFiles(juce::File::findFiles, false, kPresetPattern);
    std::sort(files.begin(), files.end(), [](const juce::File& a, const juce::File& b) {
        return a.getFullPathName().compareIgnoreCase(b.getFullPathName()) < 0;
    });
    if (files.size() > kMaxListedPresets)
        files.removeRange(kMaxListedPresets, files.size() - kMaxListedPresets);
    files.removeIf([](const juce::File& f) { return presetDisplayName(f).isEmpty(); });
    return files;
}

bool writePresetFile(const juce::XmlElement& xml, const juce::File& target)
{
    // A folder of that name is the user's: replacing it would delete it.
    if (target == juce::File() || target.isDirectory())
        return false;

    const auto folder = target.getParentDirectory();
    if (! folder.createDirectory().wasOk() || ! folder.isDirectory())
        return false;

    juce::MemoryOutputStream text;
    xml.writeTo(text, {});

    // Hidden, and not matching the preset pattern, so that a leftover never
    // shows up in the list.
    const auto temporary = folder.getChildFile(".kvmaster-save-"
                                               + juce::String::toHexString(juce::Random::getSystemRandom().nextInt64())
                                               + ".tmp");
    bool written = false;
    {
        juce::FileOutputStream out(temporary);
        if (out.openedOk())
        {
            written = out.write(text.getData(), text.getDataSize());
            out.flush();
            written = written && out.getStatus().wasOk();
        }
    }

    // The stream does not report a short write on flushing (disk full, file
    // size limit), so the file is read back before it replaces anything.
    juce::MemoryBlock check;
    written = written && temporary.loadFileAsData(check) && check.getSize() == text.getDataSize()
              && std::memcmp(check.getData(), text.getData(), text.getDataSize()) == 0;

    if (written && temporary.replaceFileIn(target))
        return true;

    temporary.deleteFile();
    return false;
}

juce::ValueTree readPresetFile(const juce::File& file, const juce::AudioProcessorValueTreeState& parameters)
{
    if (! file.existsAsFile())
        return {};

    const auto size = file.getSize();
    if (size <= 0 || size > static_cast<juce::int64>(kMaxStateTextBytes))
        return {};

    juce::FileInputStream in(file);
    if (! in.openedOk())
        return {};

    juce::MemoryBlock data;
    // One byte more than allowed tells a file that grew since it was measured.
    const auto read = in.readIntoMemoryBlock(data, static_cast<ssize_t>(kMaxStateTextBytes) + 1);
    if (read == 0 || read > kMaxStateTextBytes || in.getStatus().failed())
        return {};

    return parseStateText(static_cast<const char*>(data.getData()), data.getSize(), parameters);
}

} // namespace kvm
