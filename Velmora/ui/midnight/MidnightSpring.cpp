/*
 * Works out an underdamped spring in closed form; at() divides by the ringing rate, so
 * dampingFraction must stay below 1.
 */
#include "Velmora/ui/midnight/MidnightSpring.h"

#include <cmath>

namespace velmora {

double MidnightSpring::at(double seconds) const
{
    const double omega = 2 * M_PI / response;
    const double decay = dampingFraction * omega;
    const double ringing = omega * std::sqrt(1 - dampingFraction * dampingFraction);
    return 1 - std::exp(-decay * seconds) * (std::cos(ringing * seconds) + decay / ringing * std::sin(ringing * seconds));
}

int MidnightSpring::settleMilliseconds() const
{
    const double decay = dampingFraction * 2 * M_PI / response;
    // With the defaults, 6.908 / 10.05 is 0.687 s, giving 690.
    return int(std::ceil(std::log(1000.0) / decay * 1000 / 10) * 10); // to the next 10 ms
}

} // namespace velmora
