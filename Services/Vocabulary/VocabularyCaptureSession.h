#pragma once
#include <QStringList>
#include <QUuid>
#include <memory>

namespace brintovale {

class AXValueObservation;

// The values a capture's field observer reported since the last drain (the 12
// newest), and whether the field was ever seen blank. Main thread.
class VocabularyCaptureSession {
public:
    static constexpr int maxValues = 12;
    struct Drained {
        QStringList values;
        bool cleared = false;
        bool operator==(const Drained &) const = default;
    };

    VocabularyCaptureSession();
    ~VocabularyCaptureSession();

    void record(const QString &value);
    Drained drain();

    const QUuid id = QUuid::createUuid();
    std::unique_ptr<AXValueObservation> observation;

private:
    QStringList m_values;
    bool m_sawClear = false;
};

} // namespace brintovale
