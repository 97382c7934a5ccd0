#include "Velmora/sessions/DeviceSession.h"

#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/media/TransportPlayer.h"
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/IncomingLink.h"
#include "Velmora/sessions/SessionURLs.h"
#include "base/Log.h"
#include "base/UserDefaults.h"

#include <charconv>

namespace velmora {
namespace {

// Seconds in the shortest text that reads back as the same number.
std::string shortestSeconds(Clock::Duration d)
{
    const double seconds = std::chrono::duration<double>(d).count();
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    return std::string(buffer, r.ptr);
}

} // namespace

DeviceSession::DeviceSession(Dependencies dependencies) : deps_(std::move(dependencies))
{
    shareScreen_ = deps_.defaults->boolForKey(shareScreenKey);
    shareRequestID_ = AblyConfiguration::randomIdentifier();
    loadStoredRecord();
}

DeviceSession::~DeviceSession()
{
    *alive_ = false;
    alive_.reset(); // the cancelled calls' completions below see the session gone
    // A closure cut off here stays among the stored shares to close: the next run closes it.
    const auto calls = std::move(closingCalls_);
    for (const auto& [token, cancellation] : calls) cancellation->cancel();
}

void DeviceSession::changed()
{
    if (onChange) onChange();
}

bool DeviceSession::storeClosures()
{
    // A failure is logged by the store; the closures stay in memory for this run.
    return deps_.store->savePendingClosures(pendingCallClosures_).ok();
}

bool DeviceSession::persistClosures()
{
    catchUpWithStore();
    if (closuresUnread_) {
        log::line("[Keyring] the stored shares to close could not be read: this run's are kept in memory until they can");
        return false;
    }
    return storeClosures();
}

void DeviceSession::catchUpWithStore()
{
    if (closuresUnread_) {
        auto stored = deps_.store->loadPendingClosures();
        if (!stored.ok()) return; // nothing is written until the list is known
        closuresUnread_ = false;
        const bool thisRun = !pendingCallClosures_.empty();
        // A share of this run keeps its newer record.
        for (auto& [token, record] : *stored) pendingCallClosures_.emplace(token, std::move(record));
        if (thisRun) storeClosures();
    }
    if (!recordUnread_) return;
    auto stored = deps_.store->readDeviceRecord();
    if (!stored.ok()) return;
    recordUnread_ = false;
    const std::optional<RedeemedDeviceRecord>& record = *stored;
    if (!record || !record->sharing || record->sharing->mode != CameraSessionMode::openShare) return;
    // An open share never survives a restart, but its device token is the only way to close
    // it on the service: it moves to the shares still to be closed, and its item goes only
    // once that list is stored.
    if (record->isOpenShareSource()) {
        pendingCallClosures_[record->deviceToken] = *record;
        if (!storeClosures()) return;
    }
    (void)deps_.store->deleteDeviceRecord();
}

void DeviceSession::loadStoredRecord()
{
    catchUpWithStore();
    record_.reset();
}

void DeviceSession::setShareScreen(bool on)
{
    shareScreen_ = on;
    deps_.defaults->set(shareScreenKey, on);
    changed();
}

void DeviceSession::setTwoWay(std::shared_ptr<const TwoWayConfiguration> configuration)
{
    twoWay_ = std::move(configuration);
    changed();
}

void DeviceSession::adoptShareRecord(const RedeemedDeviceRecord& record)
{
    viewingSession_.reset();
    // Stored until the share ends: after a quit or a crash its device token is what closes it
    // on the service. A record the keyring could not give yet is not written over.
    catchUpWithStore();
    if (recordUnread_) log::line("[Keyring] the stored session record could not be read: the new one is kept in memory only");
    else (void)deps_.store->saveDeviceRecord(record);
    notice_.reset();
    record_ = record;
    pendingJoinCode_.reset();
    pendingShareLink_ = false;
    changed();
}

void DeviceSession::reset()
{
    twoWay_.reset();
    setShareScreen(false);
    shareRequestID_ = AblyConfiguration::randomIdentifier();
    notice_.reset();
    catchUpWithStore();
    if (!recordUnread_) (void)deps_.store->deleteDeviceRecord();
    record_.reset();
    viewingSession_.reset();
    pendingShareLink_ = false;
    changed();
}

void DeviceSession::keepUnclosedShare(const RedeemedDeviceRecord& record)
{
    pendingCallClosures_[record.deviceToken] = record;
    persistClosures();
}

void DeviceSession::closeCall(const RedeemedDeviceRecord& record, std::function<void(std::optional<ShareCallError>)> done,
                              bool flagFailure)
{
    const std::string token = record.deviceToken;
    keepUnclosedShare(record);
    if (!closingCallTokens_.insert(token).second) {
        if (done) done(ShareCallError::of(RedeemError::network("a closure of this share is in flight")));
        return;
    }
    const auto started = deps_.clock->now();
    std::weak_ptr<bool> alive = alive_;
    auto cancellation = std::make_shared<ShareCancellation>();
    closingCalls_[token] = cancellation;
    deps_.makeClient().endShare(record, [this, alive, token, started, flagFailure,
                                         done = std::move(done)](std::optional<ShareCallError> error) {
        if (alive.expired()) return;
        closingCalls_.erase(token);
        if (!error) {
            pendingCallClosures_.erase(token);
            persistClosures();
            log::line("[Duplex] backend closure completed in " + shortestSeconds(deps_.clock->now() - started) + "s");
        } else if (flagFailure) {
            callClosureFailed_ = true;
            log::line("[Duplex] backend closure needs retry");
        }
        closingCallTokens_.erase(token);
        changed();
        if (done) done(error);
    }, cancellation);
}

void DeviceSession::retryPendingCallClosures()
{
    // The user is back: what a locked keyring could not give or take is asked again (its
    // answer arrives through keyringAnswered()), and if it was unlocked since, the shares it
    // kept are tried too.
    deps_.store->retryKeyring();
    catchUpWithStore();
    callClosureFailed_ = false;
    changed();
    const auto snapshot = pendingCallClosures_;
    for (const auto& [token, record] : snapshot) closeCall(record);
}

void DeviceSession::keyringAnswered()
{
    const bool unread = closuresUnread_ || recordUnread_;
    catchUpWithStore();
    if (!unread || closuresUnread_ || recordUnread_) return;
    if (!pendingCallClosures_.empty()) retryPendingCallClosures();
    else changed();
}

void DeviceSession::leaveConversation()
{
    const bool resume = returnToConversationViewer;
    const auto viewer = conversationViewer;
    returnToConversationViewer = false;
    conversationViewer.reset();
    reset();
    if (resume && viewer) {
        // The call's player goes on for the viewer screen.
        viewingSession_ = viewer;
        changed();
        return;
    }
    if (resumedViewerPlayer) resumedViewerPlayer->stop();
    resumedViewerPlayer.reset();
}

void DeviceSession::clearPendingJoinCode()
{
    if (!pendingJoinCode_ && !pendingShareLink_) return;
    pendingJoinCode_.reset();
    pendingShareLink_ = false;
    changed();
}

void DeviceSession::setNotice(RedeemNotice notice)
{
    notice_ = notice;
    changed();
}

void DeviceSession::clearNotice()
{
    if (!notice_) return;
    notice_.reset();
    changed();
}

void DeviceSession::clearCallClosureFailed()
{
    if (!callClosureFailed_) return;
    callClosureFailed_ = false;
    changed();
}

void DeviceSession::handleIncomingURL(const std::string& url)
{
    const auto link = IncomingLink::parse(url, deps_.webHost);
    if (!link) return;
    pendingShareLink_ = link->shareLink;
    pendingJoinCode_ = link->code;
    changed();
}

std::optional<std::string> DeviceSession::linkCode(const std::string& url) const
{
    const auto link = IncomingLink::parse(url, deps_.webHost);
    if (!link) return std::nullopt;
    return link->code;
}

void DeviceSession::resolvePendingJoinCode(const std::string& code, std::function<void(std::optional<ShareCallError>)> done,
                                           std::shared_ptr<ShareCancellation> cancellation)
{
    const auto notedCode = pendingJoinCode_;
    const bool notedShareLink = pendingShareLink_;
    std::weak_ptr<bool> alive = alive_;
    deps_.makeClient().resolve(
        code, false,
        [this, alive, code, notedCode, notedShareLink, cancellation,
         done = std::move(done)](ShareResult<CameraShareClient::Resolution> result) {
            if (alive.expired()) return;
            if (auto* error = std::get_if<ShareCallError>(&result)) return done(*error);
            if (cancellation && cancellation->isCancelled()) return done(ShareCallError::cancelled());
            if (pendingJoinCode_ != notedCode || pendingShareLink_ != notedShareLink)
                return done(ShareCallError::cancelled());
            const auto& r = std::get<CameraShareClient::Resolution>(result);
            if (r.mode != CameraSessionMode::openShare || r.role != CameraSessionRole::viewer || r.code != code ||
                !r.streamPath || r.streamPath->empty() || !r.chatRoom || r.chatRoom->empty())
                return done(ShareCallError::of(RedeemError::of(RedeemError::Kind::unknownCode)));
            // Both end up in SRT stream ids, URLs and channel names as they are.
            if (!isSafeStreamPath(*r.streamPath) || !isSafeStreamPath(*r.chatRoom)) {
                log::line("[CameraShare] refused a share whose stream path or room holds characters a path cannot");
                return done(ShareCallError::of(RedeemError::of(RedeemError::Kind::malformedResponse)));
            }
            reset();
            viewingSession_ = CameraViewingSession{CameraSessionMode::openShare, CameraSessionRole::viewer, code,
                                                   *r.streamPath, *r.chatRoom};
            pendingJoinCode_.reset();
            changed();
            done(std::nullopt);
        });
}

} // namespace velmora
