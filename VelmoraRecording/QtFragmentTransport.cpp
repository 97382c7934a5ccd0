#include "VelmoraRecording/QtFragmentTransport.h"

#include "Velmora/endpoints/WebServiceConfiguration.h"
#include "VelmoraRecording/HTTPFilePut.h"
#include "base/Log.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

namespace velmora {

struct QtFragmentTransport::Impl {
    QThread thread;
    QObject* context = nullptr;                      // lives on `thread`
    QObject* requests = nullptr;                     // lives on `thread`; its children are the requests in flight
    HTTPFilePut::Connections* connections = nullptr; // lives on `thread`, a child of `context`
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
    impl_->requests = new QObject(impl_->context);
    impl_->connections = new HTTPFilePut::Connections(impl_->context);
    impl_->context->moveToThread(&impl_->thread);
    impl_->thread.start();
}

QtFragmentTransport::~QtFragmentTransport()
{
    QMetaObject::invokeMethod(impl_->context, [impl = impl_.get()] {
        // Only requests are children of `requests` (HTTPFilePut has no meta-object of its own,
        // so findChildren could not tell them apart).
        const QObjectList puts = impl->requests->children();
        for (QObject* put : puts) static_cast<HTTPFilePut*>(put)->abort();
        delete impl->context; // and the kept connections with it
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
        HTTPFilePut::start(std::move(request), std::move(done), impl->tls, *impl->connections, impl->requests);
    }, Qt::QueuedConnection);
}

} // namespace velmora
