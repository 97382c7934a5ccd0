#include "VelmoraRecording/HTTPFilePut.h"

#include "Velmora/platform/QuietSendFile.h"
#include "base/PrivateFiles.h"

#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora {
namespace {

constexpr qint64 chunkBytes = 256 << 10;     // read from the file per step (TLS)
constexpr qint64 queuedBytes = 1 << 20;      // at most this much waits in the TLS socket's own buffer
constexpr qsizetype maxHeadBytes = 64 << 10; // an answer's status line and headers
constexpr std::size_t maxIdlePerOrigin = 4;

// A header name or value that could end its line or the head early.
bool breaksHead(const std::string& text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

QByteArray trimmed(const QByteArray& text) { return text.trimmed(); }

// The number of a Content-Length value; -1 when it is not one.
qint64 lengthOf(const QByteArray& value)
{
    if (value.isEmpty() || value.size() > 18) return -1;
    qint64 n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

QAbstractSocket* HTTPFilePut::Connections::take(const QString& origin)
{
    while (true) {
        auto it = idle_.find(origin);
        if (it == idle_.end()) return nullptr;
        QAbstractSocket* socket = it->second;
        idle_.erase(it);
        socket->disconnect(this);
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
            socket->setParent(nullptr);
            return socket;
        }
        socket->abort();
        socket->deleteLater();
    }
}

void HTTPFilePut::Connections::keep(const QString& origin, QAbstractSocket* socket)
{
    if (idle_.count(origin) >= maxIdlePerOrigin || socket->state() != QAbstractSocket::ConnectedState ||
        socket->bytesAvailable() > 0) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setParent(this);
    idle_.emplace(origin, socket);
    // The server may close an idle connection (or, out of turn, send something): it is no use then.
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { drop(socket); });
    connect(socket, &QAbstractSocket::readyRead, this, [this, socket] { drop(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] { drop(socket); });
}

void HTTPFilePut::Connections::drop(QAbstractSocket* socket)
{
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->second != socket) continue;
        idle_.erase(it);
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        return;
    }
}

HTTPFilePut* HTTPFilePut::start(FragmentTransport::Request request, std::function<void(FragmentTransport::Outcome)> done,
                                const QSslConfiguration& tls, Connections& connections, QObject* parent)
{
    auto* put = new HTTPFilePut(std::move(request), std::move(done), tls, connections, parent);
    put->begin();
    return put;
}

HTTPFilePut::HTTPFilePut(FragmentTransport::Request request, std::function<void(FragmentTransport::Outcome)> done,
                         const QSslConfiguration& tls, Connections& connections, QObject* parent)
    : QObject(parent), request_(std::move(request)), done_(std::move(done)), tls_(tls), connections_(connections)
{
    stall_.setSingleShot(true);
    stall_.setInterval(std::chrono::milliseconds(request_.timeout));
    connect(&stall_, &QTimer::timeout, this, [this] {
        finish({std::nullopt, "no progress for " + std::to_string(request_.timeout.count()) + " s, request abandoned"},
               false);
    });
}

HTTPFilePut::~HTTPFilePut()
{
    if (!finished_) finish({std::nullopt, "request aborted"}, false);
}

void HTTPFilePut::abort()
{
    if (!finished_) finish({std::nullopt, "request aborted"}, false);
}

void HTTPFilePut::begin()
{
    const QUrl url(QString::fromStdString(request_.url));
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) {
        finish({std::nullopt, "not an http or https URL: " + request_.url}, false);
        return;
    }
    secure_ = scheme == "https";
    host_ = url.host();
    port_ = quint16(url.port(secure_ ? 443 : 80));
    origin_ = scheme + "://" + host_ + ":" + QString::number(port_);
    for (const auto& [name, value] : request_.headers)
        if (name.empty() || breaksHead(name) || breaksHead(value) || name.find(':') != std::string::npos) {
            finish({std::nullopt, "header refused: it would break the request"}, false);
            return;
        }

    // A link in the staging folder is never followed: only the fragment itself is sent.
    const int fd = openRegularFileNoFollow(request_.file);
    if (fd < 0 || !file_.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        const std::string why = fd < 0 ? (errno == ELOOP ? "it is a symbolic link" : errno == EINVAL ? "it is not a regular file" : std::strerror(errno))
                                       : file_.errorString().toStdString();
        if (fd >= 0) ::close(fd);
        finish({std::nullopt, "cannot read " + request_.file.filename().string() + ": " + why}, false);
        return;
    }
    size_ = file_.size();

    QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty()) path = "/";
    if (url.hasQuery()) path += "?" + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = host_.contains(':') ? "[" + host_.toUtf8() + "]" : host_.toUtf8();
    if (url.port() != -1) host += ":" + QByteArray::number(url.port());
    head_ = "PUT " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + QByteArray::number(size_) + "\r\n";
    for (const auto& [name, value] : request_.headers)
        head_ += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
    head_ += "\r\n";

    stall_.start();
    if (QAbstractSocket* kept = connections_.take(origin_)) {
        reused_ = true;
        attach(kept);
        sendHead();
    } else {
        connectFresh();
    }
}

