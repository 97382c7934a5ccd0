// How the share-code cards show and pass on a six-digit code, and the live card's copy state.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

/// A six-character code as "123 456"; any other code unchanged.
std::string midnightDisplayCode(const std::string& code);
/// The live card's share message: "Watch me live on Velmora · code " and the grouped code.
std::string midnightShareMessage(const std::string& code);
/// The live card's caption.
std::string midnightLiveCodeCaption(bool live);

/// How long a share key shows what passing the link on did ("Link copied") before its own
/// label comes back: long enough to read two words.
inline constexpr double midnightShareConfirmSeconds = 1.5;

/// The live card's copy button: copying shows "Copied"; when the copy settles 0.9 s later
/// the card either closes (a close action was given, "Copied" stays) or shows "Copy" again.
/// Every copy starts its own settle, and each settle acts when it comes.
class MidnightCopyState {
public:
    explicit MidnightCopyState(bool hasClose) : hasClose_(hasClose) {}

    static constexpr double settleSeconds = 0.9;

    bool copied() const { return copied_; }
    /// Marks the code copied; the caller puts the raw code (never the grouped form) on the
    /// clipboard and schedules settle() after settleSeconds.
    void copy() { copied_ = true; }
    /// One settle: returns true when the card must call its close action.
    bool settle()
    {
        if (hasClose_)
            return true;
        copied_ = false;
        return false;
    }

private:
    bool hasClose_;
    bool copied_ = false;
};

} // namespace velmora
