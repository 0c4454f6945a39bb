#pragma once
#include <QString>
#include <memory>

namespace brintovale::test {

// An https front for a plain local server: accepts TLS on 127.0.0.1 with a certificate
// of a test CA made for this run (openssl), and relays every connection's bytes to the
// plain server's port. Runs on its own thread.
class TlsForwarder {
public:
    explicit TlsForwarder(quint16 targetPort);
    ~TlsForwarder();
    bool isListening() const;
    QString error() const;
    // "https://127.0.0.1:<port>"
    QString endpoint() const;
    // The test CA's certificate (PEM), for a client to trust.
    QString caFile() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace brintovale::test
