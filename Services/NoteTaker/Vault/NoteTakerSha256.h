#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <memory>

namespace brintovale {

// Streaming SHA-256 over the system's crypto library (hardware-accelerated where the
// processor has it): vault files and meeting audio are hashed in full, often twice.
class NoteTakerSha256 {
public:
    NoteTakerSha256();
    ~NoteTakerSha256();
    NoteTakerSha256(const NoteTakerSha256 &) = delete;
    NoteTakerSha256 &operator=(const NoteTakerSha256 &) = delete;

    void addData(QByteArrayView bytes);
    // 64 lowercase hexadecimal characters; the hash cannot be fed afterwards.
    QString hexResult();

    static QString hex(QByteArrayView bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace brintovale
