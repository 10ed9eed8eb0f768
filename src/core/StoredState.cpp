#include "core/StoredState.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace kvm
{

namespace
{
// The framework's magic number for XML wrapped in a memory block.
constexpr uint32_t kXmlBlobMagic = 0x21324356u;

bool isValidText(const juce::String& text) noexcept
{
    return kvm::isValidUtf8(text.toRawUTF8(), text.getNumBytesAsUTF8());
}

// Character references can smuggle code points into the parsed text that the
// raw bytes did not contain, so every name and value is checked again. The
// framework's parser also lets an attribute appear twice, which well-formed
// XML forbids and which would leave two values for one property.
bool isWellFormed(const juce::XmlElement& root)
{
    std::vector<const juce::XmlElement*> pending { &root };
    while (! pending.empty())
    {
        const auto* element = pending.back();
        pending.pop_back();

        if (element->isTextElement())
        {
            if (! isValidText(element->getText()))
                return false;
            continue;
        }

        if (! isValidText(element->getTagName()))
            return false;

        std::set<juce::String> names;
        for (int i = 0; i < element->getNumAttributes(); ++i)
        {
            const auto& name = element->getAttributeName(i);
            if (! isValidText(name) || ! isValidText(element->getAttributeValue(i)) || ! names.insert(name).second)
                return false;
        }

        for (const auto* child : element->getChildIterator())
            pending.push_back(child);
    }
    return true;
}

// Decimal number syntax: sign, digits with an optional point, optional
// exponent of at most four digits. The framework's own reader accepts "nan"
// and "inf" and overflows on long exponents, so text is checked before it.
bool hasNumberSyntax(juce::String::CharPointerType p) noexcept
{
    if (*p == '+' || *p == '-')
        ++p;

    int mantissaDigits = 0;
    while (p.isDigit())
    {
        ++p;
        ++mantissaDigits;
    }
    if (*p == '.')
    {
        ++p;
        while (p.isDigit())
        {
            ++p;
            ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0)
        return false;

    if (*p == 'e' || *p == 'E')
    {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        int exponentDigits = 0;
        while (p.isDigit())
        {
            ++p;
            ++exponentDigits;
        }
        if (exponentDigits == 0 || exponentDigits > 4)
            return false;
    }
    return p.isEmpty();
}

// Every "&" must open one of the five predefined entities or a character
// reference of sensible length. The framework's reader runs past the end of
// the text on a cut-off hexadecimal reference and overflows on long decimal
// ones, and without a document type no other entity can be valid.
bool hasOnlyWellFormedReferences(const char* text, size_t numBytes) noexcept
{
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isHexDigit = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };

    for (size_t i = 0; i < numBytes; ++i)
    {
        if (text[i] != '&')
            continue;

        const char* rest = text + i + 1;
        const size_t left = numBytes - i - 1;
        bool known = false;
        for (const char* name : { "amp;", "lt;", "gt;", "quot;", "apos;" })
            known = known || (left >= std::strlen(name) && std::memcmp(rest, name, std::strlen(name)) == 0);
        if (known)
            continue;

        if (left < 2 || rest[0] != '#')
            return false;
        const bool hex = rest[1] == 'x' || rest[1] == 'X';
        size_t k = hex ? 2 : 1;
        const size_t firstDigit = k;
        while (k < left && (hex ? isHexDigit(rest[k]) : isDigit(rest[k])))
            ++k;
        const size_t digits = k - firstDigit;
        if (digits == 0 || digits > (hex ? 6u : 7u) || k >= left || rest[k] != ';')
            return false;
    }
    return true;
}

// Checks every stored value of a known parameter and replaces it by the value
// the parameter will actually take (clamped to its range, snapped to its
// step), so that the live state never carries a value the parameter does not
// hold. False when a value is not a finite number.
bool conformStoredValues(juce::ValueTree& state, const juce::AudioProcessorValueTreeState& parameters)
{
    static const juce::Identifier idKey { "id" }, valueKey { "value" };
    for (auto child : state)
    {
        const auto* parameter = parameters.getParameter(child.getProperty(idKey).toString());
        if (parameter == nullptr || ! child.hasProperty(valueKey))
            continue; // carried along, never applied
        double value = 0.0;
        if (! parseFiniteNumber(child.getProperty(valueKey).toString(), value))
            return false;
        const float stored = static_cast<float>(value);
        const float legal = parameter->convertFrom0to1(parameter->convertTo0to1(stored));
        if (legal != stored)
            child.setProperty(valueKey, legal, nullptr);
    }
    return true;
}
} // namespace

bool isValidUtf8(const char* data, size_t numBytes) noexcept
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < numBytes)
    {
        const unsigned char lead = bytes[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        size_t extra = 0;
        uint32_t codePoint = 0;
        uint32_t minimum = 0;
        if (lead >= 0xc2 && lead <= 0xdf)
        {
            extra = 1;
            codePoint = lead & 0x1fu;
            minimum = 0x80;
        }
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            extra = 2;
            codePoint = lead & 0x0fu;
            minimum = 0x800;
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            extra = 3;
            codePoint = lead & 0x07u;
            minimum = 0x10000;
        }
        else
        {
            return false;
        }

        if (numBytes - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k)
        {
            const unsigned char next = bytes[i + k];
            if ((next & 0xc0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3fu);
        }
        if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

bool parseFiniteNumber(const juce::String& text, double& value)
{
    const auto trimmed = text.trim();
    if (! hasNumberSyntax(trimmed.getCharPointer()))
        return false;

    auto p = trimmed.getCharPointer();
    const double parsed = juce::CharacterFunctions::readDoubleValue(p);
    if (! std::isfinite(parsed) || ! std::isfinite(static_cast<float>(parsed)))
        return false;
    value = parsed;
    return true;
}

void writeStateBlob(const juce::ValueTree& state, juce::MemoryBlock& destination)
{
    if (auto xml = state.createXml())
        juce::AudioProcessor::copyXmlToBinary(*xml, destination);
}

juce::ValueTree readStateBlob(const void* data, int sizeInBytes, const juce::AudioProcessorValueTreeState& parameters)
{
    if (data == nullptr || sizeInBytes <= 8)
        return {};

    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != kXmlBlobMagic)
        return {};

    const uint32_t length = juce::ByteOrder::littleEndianInt(bytes + 4);
    if ((length & 0x80000000u) != 0 || length == 0)
        return {};

    // The text ends at the stored length, the end of the block or the first
    // zero byte, whichever comes first.
    const auto available = std::min(static_cast<size_t>(length), static_cast<size_t>(sizeInBytes) - 8);
    const char* text = bytes + 8;
    const char* end = std::find(text, text + available, '\0');
    return parseStateText(text, static_cast<size_t>(end - text), parameters);
}

juce::ValueTree parseStateText(const char* utf8, size_t numBytes, const juce::AudioProcessorValueTreeState& parameters)
{
    if (utf8 == nullptr)
        return {};
    if (numBytes >= 3 && std::memcmp(utf8, "\xef\xbb\xbf", 3) == 0)
    {
        utf8 += 3;
        numBytes -= 3;
    }
    if (numBytes == 0 || numBytes > kMaxStateTextBytes)
        return {};
    if (std::memchr(utf8, 0, numBytes) != nullptr || ! isValidUtf8(utf8, numBytes))
        return {};

    // Nesting can be no deeper than the number of tags, which bounds the
    // parser's recursion.
    if (std::count(utf8, utf8 + numBytes, '<') > kMaxStateTags || ! hasOnlyWellFormedReferences(utf8, numBytes))
        return {};

    const auto text = juce::String::fromUTF8(utf8, static_cast<int>(numBytes));

    // A document type declaration lets the framework's parser expand entities
    // recursively, and a processing instruction inside an element sends it
    // into an endless loop. Our own files hold neither: only the declaration
    // at the start.
    if (text.containsIgnoreCase("<!DOCTYPE") || text.containsIgnoreCase("<!ENTITY"))
        return {};
    const auto body = text.trimStart();
    const int firstInstruction = body.indexOf("<?");
    if (firstInstruction > 0 || (firstInstruction == 0 && body.indexOf(2, "<?") >= 0))
        return {};

    const auto xml = juce::parseXML(text);
    if (xml == nullptr || xml->getTagName() != parameters.state.getType().toString() || ! isWellFormed(*xml))
        return {};

    auto state = juce::ValueTree::fromXml(*xml);
    if (! state.isValid() || ! conformStoredValues(state, parameters))
        return {};
    return state;
}

void addMissingParameters(juce::ValueTree& state, juce::AudioProcessorValueTreeState& parameters)
{
    static const juce::Identifier paramType { "PARAM" }, idKey { "id" }, valueKey { "value" };
    for (auto* parameter : parameters.processor.getParameters())
    {
        const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*>(parameter);
        if (ranged == nullptr || state.getChildWithProperty(idKey, ranged->paramID).isValid())
            continue;
        juce::ValueTree child { paramType };
        child.setProperty(idKey, ranged->paramID, nullptr);
        child.setProperty(valueKey, parameters.getRawParameterValue(ranged->paramID)->load(), nullptr);
        state.appendChild(child, nullptr);
    }
}

StoredValues readStoredValues(const juce::ValueTree& state, const juce::AudioProcessorValueTreeState& parameters)
{
    static const juce::Identifier idKey { "id" }, valueKey { "value" };
    StoredValues values;
    for (const auto child : state)
    {
        auto* parameter = parameters.getParameter(child.getProperty(idKey).toString());
        if (parameter != nullptr && child.hasProperty(valueKey))
            values.emplace_back(parameter, parameter->convertTo0to1(static_cast<float>(child.getProperty(valueKey))));
    }
    return values;
}

void settleParameters(const StoredValues& values, bool announceUnchanged)
{
    for (const auto& [parameter, stored] : values)
    {
        if (parameter->getValue() != stored)
            parameter->setValueNotifyingHost(stored);
        else if (announceUnchanged)
            parameter->sendValueChangedMessageToListeners(stored);
    }
}

int readProgram(const juce::ValueTree& state, int numPrograms)
{
    double value = 0.0;
    if (! state.hasProperty(stateKeys::program) || ! parseFiniteNumber(state.getProperty(stateKeys::program).toString(), value))
        return 0;
    if (value != std::floor(value) || value < -1.0 || value > static_cast<double>(numPrograms - 1))
        return 0;
    return static_cast<int>(value);
}

std::optional<ReferenceSummary> readReference(const juce::ValueTree& state)
{
    const auto tokens = juce::StringArray::fromTokens(state.getProperty(stateKeys::refCurve).toString(), ",", "");
    if (tokens.size() != kNumTonalBands)
        return std::nullopt;

    ReferenceSummary reference;
    for (size_t i = 0; i < reference.curve.size(); ++i)
    {
        double value = 0.0;
        if (! parseFiniteNumber(tokens[static_cast<int>(i)], value))
            return std::nullopt;
        reference.curve[i] = static_cast<float>(value);
    }

    double lufs = 0.0;
    if (state.hasProperty(stateKeys::refLufs) && parseFiniteNumber(state.getProperty(stateKeys::refLufs).toString(), lufs))
        reference.lufs = static_cast<float>(lufs);
    reference.name = state.getProperty(stateKeys::refName).toString();
    reference.loaded = true;
    return reference;
}

juce::String formatReferenceCurve(const TonalCurve& curve)
{
    juce::StringArray values;
    for (const float value : curve)
        values.add(juce::String(value, 2));
    return values.joinIntoString(",");
}

void writeReference(juce::ValueTree& state, const ReferenceSummary& reference)
{
    if (reference.loaded)
    {
        state.setProperty(stateKeys::refCurve, formatReferenceCurve(reference.curve), nullptr);
        state.setProperty(stateKeys::refName, reference.name, nullptr);
        state.setProperty(stateKeys::refLufs, static_cast<double>(reference.lufs), nullptr);
    }
    else
    {
        state.removeProperty(stateKeys::refName, nullptr);
        state.removeProperty(stateKeys::refLufs, nullptr);
        state.removeProperty(stateKeys::refCurve, nullptr);
    }
}

} // namespace kvm
