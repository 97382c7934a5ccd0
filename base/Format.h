// printf-style formatting into a std::string (GCC 12 has no std::format).
#pragma once

#include <cstdarg>
#include <string>

namespace velmora {

std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* format, va_list args);

} // namespace velmora
