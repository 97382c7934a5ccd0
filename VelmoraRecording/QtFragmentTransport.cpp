#include "VelmoraRecording/QtFragmentTransport.h"

#include "Velmora/endpoints/WebServiceConfiguration.h"
#include "VelmoraRecording/HTTPFilePut.h"
#include "base/Log.h"
#include "base/Mutex.h"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

#include <cstdlib>

namespace velmora {

struct QtFragmentTransport::Impl {
    Mutex mutex;
    bool ended VELMORA_GUARDED_BY(mutex) = false;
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

QtFragmentTransport::~QtFragmentTransport() { end(); }

void QtFragmentTransport::end()
{
    {
        MutexLock lock(impl_->mutex);
        if (impl_->ended) return;
        impl_->ended = true;
    }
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

namespace {

std::shared_ptr<FragmentTransport>& sharedTransport()
{
    // Made once and never destroyed: uploads outlive the objects that start them. Its thread
    // ends with the application (or at exit for a process that never made one), not at the
    // destruction of statics, where it would run Qt's event loop on what exit has destroyed.
    static auto* transport = new std::shared_ptr<FragmentTransport>(std::make_shared<QtFragmentTransport>());
    return *transport;
}

void endShared() { static_cast<QtFragmentTransport&>(*sharedTransport()).end(); }

} // namespace

std::shared_ptr<FragmentTransport> QtFragmentTransport::shared()
{
    static const bool once = [] {
        (void)sharedTransport();
        std::atexit(endShared);
        if (QCoreApplication::instance()) qAddPostRoutine(endShared);
        return true;
    }();
    (void)once;
    return sharedTransport();
}

void QtFragmentTransport::put(Request request, std::function<void(Outcome)> done)
{
    {
        // Held while the request is posted: end() posts its own after it, so the request is
        // aborted with the rest, never left on a loop that has gone.
        MutexLock lock(impl_->mutex);
        if (!impl_->ended) {
            QMetaObject::invokeMethod(impl_->context, [impl = impl_.get(), request = std::move(request),
                                                       done = std::move(done)]() mutable {
                HTTPFilePut::start(std::move(request), std::move(done), impl->tls, *impl->connections,
                                   impl->requests);
            }, Qt::QueuedConnection);
            return;
        }
    }
    // The process is ending: the fragment stays staged for the next start's recovery.
    done(Outcome{std::nullopt, "the uploads have ended with the application"});
}

} // namespace velmora
