/*
 * Turns three asynchronous portal requests into one picker run, each request being sent from the
 * completion of the one before. The completions run on the connection's thread and reach the
 * picker only through a weak reference to a shared state, so a late answer finds either a live
 * state or nothing. A mutex covers what both threads touch; observers, configuration and the
 * active flag stay with the main thread, and results are posted there. A run that ends without a
 * usable choice closes any session it made and frees the picker for the next run.
 */
#include "Velmora/platform/portal/screencast/PortalScreenContentSharingPicker.h"

#include "Velmora/platform/portal/screencast/PortalScreenCaptureBackend.h"
#include "Velmora/platform/portal/screencast/PortalScreenCastSession.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmora {
namespace {

using Response = DesktopPortalConnection::Response;
using Reply = DesktopPortalConnection::Reply;
// Codes used with this domain: 10 for a step answered with neither success nor cancel, 11 for no
// session, 12 for no shareable kind, 13 for no stream.
constexpr const char* pickerErrorDomain = "PortalScreenCast";

// The portal's source types and cursor modes (bit masks).
constexpr std::uint32_t kMonitor = 1, kWindow = 2;
constexpr std::uint32_t kCursorHidden = 1, kCursorEmbedded = 2;

// Reads one member of a pair such as position or size. A missing property, a value that is not an
// array, a short array or a member of another type all give none, so callers can pass the result
// of find() unchecked.
std::optional<std::int32_t> intAt(const PortalValue* pair, std::size_t index)
{
    const auto* members = pair ? pair->get<PortalArray>() : nullptr;
    if (!members || members->size() <= index) return std::nullopt;
    if (const auto* v = (*members)[index].get<std::int32_t>()) return *v;
    return std::nullopt;
}

/// The first stream of a Start response as the content it shows; none when there is none.
std::optional<ScreenContent> chosenContent(const PortalDict& results)
{
    const auto it = results.find("streams");
    const auto* streams = it == results.end() ? nullptr : it->second.get<PortalArray>();
    if (!streams || streams->empty()) return std::nullopt;
    // A stream is an array of node id and properties. For example, node 42 with source_type 2 and
    // size (800, 600) becomes a window with id 42, 800x600 at 0,0.
    const auto* stream = streams->front().get<PortalArray>();
    if (!stream || stream->size() < 2) return std::nullopt;
    const auto* node = (*stream)[0].get<std::uint32_t>();
    if (!node) return std::nullopt;
    const PortalValue& properties = (*stream)[1];
    ScreenContent content;
    content.id = *node;
    const auto* type = properties.find("source_type");
    // Without a source_type, or with one of another type, the stream counts as a display.
    const bool window = type && type->get<std::uint32_t>() && *type->get<std::uint32_t>() == kWindow;
    content.kind = window ? ScreenContent::Kind::window : ScreenContent::Kind::display;
    content.title = window ? "Shared window" : "Shared screen";
    content.x = intAt(properties.find("position"), 0).value_or(0);
    content.y = intAt(properties.find("position"), 1).value_or(0);
    // A size the portal leaves out stays 0; PortalScreenStream raises it to at least 1 when it
    // proposes a format.
    content.width = intAt(properties.find("size"), 0).value_or(0);
    content.height = intAt(properties.find("size"), 1).value_or(0);
    return content;
}

} // namespace

// Shared with the portal's completions, which run on the connection's thread and may outlive
// the picker.
struct PortalScreenContentSharingPicker::State {
    // Guards presenting, and backend where the connection's thread reads it (only the main
    // thread writes it: the picker clears it as it goes).
    std::mutex mutex;
    // Null once the picker is being destroyed; a completion that sees null must not hand its
    // session over.
    PortalScreenCaptureBackend* backend = nullptr;
    // True from present() until the run fails, is cancelled or yields a stream; it keeps a second
    // chooser from opening.
    bool presenting = false;

    // Main thread.
    std::vector<std::weak_ptr<ScreenContentSharingPickerObserver>> observers;
    ScreenContentSharingPickerConfiguration configuration;
    bool active = false;

    /// Tells every observer (main thread) unless the picker was made inactive meanwhile.
    template <class F>
    void tell(F call)
    {
        // Checked when the call runs, not when it was posted, and once for the whole round of
        // observers.
        if (!active) return;
        const auto held = observers; // an observer may remove itself while told
        for (const auto& o : held) {
            if (auto observer = o.lock()) call(*observer);
        }
    }

    // Carries a call from the connection's thread to the main thread. Only a weak reference
    // travels, so a picker destroyed before the call runs is simply not reported for.
    template <class F>
    static void notify(const std::weak_ptr<State>& weak, F call)
    {
        MainQueue::post([weak, call] {
            if (auto self = weak.lock()) self->tell(call);
        });
    }

