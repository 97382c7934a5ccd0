#include "Velmora/endpoints/QtWebSession.h"

#include "Velmora/endpoints/WebServiceConfiguration.h"
#include "Velmora/platform/ably/TlsWarmUp.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/ProcessEnd.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <string>

namespace velmora {
namespace {

WebTransportError::Kind kindOf(QNetworkReply::NetworkError error)
{
    using E = QNetworkReply::NetworkError;
    switch (error) {
    case E::TimeoutError: return WebTransportError::Kind::timedOut;
    case E::RemoteHostClosedError: return WebTransportError::Kind::connectionLost;
    case E::ConnectionRefusedError: return WebTransportError::Kind::cannotConnectToHost;
    case E::HostNotFoundError: return WebTransportError::Kind::cannotFindHost;
    case E::NetworkSessionFailedError:
    case E::TemporaryNetworkFailureError: return WebTransportError::Kind::notConnectedToInternet;
    case E::SslHandshakeFailedError: return WebTransportError::Kind::secureConnectionFailed;
    case E::OperationCanceledError: return WebTransportError::Kind::cancelled;
    default: return WebTransportError::Kind::other;
    }
}

class QtWebTask final : public WebTask {
public:
    QtWebTask(QNetworkReply* reply, std::shared_ptr<bool> cancelled) : reply_(reply), cancelled_(std::move(cancelled)) {}
    void cancel() override
    {
        *cancelled_ = true;
        if (reply_) reply_->abort();
    }

private:
    QPointer<QNetworkReply> reply_;
    std::shared_ptr<bool> cancelled_;
};

// A request waiting for the TLS set-up: cancelled before it is sent, it is never sent and
// ends as cancelled.
class DeferredWebTask final : public WebTask {
public:
    void cancel() override
    {
        cancelled = true;
        if (inner) inner->cancel();
    }

    bool cancelled = false;
    std::shared_ptr<WebTask> inner;
};

} // namespace

struct QtWebSession::Impl {
    QNetworkAccessManager manager;
    // The extra CAs, read from their file and parsed on a loader thread of their own (a few
    // million instructions): written there before the load counts as done, read here after.
    std::shared_ptr<QList<QSslCertificate>> extraCertificates = std::make_shared<QList<QSslCertificate>>();
    std::unique_ptr<ably::TlsWarmUp> extraLoad; // none without an extra CA file
    // Qt's default plus the extra CAs; made on the first request after both have loaded.
    std::optional<QSslConfiguration> tls;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    const QSslConfiguration& configuration()
    {
        if (!tls) {
            tls = QSslConfiguration::defaultConfiguration();
            tls->addCaCertificates(*extraCertificates);
        }
        return *tls;
    }
};

QtWebSession::QtWebSession(std::optional<std::string> extraCAFile) : impl_(std::make_unique<Impl>())
{
    const std::string file = extraCAFile.value_or(WebServiceConfiguration::extraCAFile());
    if (file.empty()) return;
    impl_->extraLoad = std::make_unique<ably::TlsWarmUp>([certificates = impl_->extraCertificates, file] {
        QFile pem(QString::fromStdString(file));
        if (pem.open(QIODevice::ReadOnly)) *certificates = QSslCertificate::fromData(pem.readAll(), QSsl::Pem);
        if (certificates->isEmpty()) log::line("[Web] no certificate in the extra CA file " + file);
    });
    impl_->extraLoad->start();
}

QtWebSession::~QtWebSession() = default;

QtWebSession& QtWebSession::shared()
{
    static auto* session = [] {
        auto* made = new QtWebSession();
        // Never destroyed (a request may be sent until the statics go), but its network thread
        // ends with the process's workers, by Qt's own call; a later request starts it again.
        processEnd::add("QNetworkAccessManager", [made] { made->impl_->manager.clearConnectionCache(); });
        return made;
    }();
    return *session;
}

std::shared_ptr<WebTask> QtWebSession::send(WebRequest request, std::function<void(WebResult)> done)
{
    ably::TlsWarmUp& warmUp = ably::TlsWarmUp::shared();
    if (warmUp.isReady() && (!impl_->extraLoad || impl_->extraLoad->isReady()))
        return sendNow(std::move(request), std::move(done));
    // The first load of Qt's TLS set-up takes a few hundred milliseconds, and the extra CAs are
    // read from the disk: the request goes out once both have loaded off this thread.
    auto task = std::make_shared<DeferredWebTask>();
    const std::weak_ptr<bool> alive = impl_->alive;
    std::function<void()> go = [this, alive, task, request = std::move(request), done = std::move(done)]() mutable {
        if (alive.expired()) return;
        if (task->cancelled) return done(WebTransportError{WebTransportError::Kind::cancelled, "Operation canceled"});
        task->inner = sendNow(std::move(request), std::move(done));
    };
    warmUp.whenReady([this, alive, go = std::move(go)]() mutable {
        if (alive.expired()) return;
        if (impl_->extraLoad) impl_->extraLoad->whenReady(std::move(go));
        else go();
    });
    return task;
}

std::shared_ptr<WebTask> QtWebSession::sendNow(WebRequest request, std::function<void(WebResult)> done)
{
    QNetworkRequest r{QUrl(QString::fromStdString(request.url))};
    r.setSslConfiguration(impl_->configuration());
    r.setTransferTimeout(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()));
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : request.headers)
        r.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    QNetworkReply* reply = impl_->manager.sendCustomRequest(r, QByteArray::fromStdString(request.method),
                                                            QByteArray::fromStdString(request.body));
    auto cancelled = std::make_shared<bool>(false);
    auto tooLarge = std::make_shared<bool>(false);
    // A reply (announced or received) beyond the bound is ended at once.
    const auto limit = static_cast<qint64>(request.maxReplyBytes);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge, limit](qint64 received, qint64 total) {
        if (*tooLarge || (received <= limit && total <= limit)) return;
        *tooLarge = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [reply, cancelled, tooLarge, limit, done = std::move(done)] {
        reply->deleteLater();
        if (*tooLarge || reply->bytesAvailable() > limit) {
            done(WebTransportError{WebTransportError::Kind::other,
                                   "The reply is larger than " + std::to_string(limit) + " bytes."});
            return;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // An HTTP error status is a reply, not a transport error.
        if (status.isValid()) {
            done(WebResponse{status.toInt(), reply->readAll().toStdString()});
            return;
        }
        auto kind = kindOf(reply->error());
        // Qt ends a transfer whose timeout expired as cancelled; only the caller cancels.
        if (kind == WebTransportError::Kind::cancelled && !*cancelled) kind = WebTransportError::Kind::timedOut;
        done(WebTransportError{kind, reply->errorString().toStdString()});
    });
    return std::make_shared<QtWebTask>(reply, cancelled);
}

} // namespace velmora