void HTTPFilePut::connectFresh()
{
    reused_ = false;
    if (secure_) {
        auto* socket = new QSslSocket(this);
        socket->setSslConfiguration(tls_);
        socket->setPeerVerifyName(host_);
        attach(socket);
        connect(socket, &QSslSocket::encrypted, this, [this] { sendHead(); });
        socket->connectToHostEncrypted(host_, port_);
    } else {
        auto* socket = new QTcpSocket(this);
        attach(socket);
        connect(socket, &QAbstractSocket::connected, this, [this] { sendHead(); });
        socket->connectToHost(host_, port_);
    }
}

void HTTPFilePut::attach(QAbstractSocket* socket)
{
    socket_ = socket;
    socket->setParent(this);
    if (secure_) {
        // What left for the network; bytesWritten() only says what was encrypted.
        connect(static_cast<QSslSocket*>(socket), &QSslSocket::encryptedBytesWritten, this, [this] {
            progress();
            pump();
        });
    }
    connect(socket, &QAbstractSocket::bytesWritten, this, [this] {
        progress();
        pump();
    });
    connect(socket, &QAbstractSocket::readyRead, this, [this] { readAnswer(); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this] { socketFailed(); });
    connect(socket, &QAbstractSocket::disconnected, this, [this] { socketFailed(); });
}

void HTTPFilePut::sendHead()
{
    progress();
    // Each piece of the body leaves as soon as it is written: with Nagle's rule the last short
    // segment would wait for the server's delayed ACK.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (secure_) {
        socket_->write(head_);
    } else if (!writable_) {
        // The socket watches its descriptor for writing with a notifier of its own, and Qt's own
        // event dispatcher (QT_NO_GLIB) keeps one notifier per descriptor and kind: a second one
        // on the same descriptor displaced the socket's. A duplicate of the descriptor is
        // watched instead, which every dispatcher serves on its own.
        writableFd_ = ::fcntl(int(socket_->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
        if (writableFd_ < 0) {
            finish({std::nullopt, std::string("cannot watch the connection: ") + std::strerror(errno)}, false);
            return;
        }
        writable_ = new QSocketNotifier(writableFd_, QSocketNotifier::Write, this);
        writable_->setEnabled(false);
        connect(writable_, &QSocketNotifier::activated, this, [this] {
            progress();
            pump();
        });
    }
    headSent_ = true;
    pump();
}

void HTTPFilePut::pump()
{
    // A TLS handshake writes too: nothing of the body goes before the head.
    if (finished_ || !socket_ || !headSent_ || headersRead_) return;
    if (!secure_) {
        pumpPlain();
        return;
    }
    auto queued = [this] { return socket_->bytesToWrite() + static_cast<QSslSocket*>(socket_)->encryptedBytesToWrite(); };
    if (buffer_.empty()) buffer_.resize(std::size_t(chunkBytes));
    while (sent_ < size_ && queued() < queuedBytes) {
        const qint64 n = file_.read(buffer_.data(), std::min(chunkBytes, size_ - sent_));
        if (n <= 0) {
            fileFailed(n);
            return;
        }
        socket_->write(buffer_.data(), n);
        sent_ += n;
    }
}

// Plain HTTP goes straight into the kernel's socket: the head with send(), the body with
// sendfile() from the page cache, so no byte of it is copied through this process (on a
// virtual machine every fresh buffer page costs a fault as well as the copy). A server that
// hung up meanwhile is an error here (EPIPE), never SIGPIPE.
void HTTPFilePut::pumpPlain()
{
    const int fd = int(socket_->socketDescriptor());
    auto blocked = [this] {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            writable_->setEnabled(true);
            return true;
        }
        const std::string text = std::strerror(errno);
        if (!retryOnFreshConnection()) finish({std::nullopt, text}, false);
        return false;
    };
    while (headWritten_ < head_.size()) {
        const ssize_t n = ::send(fd, head_.constData() + headWritten_, std::size_t(head_.size() - headWritten_),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            blocked();
            return;
        }
        headWritten_ += n;
    }
    while (sent_ < size_) {
        off_t offset = off_t(sent_);
        const ssize_t n = quietSendFile(fd, file_.handle(), &offset, std::size_t(std::min<qint64>(size_ - sent_, 1 << 30)));
        if (n < 0) {
            if (errno == EINVAL || errno == ENOSYS) break; // not a file sendfile takes: read and send
            blocked();
            return;
        }
        if (n == 0) {
            fileFailed(0);
            return;
        }
        sent_ += n;
    }
    if (buffer_.empty() && sent_ < size_) buffer_.resize(std::size_t(chunkBytes));
    while (sent_ < size_) {
        if (!file_.seek(sent_)) {
            fileFailed(-1);
            return;
        }
        const qint64 n = file_.read(buffer_.data(), std::min(chunkBytes, size_ - sent_));
        if (n <= 0) {
            fileFailed(n);
            return;
        }
        const ssize_t written = ::send(fd, buffer_.data(), std::size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            blocked();
            return;
        }
        sent_ += written;
    }
    writable_->setEnabled(false);
}

