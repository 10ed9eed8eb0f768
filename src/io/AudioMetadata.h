#pragma once

// Tags, chapters and pictures of an audio file, in neutral form: what the
// reader finds and the writer puts into each format's own kind of tag.
// Plain C++; no framework types.

#include <cstdint>
#include <string>
#include <vector>

namespace kvm::io
{

// One tag. Keys are FFmpeg's generic names in lower case ("title",
// "artist", "album", "album_artist", "track", "disc", "date", "genre",
// "composer", "comment", "copyright", "isrc", ...), so that one tag maps
// onto ID3v2, Vorbis comments, MP4 atoms and RIFF INFO alike.
struct Tag
{
    std::string key;
    std::string value;
};

struct Chapter
{
    double startSeconds = 0.0;
    double endSeconds = 0.0;
    std::string title;
};

struct Picture
{
    std::string mimeType;      // "image/jpeg", "image/png"
    std::string description;
    int type = 3;              // ID3v2 / FLAC picture type: 3 is the front cover
    std::vector<uint8_t> data; // the encoded image
};

struct Metadata
{
    std::vector<Tag> tags;
    std::vector<Chapter> chapters;
    std::vector<Picture> pictures;

    // The value of a tag (first match, key compared without case), or empty.
    std::string get(const std::string& key) const;
    // Replaces every tag of that key with one (an empty value removes it).
    void set(const std::string& key, const std::string& value);
    // Removes loudness tags that no longer describe the audio once it is
    // mastered: ReplayGain, R128 gains, iTunes normalisation.
    void dropLoudnessTags();
};

} // namespace kvm::io
