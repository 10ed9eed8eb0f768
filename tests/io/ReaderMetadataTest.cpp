// Tags, a cover picture and chapters come back from the formats that carry
// them, as FFmpeg parses them (ID3v2, Vorbis comments and FLAC pictures, MP4
// atoms).
#include "IoTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kvm::io;
using namespace iotest;

namespace
{

// Encodes one generated source with ffmpeg into each format of a table, opens the result with
// AudioFileReader and compares its metadata with what went in. The table's flags only switch off
// checks for data a format does not carry; nothing asserts that such data is absent. A second test
// looks for expected names in the reader's extension list.
struct MetadataCase
{
    const char* file;
    const char* encode;
    bool isrc;     // the format keeps an ISRC tag that ffmpeg writes
    bool chapters; // the muxer writes chapters
};

const MetadataCase metadataCases[] = {
    { "tagged.mp3", "-c:a libmp3lame -id3v2_version 3", true, true },
    { "tagged.m4a", "-c:a aac", false, true },
    { "tagged.flac", "-c:a flac", true, false },
};

} // namespace

TEST(ReaderMetadata, TagsCoverAndChaptersComeBack)
{
    TempDir dir;
    // The frame count checked at the end of the loop depends on this rate: 132300 frames are 3 s
    // at 44100 Hz, which is also where the second chapter ends.
    const auto source = musicSource(dir, 44100, 2);
    const auto cover = dir.file("cover.png");
    ASSERT_TRUE(ffmpeg("-f lavfi -i color=c=blue:s=24x24 -frames:v 1 " + quote(cover)));
    const auto coverBytes = readBytes(cover);
    const auto chapters = dir.file("chapters.txt");
    // Times are in milliseconds, so START=1500 must read back as 1.5 s. The stream is a temporary,
    // closed at the end of the statement, so the file is complete before ffmpeg reads it.
    std::ofstream(chapters) << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=Intro\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=3000\ntitle=Theme\n";

    for (const auto& c : metadataCases)
    {
        const auto file = dir.file(c.file);
        // Input order matters: the maps refer to 0 for audio, 1 for the cover and 2 for the
        // chapters. Copying the video stream keeps the PNG unencoded, which lets the test compare
        // its bytes exactly.
        ASSERT_TRUE(ffmpeg("-i " + quote(source) + " -i " + quote(cover) + " -i " + quote(chapters)
                           + " -map 0:a -map 1:v -map_chapters 2 -c:v copy -disposition:v attached_pic " + c.encode
                           + " -metadata title=Song -metadata artist=Someone -metadata album=Record -metadata track=3"
                           + " -metadata ISRC=GBAAA2600001 " + quote(file)))
            << c.file;
        ReadError error;
        auto reader = AudioFileReader::open(file, ReadLimits{}, error);
        ASSERT_NE(reader, nullptr) << c.file << ": " << error.message;
        const auto& m = reader->info().metadata;
        EXPECT_EQ(m.get("title"), "Song") << c.file;
        EXPECT_EQ(m.get("artist"), "Someone") << c.file;
        EXPECT_EQ(m.get("album"), "Record") << c.file;
        // Only the first character counts, so a value with a total after it, such as "3/12",
        // passes too.
        EXPECT_EQ(m.get("track").substr(0, 1), "3") << c.file;
        if (c.isrc)
            EXPECT_EQ(m.get("isrc"), "GBAAA2600001") << c.file;
        for (const auto& t : m.tags)
            EXPECT_EQ(t.key, [&] { std::string k = t.key; for (auto& ch : k) ch = static_cast<char>(std::tolower(ch)); return k; }());

        ASSERT_EQ(m.pictures.size(), 1u) << c.file;
        EXPECT_EQ(m.pictures[0].mimeType, "image/png");
        EXPECT_EQ(m.pictures[0].data, coverBytes) << c.file;

        if (c.chapters)
        {
            ASSERT_EQ(m.chapters.size(), 2u) << c.file;
            EXPECT_EQ(m.chapters[0].title, "Intro");
            EXPECT_EQ(m.chapters[1].title, "Theme");
            EXPECT_NEAR(m.chapters[1].startSeconds, 1.5, 0.001);
            EXPECT_NEAR(m.chapters[1].endSeconds, 3.0, 0.001);
        }
        // The picture does not disturb the audio.
        EXPECT_EQ(reader->info().frames, 132300) << c.file;
    }
}

TEST(ReaderMetadata, ReadableExtensionsNameTheFormats)
{
    std::vector<std::string> all;
    // The list ends with a null pointer.
    for (auto* e = readableExtensions(); *e != nullptr; ++e)
        all.emplace_back(*e);
    for (const char* expected : { ".wav", ".aiff", ".flac", ".mp3", ".ogg", ".opus", ".m4a", ".wma", ".mkv" })
        EXPECT_NE(std::find(all.begin(), all.end(), expected), all.end()) << expected;
}