void HTTPFilePut::fileFailed(qint64 result)
{
    finish({std::nullopt, "cannot read " + request_.file.filename().string() + ": " +
                              (result < 0 ? file_.errorString().toStdString() : "the file got shorter")},
           false);
}

void HTTPFilePut::progress()
{
    if (!finished_) stall_.start();
}

void HTTPFilePut::readAnswer()
{
    if (finished_ || !socket_) return;
    progress();
    answer_ += socket_->readAll();
    if (!answer_.isEmpty()) answerStarted_ = true;
    while (!headersRead_) {
        const qsizetype end = answer_.indexOf("\r\n\r\n");
        if (end < 0) {
            if (answer_.size() > maxHeadBytes) finish({0, {}}, false);
            return;
        }
        const QList<QByteArray> lines = answer_.left(end).split('\n');
        answer_.remove(0, end + 4);
        const QByteArray statusLine = trimmed(lines.front());
        // "HTTP/1.1 200 OK": anything else is an answer that is not HTTP (status 0).
        if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') {
            finish({0, {}}, false);
            return;
        }
        // Three digits, the first not 0: "-12", " 12" or "10\0" are no status (toInt() would
        // take them).
        const QByteArray code = statusLine.mid(9, 3);
        if (code[0] < '1' || code[0] > '9' ||
            !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            finish({0, {}}, false);
            return;
        }
        const int status = code.toInt();
        if (status >= 100 && status < 200) continue; // an interim answer ("100 Continue"); the final one follows
        status_ = status;
        headersRead_ = true;
        keepAlive_ = statusLine.startsWith("HTTP/1.1");
        qint64 length = -1;
        bool chunked = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = trimmed(lines[i]);
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed().toLower();
            if (name == "content-length") length = lengthOf(value);
            else if (name == "transfer-encoding") chunked = true;
            else if (name == "connection" && value.contains("close")) keepAlive_ = false;
        }
        if (status_ == 204 || status_ == 304) length = 0;
        // An answer before the whole body left (the server refused it early), or one whose end
        // only the connection's close would tell: the status is all that counts, and the
        // connection is not reused.
        if (sent_ < size_ || headWritten_ < head_.size() || socket_->bytesToWrite() > 0 || chunked || length < 0) {
            finish({status_, {}}, false);
            return;
        }
        bodyLeft_ = length;
    }
    const qint64 skipped = std::min<qint64>(bodyLeft_, answer_.size());
    bodyLeft_ -= skipped;
    answer_.remove(0, skipped);
    if (bodyLeft_ == 0) finish({status_, {}}, keepAlive_ && answer_.isEmpty());
}

void HTTPFilePut::socketFailed()
{
    if (finished_ || !socket_) return;
    if (headersRead_) {
        // The answer's body was cut short: its status still stands.
        finish({status_, {}}, false);
        return;
    }
    if (retryOnFreshConnection()) return;
    finish({std::nullopt, socket_->errorString().toStdString()}, false);
}

bool HTTPFilePut::retryOnFreshConnection()
{
    // A kept connection that the server closed while it was idle fails before any answer: the
    // same request once more, on a new one.
    if (!reused_ || retried_ || answerStarted_) return false;
    retried_ = true;
    dropWritable();
    QAbstractSocket* old = std::exchange(socket_, nullptr);
    old->disconnect(this);
    old->abort();
    old->deleteLater();
    if (!file_.seek(0)) {
        fileFailed(-1);
        return true;
    }
    sent_ = 0;
    headWritten_ = 0;
    headSent_ = false;
    connectFresh();
    return true;
}

void HTTPFilePut::dropWritable()
{
    delete std::exchange(writable_, nullptr);
    if (writableFd_ >= 0) ::close(std::exchange(writableFd_, -1));
}

void HTTPFilePut::finish(FragmentTransport::Outcome outcome, bool keepConnection)
{
    if (finished_) return;
    finished_ = true;
    stall_.stop();
    dropWritable(); // before its socket goes or is kept
    if (QAbstractSocket* socket = std::exchange(socket_, nullptr)) {
        socket->disconnect(this);
        if (keepConnection) {
            connections_.keep(origin_, socket);
        } else {
            socket->abort();
            socket->deleteLater();
        }
    }
    file_.close();
    if (auto done = std::move(done_)) done(std::move(outcome));
    deleteLater();
}

} // namespace velmora
