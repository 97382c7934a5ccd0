#include "VelmoraRecording/QtFragmentTransport.h"

#include "Velmora/sessions/WebServiceConfiguration.h"
#include "base/Log.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>


namespace velmora {

struct QtFragmentTransport::Impl {
    QThread thread;
    QObject* context = nullptr;              // lives on `thread`
    QNetworkAccessManager* manager = nullptr; // lives on `thread`
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
};

QtFragmentTransport::QtFragmentTransport() : impl_(std::make_unique<Impl>())
{
    const std::string file = WebServiceConfiguration::extraCAFile();
    if (!file.empty()) {
        const auto certificates = QSslCertificate::fromPath(QString::fromStdString(file), QSsl::Pem);
        if (certificates.isEmpty()) log::line("[FragmentUploader] no certificate in the extra CA file " + file);
        impl_->tls.addCaCertificates(certificates);
    }
    impl_->thread.setObjectName("io.velmora.fragment.transport");
    impl_->context = new QObject;
    impl_->context->moveToThread(&impl_->thread);
    impl_->thread.start();
}

QtFragmentTransport::~QtFragmentTransport()
{
    QMetaObject::invokeMethod(impl_->context, [impl = impl_.get()] {
        if (impl->manager)
            for (auto* reply : impl->manager->findChildren<QNetworkReply*>()) reply->abort();
        delete impl->context; // and the manager with it
        impl->context = nullptr;
        impl->thread.quit();
    }, Qt::QueuedConnection);
    impl_->thread.wait();
}

std::shared_ptr<FragmentTransport> QtFragmentTransport::shared()
{
    // Made once and kept to the end of the process: uploads outlive the objects that start them.
    static auto* transport = new std::shared_ptr<FragmentTransport>(std::make_shared<QtFragmentTransport>());
    return *transport;
}

void QtFragmentTransport::put(Request request, std::function<void(Outcome)> done)
{
    QMetaObject::invokeMethod(impl_->context, [impl = impl_.get(), request = std::move(request), done = std::move(done)] {
        if (!impl->manager) impl->manager = new QNetworkAccessManager(impl->context);
        auto* file = new QFile(QString::fromStdString(request.file.string()));
        if (!file->open(QIODevice::ReadOnly)) {
            const std::string text = file->errorString().toStdString();
            delete file;
            done(Outcome{std::nullopt, text});
            return;
        }
        QNetworkRequest r{QUrl(QString::fromStdString(request.url))};
        r.setSslConfiguration(impl->tls);
        r.setTransferTimeout(int(std::chrono::milliseconds(request.timeout).count()));
        r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        r.setHeader(QNetworkRequest::ContentLengthHeader, file->size());
        for (const auto& [name, value] : request.headers)
            r.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
        QNetworkReply* reply = impl->manager->put(r, file);
        file->setParent(reply);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            Outcome outcome;
            if (status.isValid()) outcome.status = status.toInt();
            else outcome.error = reply->errorString().toStdString();
            reply->deleteLater();
            done(std::move(outcome));
        });
    }, Qt::QueuedConnection);
}

} // namespace velmora
