// The spring the Midnight motions settle on: a mass released at 0 that comes to rest at 1,
// given as the time of one undamped swing (the response) and how much of the critical damping
// it has. The toasts and status lines of the screens enter on it.
//
// Pure functions; callable from any thread.
#pragma once

namespace velmora {

struct MidnightSpring {
    double response = 0.5;        // seconds per undamped oscillation
    double dampingFraction = 0.8; // below 1: it passes its end a little and comes back

    /// The position `seconds` after the release, from 0 towards 1.
    double at(double seconds) const;
    /// When it has come within a thousandth of its end, in milliseconds (its envelope is
    /// e^(-damping * omega * t)).
    int settleMilliseconds() const;
};

} // namespace velmora
