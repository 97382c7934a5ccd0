// The user-facing error of every session call: twelve cases with fixed texts, and the mapping
// from the camera-share service's error replies to them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velmora {

class RedeemError {
public:
    enum class Kind {
        poolFull,
        server,
        network,
        cameraFull,
        sessionEnded,
        unknownCode,
        codeRevoked,
        codeExpired,
        deviceRevoked,
        tooManyAttempts,
        rateLimited,
        malformedResponse,
    };

    static RedeemError poolFull(std::optional<std::int64_t> maxDevices) { return {Kind::poolFull, maxDevices, 0, {}, {}}; }
    static RedeemError server(std::int64_t status, std::optional<std::string> code) { return {Kind::server, {}, status, std::move(code), {}}; }
    /// `message` is kept and compared, never shown.
    static RedeemError network(std::string message) { return {Kind::network, {}, 0, {}, std::move(message)}; }
    static RedeemError of(Kind kind) { return {kind, {}, 0, {}, {}}; }

    /// The error of an HTTP error reply: its status, the service's error code and the device limit.
    static RedeemError fromReply(std::int64_t status, const std::optional<std::string>& code,
                                 std::optional<std::int64_t> maxDevices);

    Kind kind() const { return kind_; }
    const std::optional<std::int64_t>& maxDevices() const { return maxDevices_; }
    std::int64_t status() const { return status_; }
    const std::optional<std::string>& code() const { return code_; }
    const std::string& networkMessage() const { return message_; }

    /// The text shown to the user.
    std::string errorDescription() const;
    /// For logs: the case and its payload (never a credential).
    std::string debugDescription() const;

    bool operator==(const RedeemError&) const = default;

private:
    RedeemError(Kind kind, std::optional<std::int64_t> maxDevices, std::int64_t status, std::optional<std::string> code,
                std::string message)
        : kind_(kind), maxDevices_(maxDevices), status_(status), code_(std::move(code)), message_(std::move(message))
    {
    }
    Kind kind_;
    std::optional<std::int64_t> maxDevices_;
    std::int64_t status_;
    std::optional<std::string> code_;
    std::string message_;
};

} // namespace velmora
