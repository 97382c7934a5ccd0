// The feed finder: a typed name, path or link looked up on the media server's feed list, a
// six-digit code watched until its camera goes live.
#include "Velmora/ui/viewer/WatchScreenModel.h"

#include "Velmora/control/MessageValues.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/sessions/WatchCodeResolver.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchCodeWatch.h"
#include "Velmora/ui/viewer/WatchTexts.h"
#include "base/Log.h"
#include "base/UserDefaults.h"

namespace velmora {

void WatchScreenModel::setQuery(const std::string& text)
{
    state_.query = text;
    if (onChange) onChange();
}

bool WatchScreenModel::canSubmitQuery() const { return !trimmedText(state_.query).empty(); }

void WatchScreenModel::submitQuery()
{
    const std::string text = trimmedText(state_.query);
    if (text.empty()) return;
    // The constructor reads this key back, so the next screen opens with the last submitted query.
    env_.defaults->set(watchPathKey, text);
    state_.note.reset();
    state_.matches.clear();
    // Whatever was asked before, only this query's answer may apply from now on.
    const std::uint64_t generation = ++searchGeneration_;
    // A code skips the feed list. The generation has already been raised, so a list answer still
    // on its way cannot start a player over the wait.
    if (WatchCodeResolver::isWatchCode(text)) {
        startCodeWatch(text);
        return;
    }
    state_.resolving = true;
    changed();
    // With no way to fetch the list, the query is handled like a failed fetch and played as a
    // path.
    if (!env_.fetchFeeds) {
        applyFeedListFailure(text);
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    env_.fetchFeeds([this, alive, generation, text](FeedDiscovery::FeedsResult result) {
        if (alive.expired()) return;
        // If query 5 was submitted while query 4 was under way, the answer carrying 4 no longer
        // equals the counter and is dropped. handleDisappear() raises the counter for the same
        // reason.
        if (generation != searchGeneration_) {
            log::line("[KIVO Watch] feed list answer for an earlier query dropped");
            return;
        }
        if (auto* feeds = std::get_if<std::vector<FeedDiscovery::Feed>>(&result))
            applyFeedMatches(FeedDiscovery::matchingFeeds(text, *feeds), text);
        else
            applyFeedListFailure(text);
    });
}

void WatchScreenModel::applyFeedMatches(const std::vector<FeedDiscovery::Feed>& matches, const std::string& query)
{
    state_.resolving = false;
    if (matches.size() == 1) {
        changed();
        play(matches.front().name, true);
        return;
    }
    if (matches.empty()) {
        const std::string path = FeedDiscovery::normalizedPath(query);
        // With no match, the slash decides: a normalized path such as "studio/cam1" is tried
        // although the list lacks it, while a bare "cam1" only gets the not-found note.
        if (path.find('/') != std::string::npos) {
            state_.note = watchtexts::noMatchNote(query);
            changed();
            play(path, true);
        } else {
            state_.note = watchtexts::notFoundNote(query);
            changed();
        }
        return;
    }
    // Several matches start nothing; playMatch() plays the one that is picked.
    state_.matches = matches;
    changed();
}

// Without a list the query cannot be checked, so it is played as a path even if it has no slash,
// with the note saying why.
void WatchScreenModel::applyFeedListFailure(const std::string& query)
{
    state_.resolving = false;
    const std::string path = FeedDiscovery::normalizedPath(query);
    state_.note = watchtexts::listUnreachableNote(path);
    changed();
    play(path, true);
}

void WatchScreenModel::playMatch(const FeedDiscovery::Feed& feed) { play(feed.name, true); }

void WatchScreenModel::startCodeWatch(const std::string& code)
{
    state_.resolving = false;
    state_.waitingForCode = true;
    state_.waitingCode = code;
    state_.note.reset();
    if (env_.codeWatch) {
        std::weak_ptr<bool> alive = alive_;
        // Both callbacks are in place before start(), so even an immediate answer would reach
        // them.
        env_.codeWatch->onResolved = [this, alive](const std::string& playPath) {
            if (!alive.expired()) handleCodeResolved(playPath);
        };
        env_.codeWatch->onOffline = [this, alive] {
            if (!alive.expired()) stopWatching();
        };
        env_.codeWatch->start(code);
    }
    changed();
}

void WatchScreenModel::handleCodeResolved(const std::string& playPath)
{
    // Only the waiting flag is cleared. waitingCode stays, because play() passes it to the voice
    // line when the screen has no share code of its own, and recordLabel() uses it too.
    state_.waitingForCode = false;
    state_.note.reset();
    changed();
    play(playPath, true);
}

// Goes back to waiting, not to the finder: the code watch keeps running and waitingCode is kept,
// so onResolved can start playback again when the camera returns.
void WatchScreenModel::stopWatching()
{
    // stopPlayer() works through state_.player, so it must run before the pointer is reset.
    stopPlayer();
    state_.player.reset();
    state_.connected = false;
    chat().disconnect();
    state_.viewerToasts.clear();
    state_.chatExpanded = false;
    if (params_.onImmersiveChange) params_.onImmersiveChange(false);
    state_.waitingForCode = true;
    changed();
}

void WatchScreenModel::cancelCodeWatch()
{
    // Giving up the wait, unlike going offline, also stops the watch and forgets the code.
    if (env_.codeWatch) env_.codeWatch->stop();
    state_.waitingForCode = false;
    state_.waitingCode.clear();
    changed();
}

} // namespace velmora
