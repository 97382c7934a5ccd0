#include "Velmora/app/SingleInstance.h"

#include "base/Log.h"
#include "base/PeerCredentials.h"
#include "base/PrivateRuntimeFolder.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmora {

Result<std::filesystem::path> SingleInstance::socketPath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime || runtime[0] != '/')
        return Error{"VelmoraSingleInstance", 1, "XDG_RUNTIME_DIR is not set to an absolute folder"};
    auto folder = ensurePrivateFolder(std::filesystem::path(runtime) / "kivo-camera");
    if (!folder) return folder.error();
    return *folder / "instance";
}

bool SingleInstance::handOver(const std::filesystem::path& path, const std::string& link,
                              std::chrono::milliseconds timeout)
{
    if (link.size() >= maxLinkBytes) return false;
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(path.string()));
    const int ms = static_cast<int>(timeout.count());
    if (!socket.waitForConnected(ms)) return false;
    // The listener must be this user too: never hand a link to another user's socket.
    if (!peerIsSameUser(static_cast<int>(socket.socketDescriptor()))) return false;
    const QByteArray message = QByteArray::fromStdString(link + "\n");
    socket.write(message);
    if (!socket.waitForBytesWritten(ms)) return false;
    // The listener closes once it has the line: that is the receipt.
    socket.waitForDisconnected(ms);
    return true;
}

bool SingleInstance::handOverWhenListening(const std::filesystem::path& path, const std::string& link,
                                          std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (handOver(path, link, std::chrono::milliseconds(500))) return true;
        // Nobody listens yet: the holder is still starting. Ask again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent), server_(new QLocalServer(this))
{
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Qt stops accepting while this many wait untaken; acceptPending() takes no more than
    // maxHandOvers, so the rest stay in the kernel's listen queue and cost no descriptor.
    server_->setMaxPendingConnections(maxHandOvers);
    QObject::connect(server_, &QLocalServer::newConnection, this, [this] { acceptPending(); });
}

SingleInstance::~SingleInstance()
{
    server_->close();
    if (lockFd_ >= 0) ::close(lockFd_); // releases the claim
}

Result<void> SingleInstance::claim(const std::filesystem::path& path)
{
    if (lockFd_ >= 0) return {};
    const std::string lockPath = path.string() + ".lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error{"VelmoraSingleInstance", 4, lockPath + ": " + std::strerror(errno)};
    // The kernel drops the lock with the descriptor: an app that crashed leaves no claim.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Error{"VelmoraSingleInstance", 2, "another instance is running"};
        return Error{"VelmoraSingleInstance", 4, lockPath + ": " + std::strerror(error)};
    }
    lockFd_ = fd;
    return {};
}

Result<void> SingleInstance::listen(const std::filesystem::path& path)
{
    if (auto claimed = claim(path); !claimed) return claimed;
    const QString name = QString::fromStdString(path.string());
    if (!server_->listen(name)) {
        // A file left by an app that ended without closing: with the claim held, nobody
        // answers on it.
        QLocalServer::removeServer(name);
        if (!server_->listen(name))
            return Error{"VelmoraSingleInstance", 3, server_->errorString().toStdString()};
    }
    return {};
}

bool SingleInstance::isListening() const { return server_->isListening(); }

void SingleInstance::acceptPending()
{
    while (handOvers_ < maxHandOvers) {
        QLocalSocket* socket = server_->nextPendingConnection();
        if (!socket) break;
        ++handOvers_;
        QObject::connect(socket, &QObject::destroyed, this, [this] {
            --handOvers_;
            // A place is free: take the next waiting launch, after the current event.
            QTimer::singleShot(0, this, [this] { acceptPending(); });
        });
        const int descriptor = static_cast<int>(socket->socketDescriptor());
        if (descriptor < 0) {
            // Closed before it was taken: nothing to read and nobody to ask.
            log::line("[App] a later launch closed its connection before it was read");
            socket->deleteLater();
            continue;
        }
        if (!peerIsSameUser(descriptor)) {
            log::line("[App] refused a hand-over from another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto buffer = std::make_shared<QByteArray>();
        QPointer<QLocalSocket> guarded(socket);
        // A peer that never finishes its line is dropped.
        QTimer::singleShot(5000, socket, [guarded] {
            if (guarded) guarded->abort();
        });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf('\n');
            if (end < 0) {
                if (static_cast<std::size_t>(buffer->size()) >= maxLinkBytes) socket->abort();
                return;
            }
            if (static_cast<std::size_t>(end) >= maxLinkBytes) {
                socket->abort();
                return;
            }
            const std::string link = buffer->left(end).toStdString();
            socket->disconnectFromServer();
            if (onLink) onLink(link);
        });
    }
}

} // namespace velmora
