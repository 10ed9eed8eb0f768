// The plug-in reads and writes audio files through FFmpeg's libraries and
// libsoxr, which bring about a hundred system libraries with them; some of
// those (libgcrypt, libgomp) keep allocations for the life of the process. A
// DAW that has loaded the plug-in once keeps them; a test host that unloads
// the plug-in after every test would unload them too, and LeakSanitizer would
// then report those allocations as leaks of an unknown module. Holding the
// libraries here keeps them loaded as they stay in a real host.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}
#include <soxr.h>

namespace
{
[[maybe_unused]] const bool audioLibrariesHeld = avformat_version() != 0 && avcodec_version() != 0
                                                  && swresample_version() != 0 && soxr_version() != nullptr;
}
