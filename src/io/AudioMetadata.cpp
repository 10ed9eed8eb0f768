/*
 * Finds, replaces and strips tags by key, with one case-blind comparison behind every match, so
 * the letter case of a stored key does not matter.
 */
#include "io/AudioMetadata.h"

#include <algorithm>
#include <cctype>

namespace kvm::io
{

namespace
{

bool sameKey(const std::string& a, const std::string& b)
{
    // The size test comes first because std::equal takes its length from a alone and would
    // otherwise read past a shorter b.
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                  // tolower is undefined for negative values, which a char above 127 can be, hence
                  // the casts.
                  return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
              });
}

bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && sameKey(text.substr(0, prefix.size()), prefix);
}

} // namespace

std::string Metadata::get(const std::string& key) const
{
    for (const auto& t : tags)
        if (sameKey(t.key, key))
            return t.value;
    return {};
}

void Metadata::set(const std::string& key, const std::string& value)
{
    // Old entries go first, so a replaced tag moves to the end of the list.
    tags.erase(std::remove_if(tags.begin(), tags.end(), [&](const Tag& t) { return sameKey(t.key, key); }), tags.end());
    if (! value.empty())
        tags.push_back({ key, value });
}

void Metadata::dropLoudnessTags()
{
    // ReplayGain (REPLAYGAIN_TRACK_GAIN, replaygain_album_peak, ...), the R128
    // gains of Opus (R128_TRACK_GAIN), and iTunes' Sound Check value.
    tags.erase(std::remove_if(tags.begin(), tags.end(),
                              [](const Tag& t) {
                                  return startsWithNoCase(t.key, "replaygain_") || startsWithNoCase(t.key, "r128_")
                                         || sameKey(t.key, "itunnorm");
                              }),
               tags.end());
}

} // namespace kvm::io