    /// Ends one presentation: a session that was made and not chosen is closed.
    static void finish(const std::weak_ptr<State>& weak, DesktopPortalConnection& portal, const std::string& session,
                       const std::optional<Error>& failure)
    {
        // Done even when the picker is gone, since the session would otherwise stay open at the
        // portal. The handle is empty when CreateSession itself gave none.
        if (!session.empty()) portal.closeSession(session);
        // Cleared before the observers' call is posted, so an observer may call present() again as
        // soon as it is told. The lock ends with this block and is not held while posting.
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex);
            self->presenting = false;
        }
        if (failure) {
            log::error("[PortalScreenCast] the chooser failed: " + failure->message);
            notify(weak, [error = *failure](ScreenContentSharingPickerObserver& o) { o.contentSharingPickerStartDidFail(error); });
        } else {
            notify(weak, [](ScreenContentSharingPickerObserver& o) { o.contentSharingPickerDidCancel(); });
        }
    }

    /// Checks one step's answer; false (after finishing) when the flow ends here.
    static bool stepSucceeded(const std::weak_ptr<State>& weak, DesktopPortalConnection& portal, const std::string& session,
                              const std::string& step, const Result<Reply>& reply)
    {
        // The order matters: a failed request has no reply to look into. Its error is passed on
        // unchanged, a cancel is reported without an error, and any other response becomes an
        // error naming the step.
        if (!reply) {
            finish(weak, portal, session, reply.error());
            return false;
        }
        if (reply->response == Response::cancelled) {
            finish(weak, portal, session, std::nullopt);
            return false;
        }
        if (reply->response != Response::success) {
            finish(weak, portal, session, Error{pickerErrorDomain, 10, "The desktop could not share the screen (" + step + ")."});
            return false;
        }
        return true;
    }
};

PortalScreenContentSharingPicker::PortalScreenContentSharingPicker(PortalScreenCaptureBackend& backend)
    : state_(std::make_shared<State>())
{
    // Needs no lock, because no completion knows the state before present() has run.
    state_->backend = &backend;
}

// Does not dismiss a chooser that is still up. When its answer comes, the completion finds the
// state gone or the backend null and closes the session.
PortalScreenContentSharingPicker::~PortalScreenContentSharingPicker()
{
    // A completion still running finishes with the backend first.
    std::lock_guard lock(state_->mutex);
    state_->backend = nullptr;
}

void PortalScreenContentSharingPicker::addObserver(std::weak_ptr<ScreenContentSharingPickerObserver> observer)
{
    const auto added = observer.lock();
    if (!added) return;
    for (const auto& o : state_->observers) {
        // An observer added twice is still told once.
        if (o.lock() == added) return;
    }
    state_->observers.push_back(std::move(observer));
}

void PortalScreenContentSharingPicker::removeObserver(const ScreenContentSharingPickerObserver* observer)
{
    // Drops expired entries along the way. The given pointer is only compared, never followed, so
    // it may belong to an observer that is already going.
    std::erase_if(state_->observers, [&](const auto& o) {
        const auto held = o.lock();
        return !held || held.get() == observer;
    });
}

void PortalScreenContentSharingPicker::setDefaultConfiguration(const ScreenContentSharingPickerConfiguration& configuration)
{
    // Takes effect at the next present(); a run under way has already worked out its source types.
    state_->configuration = configuration;
}

// Ends no run: presenting stays set until the portal answers. If the picker is active again by
// then, the choice is reported as usual.
void PortalScreenContentSharingPicker::setActive(bool active) { state_->active = active; }

bool PortalScreenContentSharingPicker::isActive() const { return state_->active; }

