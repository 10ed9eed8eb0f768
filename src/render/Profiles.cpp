/*
 * Holds a fixed table of delivery presets and looks them up by name. The table is built on the
 * first call and not changed afterwards, so references and pointers into it stay valid while the
 * program runs. A field that an entry leaves unset is an empty optional, which tells the caller
 * that the profile asks for nothing there.
 */
#include "render/Profiles.h"

#include <juce_core/juce_core.h>

namespace kvm::render
{

namespace
{

// Only the pointers are stored, so the strings must outlive the table, as the literals below do.
// Target, ceiling, format, rate, bits and bitrate stay empty until the entry sets them.
DeliveryProfile profile(const char* name, const char* title, const char* source)
{
    DeliveryProfile p;
    p.name = name;
    p.title = title;
    p.source = source;
    return p;
}

} // namespace

const std::vector<DeliveryProfile>& deliveryProfiles()
{
    using io::FileFormat;
    // The lambda runs once, and the language makes that safe when several threads call first at
    // the same time.
    static const std::vector<DeliveryProfile> profiles = [] {
        std::vector<DeliveryProfile> p;
        {
            // The braces give each entry its own d, so no value leaks from one profile into the
            // next.
            auto d = profile("streaming", "music streaming (Spotify, Amazon Music, Tidal, Deezer)",
                             "Spotify for Artists, loudness normalization: -14 LUFS integrated, at most -1 dBTP");
            d.target = -14.0f;
            d.ceiling = -1.0f;
            p.push_back(d);
        }
        {
            auto d = profile("apple", "Apple Music (Sound Check)",
                             "Apple Digital Masters: Sound Check plays at -16 LUFS; at most -1 dBTP");
            d.target = -16.0f;
            d.ceiling = -1.0f;
            p.push_back(d);
        }
        {
            auto d = profile("youtube", "YouTube",
                             "YouTube's loudness normalization reference (-14 LUFS, 'content loudness'); at most -1 dBTP");
            d.target = -14.0f;
            d.ceiling = -1.0f;
            p.push_back(d);
        }
        {
            auto d = profile("ebu", "broadcast in Europe (EBU R128)",
                             "EBU R 128 (2020): -23 LUFS integrated, at most -1 dBTP");
            d.target = -23.0f;
            d.ceiling = -1.0f;
            p.push_back(d);
        }
        {
            auto d = profile("atsc", "broadcast in the US (ATSC A/85)",
                             "ATSC A/85:2013: -24 LKFS integrated, at most -2 dBTP");
            d.target = -24.0f;
            d.ceiling = -2.0f;
            p.push_back(d);
        }
        {
            auto d = profile("podcast", "podcasts (Apple Podcasts and most hosts)",
                             "Apple Podcasts: -16 LUFS integrated (+/-1 dB), true peak at most -1 dBFS");
            d.target = -16.0f;
            d.ceiling = -1.0f;
            d.note = "a mono file stays mono and is measured as one channel";
            p.push_back(d);
        }
        {
            auto d = profile("audiobook", "audiobooks (ACX: Audible, Amazon, iTunes)",
                             "ACX Audio Submission Requirements: RMS -23 to -18 dB, peak at most -3 dB, "
                             "MP3 192 kbit/s CBR at 44.1 kHz");
            // The RMS to aim at, not the pass mark: a file passes anywhere in the window below, so
            // -22 dB is accepted although it lies 2 dB under this target.
            d.target = -20.0f;
            d.measure = LevelMeasure::rms;
            d.windowLow = -23.0f;
            d.windowHigh = -18.0f;
            d.ceiling = -3.0f;
            // A lossy format takes a bit rate, so bits stays empty here.
            d.format = FileFormat::mp3;
            d.rate = 44100.0;
            d.bitrate = 192;
            d.note = "each chapter is a file of its own that must meet the window (use --out-dir, not --album)";
            p.push_back(d);
        }
        {
            auto d = profile("cd", "Compact Disc master (Red Book)",
                             "IEC 60908 (Red Book): 44.1 kHz, 16 bit; the word length reduced with TPDF dither");
            // Target and ceiling stay empty rather than 0, because 0 would be a real level to aim
            // at. WAV is lossless, so the entry gives a word length and no bit rate.
            d.format = FileFormat::wav;
            d.rate = 44100.0;
            d.bits = 16;
            d.note = "no loudness target: the chain's gains as set";
            p.push_back(d);
        }
        return p;
    }();
    return profiles;
}

const DeliveryProfile* findProfile(const std::string& name)
{
    // "CD" finds "cd"; a name that is not in the table gives null, which the caller must check.
    // The pointer leads into the static table, so it must not be deleted.
    for (const auto& p : deliveryProfiles())
        if (juce::String(p.name).equalsIgnoreCase(juce::String(name)))
            return &p;
    return nullptr;
}

} // namespace kvm::render
