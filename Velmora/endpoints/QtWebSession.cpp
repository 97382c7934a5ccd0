#include "Velmora/endpoints/QtWebSession.h"

#include "Velmora/endpoints/WebServiceConfiguration.h"
#include "base/Log.h"
#include "base/MainQueue.h"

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

} // namespace

struct QtWebSession::Impl {
    QNetworkAccessManager manager;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
};

QtWebSession::QtWebSession(std::optional<std::string> extraCAFile) : impl_(std::make_unique<Impl>())
{
    const std::string file = extraCAFile.value_or(WebServiceConfiguration::extraCAFile());
    if (!file.empty()) {
        const auto certificates = QSslCertificate::fromPath(QString::fromStdString(file), QSsl::Pem);
        if (certificates.isEmpty()) log::line("[Web] no certificate in the extra CA file " + file);
        impl_->tls.addCaCertificates(certificates);
    }
}

QtWebSession::~QtWebSession() = default;

QtWebSession& QtWebSession::shared()
{
    static auto* session = new QtWebSession();
    return *session;
}

std::shared_ptr<WebTask> QtWebSession::send(WebRequest request, std::function<void(WebResult)> done)
{
    QNetworkRequest r{QUrl(QString::fromStdString(request.url))};
    r.setSslConfiguration(impl_->tls);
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
