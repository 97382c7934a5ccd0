/*
 * Text is formatted into a stack buffer first, and a second time into an exactly sized string only
 * when it did not fit.
 */
#include "base/Format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmora {

std::string vstrprintf(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    // n leaves out the terminator: 255 characters fit here, while 256 take the second pass, which
    // needs args still unread.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string strprintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = vstrprintf(format, args);
    va_end(args);
    return out;
}

std::string shortestDecimal(double value)
{
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // to_chars turns 48000.0 into 48000, so the fraction is put back; 1e-07 already has its
    // exponent.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

} // namespace velmora
