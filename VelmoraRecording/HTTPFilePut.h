// One HTTP/1.1 PUT whose body streams from a file, over a Qt TCP or TLS socket, run on the
// calling thread's Qt event loop. QtFragmentTransport sends every staged fragment this way.
//
// Why not QNetworkAccessManager: its HTTP layer runs on a thread of its own and pulls an upload
// body from the requesting thread 16 KB at a time, one cross-thread round trip per piece, and
// copies each piece into a fresh buffer; on a loaded machine that held uploads to a fraction of
// what curl reaches on the same server. Here plain HTTP goes from the file to the socket with
// sendfile() (no copy through this process), TLS from one reused buffer, all on one thread,
// with Nagle off so the tail does not wait for an ACK.
//
// What it does: the request line, "Host", "Content-Length" and the caller's headers, then the
// file's bytes; the answer's status is the outcome (the response body is skipped, never kept).
// TLS certificates are always checked against the configuration given. A connection whose
// answer allows it (HTTP/1.1, no "Connection: close", a body framed by its length, the whole
// request sent) is kept in Connections for the next request to the same origin; a kept
// connection that the server closed meanwhile is replaced by a fresh one once, before any answer
// was read. A request that makes no progress (no byte written or read) for its time-out fails.
//
// Threads: everything, including `done`, runs on the thread that called start(); the object
// and its sockets live there.
#pragma once

#include "VelmoraRecording/FragmentTransport.h"

#include <QFile>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>

#include <functional>
#include <map>
#include <vector>

class QAbstractSocket;
class QSocketNotifier;

namespace velmora {

class HTTPFilePut final : public QObject {
public:
    /// Open connections between requests, by origin ("https://host:port"). Deleting it closes them.
    class Connections final : public QObject {
    public:
        using QObject::QObject;
        /// An idle connection to `origin` that is still open, or none; the caller owns it then.
        QAbstractSocket* take(const QString& origin);
        /// Keeps `socket` (connected, nothing unread) for the next request to `origin`; at most a
        /// few per origin, the rest are closed.
        void keep(const QString& origin, QAbstractSocket* socket);
        std::size_t idleCount() const { return idle_.size(); }

    private:
        void drop(QAbstractSocket* socket);
        std::multimap<QString, QAbstractSocket*> idle_;
    };

    /// Starts the PUT of `request.file` to `request.url`; `done` runs once, on this thread, also
    /// when the request is aborted or its parent deleted first.
    static HTTPFilePut* start(FragmentTransport::Request request, std::function<void(FragmentTransport::Outcome)> done,
                              const QSslConfiguration& tls, Connections& connections, QObject* parent);
    ~HTTPFilePut() override;

    /// Ends the request now with an error.
    void abort();

private:
    HTTPFilePut(FragmentTransport::Request request, std::function<void(FragmentTransport::Outcome)> done,
                const QSslConfiguration& tls, Connections& connections, QObject* parent);
    void begin();
    void connectFresh();
    void attach(QAbstractSocket* socket);
    void sendHead();
    void pump();
    void pumpPlain();
    void fileFailed(qint64 result);
    void progress();
    void readAnswer();
    void socketFailed();
    bool retryOnFreshConnection();
    void dropWritable();
    void finish(FragmentTransport::Outcome outcome, bool keepConnection);

    FragmentTransport::Request request_;
    std::function<void(FragmentTransport::Outcome)> done_;
    const QSslConfiguration& tls_;
    Connections& connections_;

    // Where the request goes (from the URL).
    bool secure_ = false;
    QString host_;
    quint16 port_ = 0;
    QString origin_;
    QByteArray head_; // request line and headers
    qsizetype headWritten_ = 0; // plain HTTP: of head_, sent

    QFile file_;
    qint64 size_ = 0;
    bool headSent_ = false;
    qint64 sent_ = 0; // body bytes handed to the socket
    std::vector<char> buffer_;             // the TLS path's (and a sendfile() fallback's) piece of the file
    QSocketNotifier* writable_ = nullptr; // plain HTTP: the socket can take more
    int writableFd_ = -1;                  // the descriptor writable_ watches: a duplicate of the socket's
    QAbstractSocket* socket_ = nullptr;
    bool reused_ = false;  // socket_ came from connections_
    bool retried_ = false; // a fresh connection replaced a kept one already
    QTimer stall_;

    // The answer.
    QByteArray answer_;
    bool answerStarted_ = false;
    bool headersRead_ = false;
    int status_ = 0;
    qint64 bodyLeft_ = 0;
    bool keepAlive_ = false;
    bool finished_ = false;
};

} // namespace velmora
