// printf-style formatting into a std::string (GCC 12 has no std::format).
#pragma once

#include <cstdarg>
#include <string>

namespace velmora {

std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* format, va_list args);

/// A double in its shortest exact decimal form, always with a fraction or exponent
/// ("1.0", "0.5", "48000.0", "1e-07"), as diagnostics print them.
std::string shortestDecimal(double value);

} // namespace velmora