void PortalScreenContentSharingPicker::present()
{
    if (!state_->active) return;
    std::shared_ptr<DesktopPortalConnection> portal;
    {
        std::lock_guard lock(state_->mutex);
        // Test and set share one lock, because the connection's thread clears presenting.
        if (state_->presenting || !state_->backend) return;
        state_->presenting = true;
        portal = state_->backend->portal();
    }
    const auto& configuration = state_->configuration;
    // Both kinds allowed gives 1 | 2 = 3, windows alone 2. Neither gives 0, which ends the run
    // with error 12 once the session exists.
    const std::uint32_t types =
        (configuration.allowsSingleDisplay ? kMonitor : 0) | (configuration.allowsSingleWindow ? kWindow : 0);
    std::weak_ptr<State> weak = state_;
    // The completions run on the connection's thread, which the connection outlives.
    DesktopPortalConnection* connection = portal.get();

    PortalDict createOptions{{"session_handle_token", connection->newToken()}};
    // Every return in the nested completions below either comes after finish() or after presenting
    // was cleared directly; a new early return must do the same, or present() would do nothing
    // from then on.
    connection->request(
        PortalScreenCastSession::interface, "CreateSession", {}, std::move(createOptions),
        [weak, connection, types](Result<Reply> created) {
            if (!State::stepSucceeded(weak, *connection, {}, "CreateSession", created)) return;
            const auto it = created->results.find("session_handle");
            const auto* text = it == created->results.end() ? nullptr : it->second.get<std::string>();
            const auto* path = it == created->results.end() ? nullptr : it->second.get<PortalObjectPath>();
            // The handle is accepted as a plain string or as an object path; anything else leaves
            // it empty and ends the run.
            const std::string session = text ? *text : path ? path->path : std::string();
            if (session.empty()) {
                State::finish(weak, *connection, {}, Error{pickerErrorDomain, 11, "The desktop portal gave no session."});
                return;
            }
            // Only what this portal offers may be asked for.
            const auto available = connection->uintProperty(PortalScreenCastSession::interface, "AvailableSourceTypes");
            // Asking for 3 where the portal offers 1 leaves 1; asking for 2 there leaves 0 and
            // fails. If the property cannot be read, the request goes out unfiltered.
            const std::uint32_t offered = available ? (types & *available) : types;
            if (offered == 0) {
                State::finish(weak, *connection, session,
                              Error{pickerErrorDomain, 12, "The desktop cannot share the kind of content asked for."});
                return;
            }
            // One source only, which fits chosenContent() reading just the first stream.
            PortalDict selectOptions{{"types", offered}, {"multiple", false}};
            const auto cursors = connection->uintProperty(PortalScreenCastSession::interface, "AvailableCursorModes");
            // Embedded wins over hidden: a mask of 3 selects 2, a mask of 1 selects 1. With
            // neither bit, or no readable property, the option is left out.
            if (cursors && (*cursors & kCursorEmbedded)) selectOptions["cursor_mode"] = kCursorEmbedded;
            else if (cursors && (*cursors & kCursorHidden)) selectOptions["cursor_mode"] = kCursorHidden;
            connection->request(
                PortalScreenCastSession::interface, "SelectSources", {PortalObjectPath{session}}, std::move(selectOptions),
                [weak, connection, session](Result<Reply> selected) {
                    if (!State::stepSucceeded(weak, *connection, session, "SelectSources", selected)) return;
                    connection->request(
                        PortalScreenCastSession::interface, "Start", {PortalObjectPath{session}, std::string()}, {},
                        [weak, connection, session](Result<Reply> started) {
                            if (!State::stepSucceeded(weak, *connection, session, "Start", started)) return;
                            const auto content = chosenContent(started->results);
                            if (!content) {
                                State::finish(weak, *connection, session,
                                              Error{pickerErrorDomain, 13, "The desktop portal named no screen stream."});
                                return;
                            }
                            // The session object closes the session if nobody takes it.
                            std::shared_ptr<PortalScreenCastSession> chosen;
                            if (auto self = weak.lock()) {
                                std::lock_guard lock(self->mutex);
                                self->presenting = false;
                                // Tested and used under the lock, so the picker's destructor
                                // cannot clear the pointer in between.
                                if (self->backend)
                                    chosen = std::make_shared<PortalScreenCastSession>(self->backend->portal(), session,
                                                                                       *content);
                            }
                            // The picker went away during the run. No session object exists to
                            // close the session, so it is closed by its handle.
                            if (!chosen) {
                                connection->closeSession(session);
                                return;
                            }
                            log::line("[PortalScreenCast] chosen: node " + std::to_string(content->id) + ", " +
                                      std::to_string(content->width) + "x" + std::to_string(content->height));
                            // Handed over, not copied: the session holds the connection, which
                            // must not end on its own thread (it would join itself).
                            MainQueue::post([weak, chosen = std::move(chosen)] {
                                // Made inactive meanwhile (the capture stopped): the choice goes unused.
                                auto self = weak.lock();
                                // Returning here drops the task's reference to the session, whose
                                // destructor then closes it.
                                if (!self || !self->active || !self->backend) return;
                                // The backend pointer changes only on this thread: no lock here, so that
                                // a replaced session may wait for the connection's thread as it closes.
                                self->backend->adopt(chosen);
                                const ScreenContentFilter filter{chosen->content()};
                                // Called directly rather than through notify(), being on the main
                                // thread already; the local reference keeps the state alive even
                                // if an observer destroys the picker.
                                self->tell([&](ScreenContentSharingPickerObserver& o) {
                                    o.contentSharingPickerDidUpdate(filter);
                                });
                            });
                        });
                });
        });
}

} // namespace velmora
