/*
 * Turns FFmpeg error codes into text and caps its process-wide log level once.
 */
#include "Velmora/media/Libav.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <mutex>

namespace velmora::libav {

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

void quietLogging()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Only lowers the level, so a quieter setting already in place stays.
        if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
    });
}

} // namespace velmora::libav
